// Serves the manager endpoint alone, the way the daemon does on its main
// thread, so that tests can drive the manager server inside the simulated
// device without the other two servers.
#include "server/manager_server.h"

int main() {
  {
    MorvikManagerService::ManagerServer server;
    server.run();
  }
  return 1;
}
