// Commands that leave at any moment never harm the daemon: every command
// killed with SIGINT or SIGKILL before it sent its request, after the agent
// forwarded it, and while its answer comes back. One daemon and agent serve
// the whole table; afterwards the daemon is the same process and one
// command of each kind succeeds.
//
// The moments are made, not guessed: the daemon is held with SIGSTOP while
// a request is forwarded, so the request is surely in flight when the
// command dies; for the answer, the command is held with SIGSTOP while the
// daemon answers, so the answer surely waits in its socket when it dies.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nimbari-testing/scoped_temp_dir.h>

#include "agent_probe.h"
#include "ctl_process.h"
#include "sim/sim_device.h"

namespace morvik::agenttest {
namespace {

using namespace std::chrono_literals;
using ctltest::CtlProcess;
using ctltest::CtlResult;
using sim::SimDevice;
using sim::SimProcess;
using sim::waitUntil;

constexpr auto kTimeout = 30s;

enum class Moment { kBeforeSending, kAfterSending, kWhileTheAnswerArrives };

const char* momentName(Moment moment) {
  switch (moment) {
    case Moment::kBeforeSending:
      return "before sending";
    case Moment::kAfterSending:
      return "after sending";
    case Moment::kWhileTheAnswerArrives:
      return "while the answer arrives";
  }
  return "";
}

struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  // What the daemon needs before the command: merlin running or not.
  enum class Merlin { kAny, kRunning, kStopped } merlin = Merlin::kAny;
  // The answer is a log entry, to be written in the device.
  bool logEntry = false;
};

class AgentFaultTest : public ::testing::Test {
 protected:
  AgentFaultTest() : mCtl(mDevice.linkDir()), mProbe(&mCtl) {}

  void SetUp() override {
    mDaemon = mDevice.spawn({MORVIKMANAGER});
    mDaemonPid = mDaemon->pid();
    ASSERT_GT(mDaemonPid, 0);
    const CtlResult ping = mCtl.run({"ping", "--connect-timeout", "30"}, kTimeout);
    ASSERT_EQ(ping.status, 0) << ping.err;
    mAgentPid = mProbe.read().pid;
    ASSERT_GT(mAgentPid, 0);
    mBig = mLocal.path() + "/big.bin";
    std::ofstream out(mBig, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) out << block;
  }

  void TearDown() override {
    if (mDaemonPid > 0) kill(mDaemonPid, SIGCONT);
  }

  void prepare(CommandCase::Merlin merlin) {
    if (merlin == CommandCase::Merlin::kRunning) {
      const CtlResult r = mCtl.run({"start", "merlin"}, kTimeout);
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    } else if (merlin == CommandCase::Merlin::kStopped) {
      const CtlResult r = mCtl.run({"stop", "merlin"}, kTimeout);
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    }
  }

  void logInDevice() {
    mDevice.run({NIMBARI_LOG_COMMAND, "-p", "error", "-t", "probe", "entry"});
  }

  // Runs one row: the command dies of `sig` at `moment`.
  void runRow(const CommandCase& c, int sig, Moment moment) {
    SCOPED_TRACE(c.name + " killed with " + (sig == SIGINT ? "SIGINT " : "SIGKILL ") +
                 momentName(moment));
    prepare(c.merlin);
    const AgentCounters before = mProbe.read();
    std::unique_ptr<SimProcess> command;
    if (moment == Moment::kBeforeSending) {
      command = mCtl.start(c.args);
      command->killGroup(sig);
    } else {
      ASSERT_EQ(kill(mDaemonPid, SIGSTOP), 0);
      command = mCtl.start(c.args);
      ASSERT_TRUE(mProbe.waitForwarded(before.forwarded, kTimeout)) << command->err();
      if (moment == Moment::kAfterSending) {
        command->killGroup(sig);
        ASSERT_TRUE(command->wait(kTimeout).has_value());
        ASSERT_EQ(kill(mDaemonPid, SIGCONT), 0);
      } else {
        command->killGroup(SIGSTOP);
        const uint64_t delivered = mProbe.read().delivered;
        ASSERT_EQ(kill(mDaemonPid, SIGCONT), 0);
        ASSERT_TRUE(waitUntil(
            [&] {
              if (c.logEntry) logInDevice();
              return mProbe.waitDelivered(delivered, 200ms);
            },
            kTimeout));
        command->killGroup(sig);
        command->killGroup(SIGCONT);
      }
    }
    ASSERT_TRUE(command->wait(kTimeout).has_value()) << "the command did not end";
    ASSERT_TRUE(mDaemon->running()) << mDaemon->err();
  }

  SimDevice mDevice;
  nimbari::testing::ScopedTempDir mLocal;
  CtlProcess mCtl;
  AgentProbe mProbe;
  std::unique_ptr<SimProcess> mDaemon;
  pid_t mDaemonPid = -1;
  pid_t mAgentPid = -1;
  std::string mBig;
};

TEST_F(AgentFaultTest, CommandsKilledAtAnyMomentLeaveTheDaemonServing) {
  using Merlin = CommandCase::Merlin;
  const std::vector<CommandCase> commands = {
      {"start", {"start", "merlin"}, Merlin::kStopped},
      {"stop", {"stop", "merlin"}, Merlin::kRunning},
      {"push", {"push", "merlin", mBig, "big.bin"}},
      {"delete", {"delete", "merlin", "big.bin"}},
      {"ping", {"ping"}},
      {"clock", {"clock", "lower"}},
      {"clock --reply", {"clock", "functional", "--reply"}},
      {"suspend", {"suspend"}},
      {"logs --follow", {"logs", "--follow", "--min", "info"}, Merlin::kAny, true},
      {"watch", {"watch"}, Merlin::kRunning},
  };
  for (const CommandCase& c : commands) {
    for (int sig : {SIGINT, SIGKILL}) {
      for (Moment moment :
           {Moment::kBeforeSending, Moment::kAfterSending, Moment::kWhileTheAnswerArrives}) {
        // A watcher's answer is the watchdog round trip it starts with; a
        // report it then waits for comes from a stop of merlin.
        runRow(c, sig, moment);
        if (HasFatalFailure()) return;
      }
    }
  }

  EXPECT_EQ(mDaemon->pid(), mDaemonPid);
  EXPECT_EQ(mProbe.read().pid, mAgentPid) << "the agent survived every command";
  prepare(Merlin::kStopped);
  const std::vector<std::vector<std::string>> afterwards = {
      {"start", "merlin"}, {"stop", "merlin"},         {"push", "merlin", mBig, "big.bin"},
      {"delete", "merlin", "big.bin"}, {"ping"},       {"clock", "lower"},
      {"clock", "functional", "--reply"}, {"suspend"}, {"logs", "--quiet", "0.2"},
      {"status"}};
  for (const auto& args : afterwards) {
    const CtlResult result = mCtl.run(args, kTimeout);
    EXPECT_EQ(result.status, 0) << args[0] << ": " << result.err;
  }
  auto watch = mCtl.start({"watch", "--count", "1"});
  ASSERT_TRUE(waitUntil([&] { return watch->err().find("watching") != std::string::npos; },
                        kTimeout));
  ASSERT_EQ(mCtl.run({"start", "merlin"}, kTimeout).status, 0);
  EXPECT_EQ(watch->wait(kTimeout), 0);
  EXPECT_EQ(watch->out(), "merlin (2): started\n");
  EXPECT_EQ(mCtl.run({"stop", "merlin"}, kTimeout).status, 0);
  EXPECT_EQ(mDaemon->pid(), mDaemonPid);
  EXPECT_TRUE(mDaemon->running()) << mDaemon->err();
}

}  // namespace
}  // namespace morvik::agenttest
