// Log followers through the agent: each gets the entries it asked for
// while the daemon forwards for the lowest minimum; a follower that does
// not read loses entries, is told how many, and slows nobody; when the last
// follower leaves, the daemon's earlier output comes back.
#include <signal.h>

#include <chrono>
#include <memory>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctl_process.h"
#include "sim/sim_device.h"

namespace morvik::agenttest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ctltest::CtlProcess;
using ctltest::CtlResult;
using sim::SimDevice;
using sim::SimProcess;
using sim::waitUntil;

constexpr auto kTimeout = 30s;

size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

class AgentLogsTest : public ::testing::Test {
 protected:
  AgentLogsTest() : mCtl(mDevice.linkDir()) {}

  void SetUp() override {
    mDaemon = mDevice.spawn({MORVIKMANAGER});
    const CtlResult ping = mCtl.run({"ping", "--connect-timeout", "30"}, kTimeout);
    ASSERT_EQ(ping.status, 0) << ping.err;
  }

  std::unique_ptr<SimProcess> follow(const std::string& minimum) {
    auto logs = mCtl.start({"logs", "--follow", "--min", minimum});
    EXPECT_TRUE(waitUntil([&] { return logs->err().find("forwarding") != std::string::npos; },
                          kTimeout))
        << logs->err();
    return logs;
  }

  void log(const std::string& priority, const std::string& message) {
    const auto result = mDevice.run({NIMBARI_LOG_COMMAND, "-p", priority, "-t", "probe", message});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // Writes `message` until `process` printed it: control records take
  // effect asynchronously. Counts the entries written in `*writes`.
  bool logUntilSeen(SimProcess& process, const std::string& priority, const std::string& message,
                    size_t* writes = nullptr) {
    return waitUntil(
        [&] {
          log(priority, message);
          if (writes != nullptr) ++*writes;
          return waitUntil([&] { return process.out().find(message) != std::string::npos; },
                           200ms);
        },
        kTimeout);
  }

  SimDevice mDevice;
  CtlProcess mCtl;
  std::unique_ptr<SimProcess> mDaemon;
};

TEST_F(AgentLogsTest, EachFollowerGetsTheEntriesItAskedFor) {
  auto errors = follow("error");
  auto infos = follow("info");
  ASSERT_TRUE(logUntilSeen(*infos, "info", "info-sync"));
  log("error", "an-error");
  ASSERT_TRUE(waitUntil([&] { return infos->out().find("an-error") != std::string::npos; },
                        kTimeout));
  ASSERT_TRUE(waitUntil([&] { return errors->out().find("an-error") != std::string::npos; },
                        kTimeout));
  log("debug", "a-debug");
  log("error", "last");
  ASSERT_TRUE(waitUntil([&] { return infos->out().find("last") != std::string::npos; },
                        kTimeout));
  ASSERT_TRUE(waitUntil([&] { return errors->out().find("last") != std::string::npos; },
                        kTimeout));
  EXPECT_THAT(errors->out(), Not(HasSubstr("info-sync")));
  EXPECT_THAT(infos->out() + errors->out(), Not(HasSubstr("a-debug")));
}

// The entries a follower lost, as its "N entries dropped" lines say.
size_t droppedOf(const std::string& err) {
  const std::string notice = " entries dropped: this reader was too slow";
  size_t dropped = 0;
  for (size_t end = err.find(notice); end != std::string::npos; end = err.find(notice, end + 1)) {
    const size_t begin = err.rfind("morvikctl: ", end) + std::string("morvikctl: ").size();
    std::string digits = err.substr(begin, end - begin);
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    dropped += std::stoul(digits);
  }
  return dropped;
}

TEST_F(AgentLogsTest, AFollowerThatDoesNotReadLosesEntriesIsToldSoAndSlowsNobody) {
  constexpr size_t kEntries = 5000;
  auto stalled = follow("error");
  auto reader = follow("error");
  ASSERT_TRUE(logUntilSeen(*reader, "error", "sync"));
  ASSERT_TRUE(waitUntil([&] { return stalled->out().find("sync") != std::string::npos; },
                        kTimeout))
      << stalled->err() << stalled->out();
  stalled->killGroup(SIGSTOP);
  // Blocking sends: the writer ends only once the daemon has taken every
  // entry, which it could not if the stalled follower held it back.
  const auto flood =
      mDevice.run({LOG_FLOOD_WRITER, "/dev/socket/logdw", "w", std::to_string(kEntries)});
  ASSERT_EQ(flood.status, 0) << flood.err;
  // The reader reads on meanwhile and is told of any entry it was too slow
  // for (on a busy machine it may be): every entry is either printed or
  // counted. The entries written afterwards may be among the dropped ones.
  size_t floodWrites = 0;
  ASSERT_TRUE(logUntilSeen(*reader, "error", "after-flood", &floodWrites));
  EXPECT_EQ(countOf(reader->out(), "flood: w ") + countOf(reader->out(), "after-flood") +
                droppedOf(reader->err()),
            kEntries + floodWrites)
      << reader->err();

  stalled->killGroup(SIGCONT);
  size_t stallWrites = 0;
  ASSERT_TRUE(logUntilSeen(*stalled, "error", "after-stall", &stallWrites));
  const size_t dropped = droppedOf(stalled->err());
  EXPECT_GT(dropped, 0u) << stalled->err();
  EXPECT_EQ(countOf(stalled->out(), "flood: w ") + countOf(stalled->out(), "after-") + dropped,
            kEntries + floodWrites + stallWrites)
      << stalled->err();
  stalled->killGroup(SIGINT);
  reader->killGroup(SIGINT);
}

TEST_F(AgentLogsTest, WhenTheLastFollowerLeavesTheEarlierOutputComesBack) {
  ASSERT_EQ(mCtl.run({"logs", "--output", "console", "--min", "debug"}, kTimeout).status, 0);
  auto first = follow("error");
  auto second = follow("warn");
  ASSERT_TRUE(logUntilSeen(*first, "error", "following"));
  EXPECT_THAT(mDaemon->out(), Not(HasSubstr("following")));
  first->killGroup(SIGINT);
  first->wait(kTimeout);
  // One follower still runs: the daemon keeps forwarding.
  ASSERT_TRUE(logUntilSeen(*second, "warn", "still-following"));
  second->killGroup(SIGKILL);
  second->wait(kTimeout);
  ASSERT_TRUE(waitUntil(
      [&] {
        log("debug", "on-the-console-again");
        return mDaemon->out().find("on-the-console-again") != std::string::npos;
      },
      kTimeout));
  EXPECT_THAT(mDaemon->out(), Not(HasSubstr("still-following")));
}

}  // namespace
}  // namespace morvik::agenttest
