// A sample service program for the simulated device.
//
// The daemon starts services with the program path as the only argument, so
// the behaviour comes from an optional text file beside the program,
// "<program path>.conf", one directive per line ('#' starts a comment):
//
//   log TEXT       log TEXT at start (info priority, tag = program name);
//                  repeatable; without any, "started" is logged
//   pidfile PATH   write the process id to PATH once started
//   exit N         exit with status N after the start; without it the
//                  program waits for SIGTERM, logs "stopping" and exits 0
//   linger         after SIGTERM and "stopping", wait for SIGUSR1 before
//                  exiting 0: a stopped service that has not ended yet
//
// Every entry goes through the platform log library.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nimbari/log.h>

namespace {

struct Config {
  std::vector<std::string> messages;
  std::string pidFile;
  std::optional<int> exitStatus;
  bool linger = false;
};

Config readConfig(const std::string& path) {
  Config config;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "log") {
      config.messages.push_back(value);
    } else if (key == "pidfile") {
      config.pidFile = value;
    } else if (key == "exit") {
      config.exitStatus = atoi(value.c_str());
    } else if (key == "linger") {
      config.linger = true;
    }
  }
  if (config.messages.empty()) config.messages.push_back("started");
  return config;
}

void writePidFile(const std::string& path) {
  // Written under a temporary name and renamed, so a reader never sees it half done.
  const std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "w");
  if (!file) return;
  fprintf(file, "%d", static_cast<int>(getpid()));
  if (fclose(file) == 0) rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "sample-service";
  const std::string tag = program.substr(program.rfind('/') + 1);

  // Block SIGTERM before announcing the start, so that a stop sent as soon as
  // the start is visible is not lost.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  const Config config = readConfig(program + ".conf");
  // A lingering program ends on SIGUSR1 after its stop; blocked from here on
  // for the same reason.
  sigset_t release;
  sigemptyset(&release);
  sigaddset(&release, SIGUSR1);
  if (config.linger) sigprocmask(SIG_BLOCK, &release, nullptr);

  for (const auto& message : config.messages) {
    __nimbari_log_print(NIMBARI_LOG_INFO, tag.c_str(), "%s", message.c_str());
  }
  if (!config.pidFile.empty()) writePidFile(config.pidFile);
  if (config.exitStatus) return *config.exitStatus;

  int signal = 0;
  while (sigwait(&term, &signal) != 0) {
  }
  __nimbari_log_print(NIMBARI_LOG_INFO, tag.c_str(), "stopping");
  if (config.linger) {
    while (sigwait(&release, &signal) != 0) {
    }
  }
  return 0;
}
