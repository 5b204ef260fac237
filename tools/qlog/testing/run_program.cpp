/*
 * Starts argv[0] as a path with the current environment through posix_spawn, then waits for it,
 * retrying waitpid when a signal interrupts.
 */
#include "run_program.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A death by signal also maps to -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
