// Sixteen commands at once, of every kind, for a few seconds: every answer
// reaches the command that asked, checked by its content (the path pushed
// or deleted, the clock mode asked, the service started or stopped), and a
// watcher sees every start the commands saw. For longer:
//
//   MORVIK_AGENT_BUSY_SECONDS=30 ctest --test-dir build -R AgentConcurrent
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nimbari-testing/scoped_temp_dir.h>

#include "ctl_process.h"
#include "sim/sim_device.h"

namespace morvik::agenttest {
namespace {

using namespace std::chrono_literals;
using ctltest::CtlProcess;
using ctltest::CtlResult;
using sim::SimDevice;
using sim::waitUntil;

// Deadline for every single command; the busy period itself is set by busySeconds.
constexpr auto kTimeout = 60s;
constexpr int kCommands = 16;
// The index of each name is the mode number the answers print, e.g. index 3 gives "medium-high
// (3)".
constexpr const char* kClockNames[] = {"bypass", "lower", "medium-low", "medium-high", "functional"};
// Built-in services, one per command that starts and stops.
const std::vector<std::pair<std::string, int>> kServices = {
    {"kestrel", 1}, {"merlin", 2},      {"osprey", 3},      {"wren", 7},
    {"heron-1", 10000}, {"heron-2", 10001}, {"ibis", 10002}, {"lark", 10003}};

// A missing file yields an empty string, which the prefix check then reports.
std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Unset, zero, negative or unparsable values all give the default of 3 seconds.
int busySeconds() {
  const char* text = getenv("MORVIK_AGENT_BUSY_SECONDS");
  return text != nullptr && atoi(text) > 0 ? atoi(text) : 3;
}

class AgentConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDaemon = mDevice.spawn({MORVIKMANAGER});
    CtlProcess ctl(mDevice.linkDir());
    // The ping's connect timeout lets the test wait until the daemon can be reached before any
    // command runs.
    const CtlResult ping = ctl.run({"ping", "--connect-timeout", "30"}, kTimeout);
    ASSERT_EQ(ping.status, 0) << ping.err;
  }

  // One command's loop; failures are recorded, not thrown, from threads.
  void commandLoop(int index, std::chrono::steady_clock::time_point end) {
    CtlProcess ctl(mDevice.linkDir());
    nimbari::testing::ScopedTempDir local;
    // Only the first kServices.size() commands, eight here, start and stop a service; each owns
    // its own, so no two threads toggle the same one.
    const bool serviceOwner = index < static_cast<int>(kServices.size());
    bool running = false;
    std::string pushed;  // device path of the last push, deleted next
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
      // The offset by index spreads the kinds over the threads, so in any round all eight kinds
      // run at once; e.g. index 3 in round 2 gives kind 5.
      const int kind = (index + round) % 8;
      std::vector<std::string> args;
      std::string expected;  // a line the answer must hold
      if (kind == 0) {
        args = {"ping"};
        expected = "watchdog answered in ";
      } else if (kind == 1) {
        // The path is unique per command and round, so concurrent pushes never target the same
        // file.
        pushed = "c" + std::to_string(index) + "/r" + std::to_string(round);
        const std::string content = "command " + std::to_string(index) + " round " +
                                    std::to_string(round);
        const std::string file = local.path() + "/f";
        // The temporary stream is flushed and closed at the end of this statement, before ctl
        // reads the file.
        std::ofstream(file) << content;
        args = {"push", "merlin", file, pushed, "--mode", "644"};
        expected = "pushed " + file + " to merlin (2): " + pushed + " (" +
                   std::to_string(content.size()) + " bytes, mode 0644)\n";
      } else if (kind == 2 && !pushed.empty()) {
        args = {"delete", "merlin", pushed};
        expected = "deleted merlin (2): " + pushed + "\n";
      } else if (kind == 3) {
        const int mode = (index + round) % 5;
        args = {"clock", kClockNames[mode], "--reply"};
        expected = "clock mode " + std::string(kClockNames[mode]) + " (" + std::to_string(mode) +
                   "): ERROR_NONE\n";
      } else if (kind == 4) {
        // A different mix from kind 3, so the two clock forms ask for different modes in the same
        // round.
        const int mode = (index * 3 + round) % 5;
        args = {"clock", kClockNames[mode]};
        expected = "clock mode " + std::string(kClockNames[mode]) + " (" + std::to_string(mode) +
                   ") requested\n";
      } else if (kind == 5 && serviceOwner) {
        const auto& [name, number] = kServices[index];
        const std::string who = name + " (" + std::to_string(number) + "): ";
        args = {running ? "stop" : "start", name};
        expected = who + (running ? "exited with status 0\n" : "started\n");
      } else if (kind == 6) {
        args = {"status"};
        expected = "services seen running since ";
      } else {
        args = (round % 2) ? std::vector<std::string>{"suspend"}
                           : std::vector<std::string>{"logs", "--quiet", "0.05"};
      }
      const CtlResult result = ctl.run(args, kTimeout);
      // The lock covers every shared counter and list below, since all sixteen threads report
      // here.
      std::lock_guard<std::mutex> lock(mMutex);
      ++mRuns;
      if (result.status != 0 || result.out.find(expected) == std::string::npos) {
        mFailures.push_back("command " + std::to_string(index) + " " + args[0] + " " +
                            (args.size() > 1 ? args[1] : "") + ": status " +
                            std::to_string(result.status) + ", out '" + result.out + "', err '" +
                            result.err + "'");
        // On failure the state updates below are skipped, so running and the recorded starts stay
        // as they were.
        continue;
      }
      if (kind == 1) {
        const std::string onDevice =
            readHostFile(mDevice.hostPath("/data/services/2/" + pushed));
        if (onDevice.find("command " + std::to_string(index) + " ") != 0) {
          mFailures.push_back("pushed file " + pushed + " holds '" + onDevice + "'");
        }
      }
      // Once cleared, the next kind 2 falls to the last branch until another push succeeds.
      if (kind == 2) pushed.clear();
      if (kind == 5 && serviceOwner) {
        // Counts only starts that succeeded, so the watcher check below asks for no more than
        // actually happened.
        if (!running) ++mStarts[kServices[index].first];
        running = !running;
      }
    }
    // Leaves the owned service stopped for the test's end.
    if (running) ctl.run({"stop", kServices[index].first}, kTimeout);
  }

  SimDevice mDevice;
  std::unique_ptr<sim::SimProcess> mDaemon;
  std::mutex mMutex;
  std::vector<std::string> mFailures;
  std::map<std::string, int> mStarts;
  int mRuns = 0;
};

TEST_F(AgentConcurrentTest, EveryAnswerReachesTheCommandThatAsked) {
  CtlProcess watcherCtl(mDevice.linkDir());
  // The watcher starts before the commands and must print "watching" first, so it sees every start
  // they make.
  auto watcher = watcherCtl.start({"watch"});
  ASSERT_TRUE(waitUntil([&] { return watcher->err().find("watching") != std::string::npos; },
                        kTimeout))
      << watcher->err();

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(busySeconds());
  std::vector<std::thread> threads;
  for (int i = 0; i < kCommands; ++i) threads.emplace_back([this, i, end] { commandLoop(i, end); });
  for (auto& thread : threads) thread.join();

  EXPECT_THAT(mFailures, ::testing::IsEmpty());
  // At least two runs per command on average, so a period that ran almost nothing still fails.
  EXPECT_GE(mRuns, kCommands * 2);
  // Every start a command saw, the watcher saw too.
  for (const auto& [name, count] : mStarts) {
    const std::string line = name + " (";
    // Polled, because the watcher's report of the last start may arrive after the threads have
    // joined.
    ASSERT_TRUE(waitUntil(
        [&] {
          int seen = 0;
          std::istringstream lines(watcher->out());
          for (std::string l; std::getline(lines, l);) {
            // The prefix test (rfind at 0) with name and " (" keeps, e.g., heron-1 from counting
            // lines for another name.
            if (l.rfind(line, 0) == 0 && l.find("): started") != std::string::npos) ++seen;
          }
          return seen >= count;
        },
        kTimeout))
        << name << " started " << count << " times; the watcher saw:\n"
        << watcher->out();
  }
  // SIGINT goes to the watcher's whole group; the daemon must outlive it and every command.
  watcher->killGroup(SIGINT);
  watcher->wait(kTimeout);
  EXPECT_TRUE(mDaemon->running()) << mDaemon->err();
}

}  // namespace
}  // namespace morvik::agenttest
