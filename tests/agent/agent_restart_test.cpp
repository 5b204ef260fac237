// The agent killed in the middle of a push: the command hears so; the
// daemon, whose answer then has nowhere to go, ends as designed and the
// simulated device restarts it (the runner's restart mode, as the device's
// init does); the next command starts a new agent and is served.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nimbari-testing/scoped_temp_dir.h>

#include "agent_probe.h"
#include "ctl_process.h"
#include "proc_view.h"
#include "sim/sim_device.h"

namespace morvik::agenttest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ctltest::CtlProcess;
using ctltest::CtlResult;
using sim::SimDevice;
using sim::SimProcess;
using sim::waitUntil;

constexpr auto kTimeout = 30s;

// The daemon among the descendants of `root` (the runner and bubblewrap
// stand between them); -1 while there is none.
pid_t findDaemon(pid_t root) {
  for (pid_t child : soak::childrenOf(root)) {
    if (soak::programOf(child) == MORVIKMANAGER) return child;
    if (pid_t found = findDaemon(child); found > 0) return found;
  }
  return -1;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** var = environ; *var != nullptr; ++var) env.emplace_back(*var);
  return env;
}

TEST(AgentRestartTest, TheAgentKilledDuringAPushEndsTheDaemonWhichTheDeviceRestarts) {
  SimDevice device;
  nimbari::testing::ScopedTempDir local;
  const std::string base = local.path() + "/runner";
  auto runner = SimProcess::start({SimDevice::runnerPath(), "run", "--restart", "--root",
                                   device.root(), "--", MORVIKMANAGER},
                                  environment(), base + ".out", base + ".err", base + ".info");
  CtlProcess ctl(device.linkDir());
  AgentProbe probe(&ctl);
  ASSERT_EQ(ctl.run({"ping", "--connect-timeout", "30"}, kTimeout).status, 0) << runner->err();
  const AgentCounters agent = probe.read();
  ASSERT_GT(agent.pid, 0);
  pid_t daemon = -1;
  ASSERT_TRUE(waitUntil([&] { return (daemon = findDaemon(runner->runnerPid())) > 0; }, kTimeout));

  const std::string big = local.path() + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'y');
    for (int i = 0; i < 256; ++i) out << block;
  }
  // Held while the push is forwarded, so that the agent surely dies with
  // the push in flight.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  auto push = ctl.start({"push", "merlin", big, "big.bin", "--timeout", "60"});
  ASSERT_TRUE(probe.waitForwarded(agent.forwarded, kTimeout)) << push->err();
  const std::string restartsBefore = runner->err();
  ASSERT_EQ(kill(agent.pid, SIGKILL), 0);
  EXPECT_EQ(push->wait(kTimeout), 3);
  EXPECT_THAT(push->err(),
              HasSubstr("morvik-agent ended; the request may or may not have been carried out"));
  EXPECT_THAT(push->err(), HasSubstr("the device may hold a partial big.bin of merlin (2); "
                                     "pushing again fixes it"));
  ASSERT_EQ(kill(daemon, SIGCONT), 0);

  // The runner says so each time it starts the daemon again; commands
  // reach the new one once the old one is gone.
  ASSERT_TRUE(waitUntil([&] { return runner->err().size() > restartsBefore.size(); }, kTimeout))
      << runner->err();
  pid_t newDaemon = -1;
  ASSERT_TRUE(waitUntil(
      [&] {
        newDaemon = findDaemon(runner->runnerPid());
        return newDaemon > 0 && newDaemon != daemon;
      },
      kTimeout))
      << runner->err();
  const CtlResult ping = ctl.run({"ping", "--connect-timeout", "30"}, kTimeout);
  EXPECT_EQ(ping.status, 0) << ping.err;
  const pid_t newAgent = probe.read().pid;
  EXPECT_GT(newAgent, 0);
  EXPECT_NE(newAgent, agent.pid);
  const CtlResult again = ctl.run({"push", "merlin", big, "big.bin"}, kTimeout);
  EXPECT_EQ(again.status, 0) << again.err;
  runner->killGroup(SIGTERM);
  EXPECT_TRUE(runner->wait(kTimeout).has_value());
}

}  // namespace
}  // namespace morvik::agenttest
