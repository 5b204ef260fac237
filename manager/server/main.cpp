// morvikmanager: the co-processor's manager daemon.
//
// Three servers, each on its own endpoint: the power server and the log
// server get a detached thread each, the manager server serves on the main
// thread. When the manager endpoint stops serving, the daemon exits with
// status 1. The worker threads are never joined: the end of the process
// ends them. Services started by the daemon are left running.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "log/log_server.h"
#include "modules/power/power_server.h"
#include "server/manager_server.h"

int main() {
  nimbari::MorvikPowerSorn::MorvikPowerServerSorn powerServer;
  std::thread([server = &powerServer] { server->run(); }).detach();

  nimbari::MorvikLog::LogServer logServer;
  std::thread([server = &logServer] { server->run(); }).detach();

  {
    // Its destructor drops the table of running services without stopping
    // them.
    MorvikManagerService::ManagerServer managerServer;
    managerServer.run();
  }

  // Returning would destroy the power and log servers while their threads
  // still serve and log through them; the process ends here instead, with
  // what stdio holds written out first.
  std::fflush(nullptr);
  _exit(1);
}
