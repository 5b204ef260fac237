// What /proc shows of a running process: its resources, its children and
// their command lines. Used to watch the daemon from the host (the device
// shares the host's process ids).
#ifndef MORVIK_TESTS_SOAK_PROC_VIEW_H
#define MORVIK_TESTS_SOAK_PROC_VIEW_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace morvik::soak {

struct ProcessResources {
  int descriptors = 0;  // entries of /proc/PID/fd
  int threads = 0;      // entries of /proc/PID/task
  long rssKb = 0;       // VmRSS of /proc/PID/status
  long anonKb = 0;      // Anonymous of /proc/PID/smaps_rollup
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<ProcessResources> readResources(pid_t pid);
std::string describe(const ProcessResources& resources);

// The children of every thread of `pid` (/proc/PID/task/TID/children).
std::vector<pid_t> childrenOf(pid_t pid);

// argv[0] of `pid`; empty when it is gone.
std::string programOf(pid_t pid);

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_PROC_VIEW_H
