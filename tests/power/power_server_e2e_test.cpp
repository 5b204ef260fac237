// The power server running alone inside the simulated device, driven over
// the power endpoint from the host. The kernel files are regular files of
// the device root, so each holds the last value written to it; a test resets
// them to a sentinel first to see which ones a request wrote. "Nothing was
// sent" is shown without waiting for a silence: a follow-up clock request
// that is answered must yield the first and only record, since the link keeps
// the server's records in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"
#include "peer/link_peer.h"
#include "sim/sim_device.h"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kTimeout = 20s;
constexpr char kTag[] = "MorvikPowerServerSorn";
constexpr char kSleepState[] = "/sys/power/state";
const std::string kSentinel = "untouched";

const std::string kCpuFreq = "/sys/kernel/kvo_freq_cool/cpu_freq";
const std::string kIpuFreq = "/sys/kernel/kvo_freq_cool/ipu_freq";
const std::string kLpddrFreq = "/sys/kernel/kvo_freq_cool/lpddr_freq";
const std::string kIpuGating = "/sys/kernel/kvo_freq_cool/ipu_clock_gating";
const std::string kSys200 = "/sys/kernel/kvo_freq_cool/sys200";
const std::string kPowerMode = "/sys/devices/platform/200000.pcie/power_mode";
const std::string kClockFiles[] = {kCpuFreq, kIpuFreq, kLpddrFreq, kIpuGating, kSys200, kPowerMode};

// Clock files and the values a request wrote to them; the others keep the
// sentinel.
using Writes = std::map<std::string, std::string>;

Writes modeWrites(const char* lpddrIndex, const char* cpu, const char* ipu) {
  return {{kIpuGating, "0"}, {kPowerMode, "1"}, {kLpddrFreq, lpddrIndex},
          {kCpuFreq, cpu},   {kIpuFreq, ipu}};
}
const Writes kBypassWrites = {
    {kIpuGating, "1"}, {kPowerMode, "1"}, {kSys200, "1"}, {kLpddrFreq, "2"}};
const Writes kLowerWrites = modeWrites("2", "200", "200");
const Writes kMediumHighWrites = modeWrites("2", "800", "400");
const Writes kFunctionalWrites = modeWrites("3", "950", "425");

// What a clock file holds after receiving `text`: one 32-byte write of the
// decimal text and zero bytes.
std::string valueBytes(const std::string& text) {
  std::string bytes(32, '\0');
  bytes.replace(0, text.size(), text);
  return bytes;
}

std::vector<uint8_t> clockRequest(int mode, bool sendResponse) {
  MorvikManagerService::ClockRequest request;
  request.set_mode(static_cast<MorvikManagerService::ClockMode>(mode));
  request.set_send_response(sendResponse);
  std::vector<uint8_t> bytes(request.ByteSizeLong());
  request.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// The ClockResponse the server sends: error 0 and the requested mode, both
// fields written.
std::vector<uint8_t> clockAnswer(int mode) {
  return {0x08, 0x00, 0x10, static_cast<uint8_t>(mode)};
}

// The lines of `tag` in a logger's output, each as its severity letter, a
// space and the text ("I suspend channel: got message #1").
std::vector<std::string> linesOf(const std::string& text, const std::string& tag) {
  std::vector<std::string> found;
  const std::string marker = " " + tag + ": ";
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const size_t at = line.find(marker);
    if (at != std::string::npos && at >= 1) {
      found.push_back(std::string(1, line[at - 1]) + " " + line.substr(at + marker.size()));
    }
    begin = end + 1;
  }
  return found;
}

class PowerServerTest : public ::testing::Test {
 protected:
  // The clock files are reset once the server is up (an emulated device's
  // files can be reached only then): it writes none before a request.
  void SetUp() override {
    mServer = mDevice.spawn({POWER_SERVER_HARNESS}, {"NIMBARI_LOG_LEVEL=info"});
    ASSERT_EQ(mPeer.connect(POWER_ENDPOINT, kTimeout, mDevice.linkDir()), 0)
        << mServer->err();
    resetClockFiles();
  }

  // Sanitizer builds of the harness report races and memory faults on its
  // standard error and carry on.
  void TearDown() override {
    if (mServer) {
      EXPECT_THAT(mServer->err(), Not(HasSubstr("Sanitizer")));
    }
  }

  void resetClockFiles() {
    for (const std::string& file : kClockFiles) mDevice.writeFile(file, kSentinel);
  }

  void expectClockFiles(const Writes& writes) {
    for (const std::string& file : kClockFiles) {
      auto written = writes.find(file);
      EXPECT_EQ(mDevice.readFile(file).value_or("<missing>"),
                written == writes.end() ? kSentinel : valueBytes(written->second))
          << file;
    }
  }

  void send(int channel, const std::vector<uint8_t>& payload) {
    ASSERT_EQ(mPeer.send(channel, payload.data(), payload.size()), 0);
  }

  // The next record must be the clock answer for `mode`.
  void expectAnswer(int mode) {
    peer::LinkRecord record;
    ASSERT_EQ(mPeer.receive(&record, kTimeout), 0) << mServer->err();
    EXPECT_EQ(record.channel, static_cast<uint32_t>(CLOCK_CHANNEL));
    EXPECT_THAT(record.payload, ElementsAreArray(clockAnswer(mode)));
    EXPECT_EQ(record.dmaSize, 0u);
  }

  // Sends an answered clock request for `mode` and expects its answer as the
  // next record: the server has finished with everything sent before on that
  // channel and sent nothing else meanwhile. Given the mode in force, it
  // writes no file.
  void expectNothingSentBefore(int mode) {
    send(CLOCK_CHANNEL, clockRequest(mode, true));
    expectAnswer(mode);
  }

  std::vector<std::string> serverLines() { return linesOf(mServer->err(), kTag); }

  bool hasLine(const std::string& line) {
    const std::vector<std::string> lines = serverLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  void waitForLine(const std::string& line) {
    ASSERT_TRUE(sim::waitUntil([&] { return hasLine(line); }, kTimeout))
        << "no line \"" << line << "\" in:\n"
        << mServer->err();
  }

  sim::SimDevice mDevice;
  std::unique_ptr<sim::SimProcess> mServer;
  peer::LinkPeer mPeer;
};

struct ClockStep {
  const char* name;
  std::vector<uint8_t> payload;
  std::optional<int> answer;  // the mode echoed; nothing: no answer is sent
  int modeInForce;            // afterwards
  Writes writes;
  std::vector<std::string> lines;  // of the power server, during the step
};

// One server through a sequence of clock requests: the files each one
// writes, repeats skipped, undefined mode 5 replaced by MEDIUM_HIGH and
// echoed, an empty payload meaning BYPASS without an answer.
TEST_F(PowerServerTest, ClockRequestsApplyTheirModeAndAreAnsweredOnlyWhenAsked) {
  const ClockStep steps[] = {
      {"functional, no answer", clockRequest(4, false), std::nullopt, 4, kFunctionalWrites, {}},
      {"functional again, answered", clockRequest(4, true), 4, 4, {}, {}},
      {"undefined mode", clockRequest(5, true), 5, 3, kMediumHighWrites,
       {"E Clock mode 5 is not defined"}},
      {"medium-high after the undefined mode", clockRequest(3, true), 3, 3, {}, {}},
      {"empty payload", {}, std::nullopt, 0, kBypassWrites, {}},
      {"lower after bypass", clockRequest(1, true), 1, 1, kLowerWrites, {}},
  };
  for (const ClockStep& step : steps) {
    SCOPED_TRACE(step.name);
    resetClockFiles();
    const size_t linesBefore = serverLines().size();

    send(CLOCK_CHANNEL, step.payload);
    if (step.answer) {
      expectAnswer(*step.answer);
    } else {
      expectNothingSentBefore(step.modeInForce);
    }

    expectClockFiles(step.writes);
    const std::vector<std::string> lines = serverLines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + linesBefore, lines.end()),
                ElementsAreArray(step.lines));
  }
}

TEST_F(PowerServerTest, SuspendsWriteMemAnswerNothingAndMakeTheNextClockRequestRewriteItsMode) {
  send(CLOCK_CHANNEL, clockRequest(1, true));
  expectAnswer(1);
  resetClockFiles();
  mDevice.writeFile(kSleepState, kSentinel);

  // Each suspend's write is one open and one close of the written file;
  // watching the opens too keeps the queue from merging the two closes.
  const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, mDevice.hostPath("/sys/power").c_str(),
                              IN_OPEN | IN_CLOSE_WRITE),
            0);
  int stateWrites = 0;
  auto countStateWrites = [&] {
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(inotify, buffer, sizeof(buffer))) > 0) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_CLOSE_WRITE) != 0 && event->len > 0 &&
            strcmp(event->name, "state") == 0) {
          ++stateWrites;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return stateWrites;
  };

  send(SUSPEND_CHANNEL, {});
  send(SUSPEND_CHANNEL, {});
  EXPECT_TRUE(sim::waitUntil([&] { return countStateWrites() >= 2; }, kTimeout))
      << mServer->err();
  close(inotify);
  EXPECT_EQ(stateWrites, 2);
  EXPECT_EQ(mDevice.readFile(kSleepState).value_or("<missing>"), "mem");
  EXPECT_THAT(serverLines(), ElementsAre("I suspend channel: got message #1",
                                         "I suspend channel: got message #2"));
  expectClockFiles({});

  // The mode in force before the suspends is applied in full again, and its
  // answer is the first record since the suspends.
  send(CLOCK_CHANNEL, clockRequest(1, true));
  expectAnswer(1);
  expectClockFiles(kLowerWrites);
}

TEST_F(PowerServerTest, SuspendThatCannotWriteTheSleepFileLogsWhyAndAnswersNothing) {
  // A directory cannot be opened for writing, not even by root.
  ASSERT_EQ(unlink(mDevice.hostPath(kSleepState).c_str()), 0);
  ASSERT_EQ(mkdir(mDevice.hostPath(kSleepState).c_str(), 0700), 0);

  send(SUSPEND_CHANNEL, {});
  waitForLine("W Morvik may have not been suspended:-21");
  EXPECT_THAT(serverLines(), ElementsAre("I suspend channel: got message #1",
                                         "E error writing mem to /sys/power/state: Is a directory",
                                         "W Morvik may have not been suspended:-21"));
  expectNothingSentBefore(4);
  EXPECT_TRUE(mServer->running());
}

TEST_F(PowerServerTest, ClockRequestsAreServedWhileASuspendSleepsAndSuspendsNeverOverlap) {
  // The sleep file is a FIFO: a suspend's write blocks in its open until the
  // test opens the FIFO for reading, as a real one blocks while the
  // co-processor sleeps.
  const std::string fifo = mDevice.hostPath(kSleepState);
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  send(SUSPEND_CHANNEL, {});
  waitForLine("I suspend channel: got message #1");

  // Answered and applied while the first suspend is asleep.
  send(CLOCK_CHANNEL, clockRequest(4, true));
  expectAnswer(4);
  expectClockFiles(kFunctionalWrites);

  // The second suspend waits for the first: once a later clock request has
  // been answered, it still has not begun.
  send(SUSPEND_CHANNEL, {});
  expectNothingSentBefore(4);
  EXPECT_FALSE(hasLine("I suspend channel: got message #2"));

  // Opening the FIFO for reading wakes the first suspend; the read end stays
  // open, so the second one, once begun, writes without blocking.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string slept;
  auto readSleepFile = [&] {
    char buffer[64];
    ssize_t count;
    while ((count = read(reader, buffer, sizeof(buffer))) > 0) {
      slept.append(buffer, static_cast<size_t>(count));
    }
    return slept;
  };
  waitForLine("I suspend channel: got message #2");
  EXPECT_TRUE(sim::waitUntil([&] { return readSleepFile() == "memmem"; }, kTimeout)) << slept;
  close(reader);

  // Both suspends answered nothing.
  expectNothingSentBefore(4);
  EXPECT_THAT(serverLines(), ElementsAre("I suspend channel: got message #1",
                                         "I suspend channel: got message #2"));
}

TEST_F(PowerServerTest, ClockPayloadThatDoesNotParseAbortsTheServer) {
  send(CLOCK_CHANNEL, {0x08});  // a varint cut short
  EXPECT_EQ(mServer->wait(kTimeout), 128 + SIGABRT);
  EXPECT_THAT(mServer->err(),
              HasSubstr(" F MorvikPowerServerSorn: Check failed: "
                        "morvik::MessageToProto(message, &request) \n"));
}

TEST_F(PowerServerTest, ClockAnswerThatCannotBeSentAbortsTheServer) {
  // A peer that no longer reads: the request arrives, the answer cannot be
  // sent.
  ASSERT_EQ(shutdown(mPeer.fd(), SHUT_RD), 0);
  send(CLOCK_CHANNEL, clockRequest(4, true));
  EXPECT_EQ(mServer->wait(kTimeout), 128 + SIGABRT);
  const std::string expression = "morvik::SendProto(mComm.get(), CLOCK_CHANNEL, response, nullptr)";
  const std::vector<std::string> lines = serverLines();
  ASSERT_FALSE(lines.empty()) << mServer->err();
  EXPECT_THAT(lines.back(),
              ::testing::AnyOf("F Check failed: " + expression + " == 0 (" + expression +
                                   "=-107, 0=0) ",
                               "F Check failed: " + expression + " == 0 (" + expression +
                                   "=-32, 0=0) "));
}

}  // namespace
}  // namespace morvik
