#include "sim/wait_until.h"

#include <sys/stat.h>

#include <thread>

namespace morvik::sim {

namespace {
constexpr std::chrono::milliseconds kPollInterval{5};
}  // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Sample the clock before the condition so a slow condition still gets
    // one last look after the deadline.
    const bool expired = std::chrono::steady_clock::now() >= deadline;
    if (condition()) return true;
    if (expired) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool waitForPath(const std::string& hostPath, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        struct stat st;
        return lstat(hostPath.c_str(), &st) == 0;
      },
      timeout);
}

bool waitForFileSize(const std::string& hostPath, off_t minSize, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        struct stat st;
        return stat(hostPath.c_str(), &st) == 0 && st.st_size >= minSize;
      },
      timeout);
}

}  // namespace morvik::sim
