// Runs a shell command line on the host, as a user types it, for tests of
// the install and the packages: standard output and error together, and
// the exit status (-1 when the command could not be run or was killed).
#ifndef MORVIK_TESTS_INSTALL_HOST_SHELL_H
#define MORVIK_TESTS_INSTALL_HOST_SHELL_H

#include <string>

namespace morvik::installtest {

struct ShellResult {
  int status = -1;
  std::string output;
};

ShellResult runShell(const std::string& commandLine);

// A word quoted for the shell.
std::string shellQuoted(const std::string& word);

}  // namespace morvik::installtest

#endif  // MORVIK_TESTS_INSTALL_HOST_SHELL_H
