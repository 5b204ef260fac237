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

pid_t ProcessOps::fork() { return ::fork(); }

pid_t ProcessOps::waitpid(pid_t pid, int* status) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

int ProcessOps::kill(pid_t pid, int signal) { return ::kill(pid, signal); }

}  // namespace MorvikManagerService
