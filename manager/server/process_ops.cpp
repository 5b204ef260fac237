#include "server/process_ops.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shared/file_util.h"

namespace MorvikManagerService {

ProcessOps::~ProcessOps() = default;

bool ProcessOps::isPathPresent(const std::string& path) {
  return morvik::MorvikFileUtil::isPathPresent(path);
}

pid_t ProcessOps::forkExec(char* const argv[]) {
  // vfork: until it executes, the child borrows the daemon's memory instead
  // of getting a copy of its page tables, and the daemon takes no
  // copy-on-write faults afterwards; that is most of the cost of a start.
  // The child makes only the two calls allowed to it.
  const pid_t pid = vfork();
  if (pid == 0) {
    // Only returns on failure, with -1: the child then ends with status 255.
    _exit(execv(argv[0], argv));
  }
  return pid;
}

pid_t ProcessOps::waitpid(pid_t pid, int* status) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

int ProcessOps::kill(pid_t pid, int signal) {
  // Only ever one process: 0 and below name a process group or every process.
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(pid, signal);
}

}  // namespace MorvikManagerService
