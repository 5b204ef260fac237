#pragma once

#include <sys/types.h>

#include <string>

namespace MorvikManagerService {

// The few process and file-system calls the service manager makes, behind
// one seam so that tests can stand in for a failing fork, a child that ends
// on cue or a program that is missing, without starting real processes.
//
// This base class makes the real calls. Its functions may be called from any
// thread at the same time. fork() returns 0 in the child, as the system call
// does; an override must not return 0 unless it really forked.
class ProcessOps {
 public:
  ProcessOps() = default;
  virtual ~ProcessOps();
  ProcessOps(const ProcessOps&) = delete;
  ProcessOps& operator=(const ProcessOps&) = delete;

  // True when the status of `path` can be read.
  virtual bool isPathPresent(const std::string& path);
  // The child's pid in the parent, 0 in the child, -1 with errno on failure.
  virtual pid_t fork();
  // Waits until `pid` has ended and stores its wait status in `*status`;
  // an interrupted wait is resumed. Returns pid, or -1 with errno.
  virtual pid_t waitpid(pid_t pid, int* status);
  // Sends `signal` to `pid`: 0, or -1 with errno.
  virtual int kill(pid_t pid, int signal);
};

}  // namespace MorvikManagerService
