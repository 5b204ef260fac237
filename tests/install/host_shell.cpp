/*
 * Runs shell command lines through popen for the install tests, collecting output and exit status,
 * and quotes words for such lines.
 */
#include "host_shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace morvik::installtest {

ShellResult runShell(const std::string& commandLine) {
  ShellResult result;
  // Prefixing exec 2>&1 merges standard error into the pipe, so output holds both streams in the
  // order they were written.
  FILE* pipe = popen(("exec 2>&1; " + commandLine).c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string shellQuoted(const std::string& word) {
  std::string text = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace morvik::installtest
