// morvikctl: the application processor's side of the morvikmanager link, one
// request per run. See `morvikctl --help`.
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "ctl_runner.h"
#include "exit_status.h"

int main(int argc, char** argv) {
  using morvik::ctl::CommandLine;
  const std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine line = morvik::ctl::parseCommandLine(args);
  switch (line.kind) {
    case CommandLine::Kind::HELP:
      std::cout << line.text;
      return morvik::ctl::kExitDone;
    case CommandLine::Kind::ERROR:
      std::cerr << line.text << " (" << line.hint << ")\n";
      return morvik::ctl::kExitUsage;
    case CommandLine::Kind::RUN:
      break;
  }
  morvik::ctl::CtlRunner runner(std::move(line.command), std::cout, std::cerr);
  return runner.run();
}
