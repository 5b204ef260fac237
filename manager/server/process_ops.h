#pragma once

#include <sys/types.h>

#include <string>

namespace MorvikManagerService {

// The few process and file-system calls the service manager makes, behind
// one seam so that tests can stand in for a failing fork, a child that ends
// on cue or a program that is missing, without starting real processes.
//
// This base class makes the real calls. Its functions may be called from any
// thread at the same time.
class ProcessOps {
 public:
  ProcessOps() = default;
  virtual ~ProcessOps();
  ProcessOps(const ProcessOps&) = delete;
  ProcessOps& operator=(const ProcessOps&) = delete;

  // True when the status of `path` can be read.
  virtual bool isPathPresent(const std::string& path);
  // Forks a child that executes argv[0] with the argument list `argv`
  // (null-terminated) and the daemon's environment. Returns the child's pid
  // once the child has left the daemon's memory (it executes the program or
  // has ended), or -1 with errno when no child could be made. A program that
  // cannot be executed still gives a child, which ends with status 255.
  virtual pid_t forkExec(char* const argv[]);
  // Waits until `pid` has ended and stores its wait status in `*status`;
  // an interrupted wait is resumed. Returns pid, or -1 with errno.
  virtual pid_t waitpid(pid_t pid, int* status);
  // Sends `signal` to the one process `pid`: 0, or -1 with errno. A pid of
  // 0 or below, which would name a process group or every process, is
  // refused with ESRCH.
  virtual int kill(pid_t pid, int signal);
};

}  // namespace MorvikManagerService
