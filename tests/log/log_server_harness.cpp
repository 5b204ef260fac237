// Runs the log server alone: the log thread of the daemon on the main thread.
// Exits 1 if the server stops (its listener could not start).
#include "log/log_server.h"

int main() {
  nimbari::MorvikLog::LogServer server;
  server.run();
  return 1;
}
