// Polling helpers for tests: wait for a condition or a path with a deadline,
// never for a fixed time.
#ifndef MORVIK_SIM_WAIT_UNTIL_H
#define MORVIK_SIM_WAIT_UNTIL_H

#include <chrono>
#include <functional>
#include <string>

namespace morvik::sim {

// Calls condition every few milliseconds until it returns true (result true)
// or timeout has passed (result false). The condition is always called at
// least once, and once more after the deadline.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Waits until hostPath exists (any file type).
bool waitForPath(const std::string& hostPath, std::chrono::milliseconds timeout);

// Waits until hostPath exists and has at least minSize bytes.
bool waitForFileSize(const std::string& hostPath, off_t minSize, std::chrono::milliseconds timeout);

}  // namespace morvik::sim

#endif  // MORVIK_SIM_WAIT_UNTIL_H
