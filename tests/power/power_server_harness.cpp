// Runs the power server on its own, the way the daemon's power thread does:
// construct it, serve the power endpoint until that fails, then exit with 1.
// Started inside the simulated device by the end-to-end tests.
#include "modules/power/power_server.h"

int main() {
  nimbari::MorvikPowerSorn::MorvikPowerServerSorn server;
  server.run();
  return 1;
}
