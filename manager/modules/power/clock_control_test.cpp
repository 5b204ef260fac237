// Runs against the kernel files of the simulated device, where they are
// regular files: start it through the device runner (sim/morvik-sim run --).
// The order of the writes is witnessed with inotify: every write of the clock
// control is one open-write-close, which queues one close-after-write event,
// and one inotify queue keeps the events of all its watches in order.
#include "modules/power/clock_control.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/testing/log_capture.h"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The directories and kernel files that MorvikClockControl writes; kAllFiles lists all six, so
// SetUp and TearDown can check and restore each one.
const std::string kFreqDir = "/sys/kernel/kvo_freq_cool";
const std::string kPcieDir = "/sys/devices/platform/200000.pcie";
const std::string kCpuFreq = kFreqDir + "/cpu_freq";
const std::string kIpuFreq = kFreqDir + "/ipu_freq";
const std::string kLpddrFreq = kFreqDir + "/lpddr_freq";
const std::string kIpuGating = kFreqDir + "/ipu_clock_gating";
const std::string kSys200 = kFreqDir + "/sys200";
const std::string kPowerMode = kPcieDir + "/power_mode";
const std::string kAllFiles[] = {kCpuFreq, kIpuFreq, kLpddrFreq, kIpuGating, kSys200, kPowerMode};

constexpr char kTag[] = "MorvikClockControl";
// Put into every file before a test: it is not 32 bytes of value and zeros, so a file that still
// holds it was never written.
const std::string kSentinel = "untouched";

// One write: the file and the value it received.
using Write = std::pair<std::string, std::string>;

// The 32 bytes a value is written as: decimal text, then zero bytes.
std::string valueBytes(const std::string& text) {
  // Matches the clock control's single 32-byte write: e.g. "425" becomes those three characters
  // followed by 29 zero bytes.
  std::string bytes(32, '\0');
  bytes.replace(0, text.size(), text);
  return bytes;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode, so the zero bytes after the value are kept for the
  // 32-byte comparison.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool isRegularFile(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so only a plain regular file passes, and a directory left by
  // replaceWithDirectory does not.
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

class ClockControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& file : kAllFiles) {
      ASSERT_TRUE(isRegularFile(file))
          << file << " is not a regular file: run this test inside the simulated device";
      // The files are reset before the inotify queue exists, so the resets' own close-after-write
      // events are never queued and takeWrites sees only the code under test.
      resetFile(file);
    }
    // Non-blocking, so the read loop in takeWrites ends with EAGAIN once the queue is empty
    // instead of waiting for more events.
    mInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(mInotify, 0);
    for (const std::string& dir : {kFreqDir, kPcieDir}) {
      // Directories are watched rather than files, so each event names the file, and the watch
      // survives a file being unlinked and recreated; mWatchedDirs maps the watch number back to
      // its directory.
      const int watch = inotify_add_watch(mInotify, dir.c_str(), IN_CLOSE_WRITE);
      ASSERT_GE(watch, 0) << dir;
      mWatchedDirs[watch] = dir;
    }
  }

  void TearDown() override {
    if (mInotify >= 0) close(mInotify);
    // Undo replaceWithDirectory, so every test starts from regular files.
    for (const std::string& file : kAllFiles) {
      // A file that is now a directory is the empty one made by replaceWithDirectory, so rmdir
      // removes it before the sentinel file is recreated.
      if (!isRegularFile(file)) {
        rmdir(file.c_str());
        resetFile(file);
      }
    }
  }

  static void resetFile(const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kSentinel;
  }

  // Makes a kernel file unwritable even for root.
  static void replaceWithDirectory(const std::string& path) {
    // With a directory at the path, opening it for writing fails with EISDIR, which the tests
    // below expect as -21 in the file utility's log and as 21 from setFrequency.
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  }

  // The files written since the last call, in order, each with the value it
  // holds now; every one must hold exactly 32 bytes of value and zeros.
  std::vector<Write> takeWrites() {
    std::vector<Write> writes;
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(mInotify, buffer, sizeof(buffer))) > 0) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string file = mWatchedDirs[event->wd] + "/" + event->name;
        // The value is read when this runs, not when it was written, so a file written twice is
        // reported twice, both times with its latest content.
        const std::string bytes = contentOf(file);
        // The value is the text up to the first zero byte; comparing the whole content with its
        // 32-byte form also catches a write of the wrong size.
        const std::string text = bytes.substr(0, bytes.find('\0'));
        EXPECT_EQ(bytes, valueBytes(text)) << file;
        writes.emplace_back(file, text);
        // Events vary in length: each header is followed by `len` bytes of NUL-padded name, so the
        // cursor moves past both.
        at += sizeof(inotify_event) + event->len;
      }
    }
    // read returns -1 to end the loop; EAGAIN shows the queue was simply empty rather than the
    // read failing.
    EXPECT_EQ(errno, EAGAIN);
    return writes;
  }

  int mInotify = -1;
  std::map<int, std::string> mWatchedDirs;
};

// The writes a full (non-bypass) mode makes, in order.
std::vector<Write> modeWrites(const char* lpddrIndex, const char* cpu, const char* ipu) {
  // Same order as setMode's non-bypass branch: IPU gating off, PCIe power mode 1, then the LPDDR,
  // CPU and IPU frequencies; the LPDDR file gets a table index, e.g. "2" for 1600.
  return {{kIpuGating, "0"}, {kPowerMode, "1"}, {kLpddrFreq, lpddrIndex},
          {kCpuFreq, cpu},   {kIpuFreq, ipu}};
}

std::vector<std::string> modeLines(const std::string& modeText) {
  // A successful mode logs only these three lines under the tag, since setFrequency logs nothing
  // when its write succeeds.
  return {"I setMode: " + modeText, "I setIpuClockGating: 0", "I setAxiClockGating: 0"};
}

struct ModeStep {
  int mode;
  int result;
  std::vector<Write> writes;
  std::vector<std::string> lines;
};

// One object through a sequence of requests: each mode's writes and their
// order, repeats skipped, invalid modes refused without losing the current one.
TEST_F(ClockControlTest, ModesWriteTheirFilesInOrderAndRepeatsAreSkipped) {
  // Each step's expected result, writes and lines depend on the mode last recorded: the invalid 6
  // returns -22 and keeps MEDIUM_HIGH, so the next MEDIUM_HIGH is still a repeat, while UNKNOWN
  // logs one line, writes nothing and makes the LOWER that follows apply in full.
  const ModeStep steps[] = {
      {MorvikClockControl::UNKNOWN, 0, {}, {}},  // a new object is already UNKNOWN
      {MorvikClockControl::LOWER, 0, modeWrites("2", "200", "200"),
       modeLines("Lower Mode (1600/200/200)")},
      {MorvikClockControl::FUNCTIONAL, 0, modeWrites("3", "950", "425"),
       modeLines("Functional Mode (2400/950/425)")},
      {MorvikClockControl::MEDIUM_HIGH, 0, modeWrites("2", "800", "400"),
       modeLines("MediumHigh Mode (1600/800/400)")},
      {MorvikClockControl::MEDIUM_HIGH, 0, {}, {}},
      {6, -22, {}, {"E setMode: Invalid operating mode 6"}},
      {MorvikClockControl::MEDIUM_HIGH, 0, {}, {}},
      {MorvikClockControl::MEDIUM_LOW, 0, modeWrites("2", "400", "200"),
       modeLines("MediumLow Mode (1600/400/200)")},
      {MorvikClockControl::BYPASS, 0,
       {{kIpuGating, "1"}, {kPowerMode, "1"}, {kSys200, "1"}, {kLpddrFreq, "2"}},
       {"I setMode: Bypass Mode (1600/200/100)", "I setIpuClockGating: 1",
        "I setAxiClockGating: 0"}},
      {MorvikClockControl::BYPASS, 0, {}, {}},
      // Leaving bypass does not touch the sys200 switch.
      {MorvikClockControl::LOWER, 0, modeWrites("2", "200", "200"),
       modeLines("Lower Mode (1600/200/200)")},
      {MorvikClockControl::UNKNOWN, 0, {}, {"I setMode: Set to unknown mode"}},
      {-1, -22, {}, {"E setMode: Invalid operating mode -1"}},
      // After UNKNOWN the former mode is applied in full again.
      {MorvikClockControl::LOWER, 0, modeWrites("2", "200", "200"),
       modeLines("Lower Mode (1600/200/200)")},
  };
  // One object serves every step, because which requests count as repeats depends on the mode each
  // earlier step recorded.
  MorvikClockControl clock;
  int index = 0;
  for (const ModeStep& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++) + ", mode " + std::to_string(step.mode));
    testing::LogCapture capture;
    // The enum's fixed int32_t base lets 6 and -1 be cast in and reach setMode's range check.
    EXPECT_EQ(clock.setMode(static_cast<MorvikClockControl::ClockMode>(step.mode)), step.result);
    EXPECT_THAT(takeWrites(), ElementsAreArray(step.writes));
    EXPECT_THAT(capture.lines(kTag), ElementsAreArray(step.lines));
  }
}

TEST_F(ClockControlTest, BypassWithFailingSys200LeavesMemoryUntouchedAndIsRecorded) {
  // sys200 now refuses writes, so the bypass branch skips the LPDDR write that depends on it.
  replaceWithDirectory(kSys200);
  MorvikClockControl clock;
  testing::LogCapture capture;
  EXPECT_EQ(clock.setMode(MorvikClockControl::BYPASS), 0);
  EXPECT_THAT(takeWrites(), ElementsAre(Write{kIpuGating, "1"}, Write{kPowerMode, "1"}));
  // takeWrites reports only files that were written, so the unwritten LPDDR file is checked
  // directly for the sentinel.
  EXPECT_EQ(contentOf(kLpddrFreq), kSentinel);
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("I setMode: Bypass Mode (1600/200/100)", "I setIpuClockGating: 1",
                          "I setAxiClockGating: 0"));
  // The failure shows only under the file utility's tag; the clock control logs nothing for it,
  // and setMode still returns 0.
  EXPECT_THAT(capture.lines("MorvikFileUtil"),
              ElementsAre("E writeBufferToFile: Cannot create regular file " + kSys200 +
                          ": -21"));

  // Recorded as the current mode: asking again is a repeat.
  testing::LogCapture again;
  // BYPASS was recorded despite the failed write, so this call writes and logs nothing.
  EXPECT_EQ(clock.setMode(MorvikClockControl::BYPASS), 0);
  EXPECT_THAT(takeWrites(), IsEmpty());
  EXPECT_THAT(again.lines(kTag), IsEmpty());
}

TEST_F(ClockControlTest, FailingFrequencyWriteIsLoggedAndTheRestOfTheModeStillApplies) {
  replaceWithDirectory(kCpuFreq);
  MorvikClockControl clock;
  testing::LogCapture capture;
  EXPECT_EQ(clock.setMode(MorvikClockControl::LOWER), 0);
  // The CPU entry is missing because its write failed; the IPU write after it is still made.
  EXPECT_THAT(takeWrites(), ElementsAre(Write{kIpuGating, "0"}, Write{kPowerMode, "1"},
                                        Write{kLpddrFreq, "2"}, Write{kIpuFreq, "200"}));
  // setFrequency's error line prints the subsystem as its number, 0 for CPU, and the write's
  // result, 21.
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("I setMode: Lower Mode (1600/200/200)", "I setIpuClockGating: 0",
                          "I setAxiClockGating: 0",
                          "E setFrequency: failed to set 0 to 200 returned 21"));
  // 500 rounds up to 600, which passes the table check, so the failure comes from the write
  // itself.
  EXPECT_EQ(clock.setFrequency(MorvikClockControl::CPU, 500), EISDIR);
}

// One setFrequency call: the subsystem and requested frequency, the expected return, and the file
// and text written, if any.
struct FrequencyCase {
  int subsystem;
  int request;
  int result;
  const char* file;     // null: nothing is written
  const char* written;  // the value the file receives
};

TEST_F(ClockControlTest, FrequencyRoundsUpWithinTheTableAndRefusesAboveIt) {
  const std::string cpu = kCpuFreq, ipu = kIpuFreq, lpddr = kLpddrFreq;
  // Every entry of each table and the value one above it: a request between
  // two entries takes the next one up (LPDDR takes exact values only).
  const FrequencyCase cases[] = {
      {MorvikClockControl::CPU, INT_MIN, 0, cpu.c_str(), "200"},
      {MorvikClockControl::CPU, 0, 0, cpu.c_str(), "200"},
      {MorvikClockControl::CPU, 200, 0, cpu.c_str(), "200"},
      {MorvikClockControl::CPU, 201, 0, cpu.c_str(), "400"},
      {MorvikClockControl::CPU, 400, 0, cpu.c_str(), "400"},
      {MorvikClockControl::CPU, 401, 0, cpu.c_str(), "600"},
      {MorvikClockControl::CPU, 500, 0, cpu.c_str(), "600"},
      {MorvikClockControl::CPU, 600, 0, cpu.c_str(), "600"},
      {MorvikClockControl::CPU, 601, 0, cpu.c_str(), "800"},
      {MorvikClockControl::CPU, 800, 0, cpu.c_str(), "800"},
      {MorvikClockControl::CPU, 801, 0, cpu.c_str(), "950"},
      {MorvikClockControl::CPU, 950, 0, cpu.c_str(), "950"},
      {MorvikClockControl::CPU, 951, -22, nullptr, nullptr},
      {MorvikClockControl::CPU, INT_MAX, -22, nullptr, nullptr},
      {MorvikClockControl::IPU, 0, 0, ipu.c_str(), "100"},
      {MorvikClockControl::IPU, 100, 0, ipu.c_str(), "100"},
      {MorvikClockControl::IPU, 101, 0, ipu.c_str(), "200"},
      {MorvikClockControl::IPU, 200, 0, ipu.c_str(), "200"},
      {MorvikClockControl::IPU, 201, 0, ipu.c_str(), "300"},
      {MorvikClockControl::IPU, 300, 0, ipu.c_str(), "300"},
      {MorvikClockControl::IPU, 301, 0, ipu.c_str(), "400"},
      {MorvikClockControl::IPU, 400, 0, ipu.c_str(), "400"},
      {MorvikClockControl::IPU, 401, 0, ipu.c_str(), "425"},
      {MorvikClockControl::IPU, 425, 0, ipu.c_str(), "425"},
      {MorvikClockControl::IPU, 426, -22, nullptr, nullptr},
      {MorvikClockControl::LPDDR, 0, -22, nullptr, nullptr},
      {MorvikClockControl::LPDDR, 33, 0, lpddr.c_str(), "0"},
      {MorvikClockControl::LPDDR, 34, -22, nullptr, nullptr},
      {MorvikClockControl::LPDDR, 400, 0, lpddr.c_str(), "1"},
      {MorvikClockControl::LPDDR, 401, -22, nullptr, nullptr},
      {MorvikClockControl::LPDDR, 1000, -22, nullptr, nullptr},
      {MorvikClockControl::LPDDR, 1600, 0, lpddr.c_str(), "2"},
      {MorvikClockControl::LPDDR, 1601, -22, nullptr, nullptr},
      {MorvikClockControl::LPDDR, 2400, 0, lpddr.c_str(), "3"},
      {MorvikClockControl::LPDDR, 2401, -22, nullptr, nullptr},
  };
  MorvikClockControl clock;
  for (const FrequencyCase& c : cases) {
    SCOPED_TRACE("subsystem " + std::to_string(c.subsystem) + ", " + std::to_string(c.request));
    testing::LogCapture capture;
    EXPECT_EQ(clock.setFrequency(static_cast<MorvikClockControl::Subsystem>(c.subsystem),
                                 c.request),
              c.result);
    // A successful write logs nothing under the tag; a refused request writes nothing and logs one
    // error line with the subsystem number, the request and -22, e.g. "failed to set 2 to 34
    // returned -22".
    if (c.file != nullptr) {
      EXPECT_THAT(takeWrites(), ElementsAre(Write{c.file, c.written}));
      EXPECT_THAT(capture.lines(kTag), IsEmpty());
    } else {
      EXPECT_THAT(takeWrites(), IsEmpty());
      EXPECT_THAT(capture.lines(kTag),
                  ElementsAre("E setFrequency: failed to set " + std::to_string(c.subsystem) +
                              " to " + std::to_string(c.request) + " returned -22"));
    }
  }
}

TEST_F(ClockControlTest, UnknownSubsystemIsRefusedWithOneLine) {
  MorvikClockControl clock;
  // 3 and -1 lie outside Subsystem; the default branch returns before the common failure line, so
  // only the "Invalid subsystem" line appears.
  for (int subsystem : {3, -1}) {
    testing::LogCapture capture;
    EXPECT_EQ(clock.setFrequency(static_cast<MorvikClockControl::Subsystem>(subsystem), 200),
              -22);
    EXPECT_THAT(takeWrites(), IsEmpty());
    EXPECT_THAT(capture.lines(kTag),
                ElementsAre("E setFrequency: Invalid subsystem " + std::to_string(subsystem)));
  }
}

TEST_F(ClockControlTest, GatingSwitchesWriteTheirValues) {
  struct GatingCase {
    // A plain function pointer works here because both gating operations are static.
    int (*operation)(bool);
    bool enable;
    std::string file;
    const char* value;
    std::string line;
  };
  // The power-mode file receives 5 or 1, while the log line shows the enable flag as 1 or 0.
  const GatingCase cases[] = {
      {MorvikClockControl::setIpuClockGating, true, kIpuGating, "1", "I setIpuClockGating: 1"},
      {MorvikClockControl::setIpuClockGating, false, kIpuGating, "0", "I setIpuClockGating: 0"},
      {MorvikClockControl::setAxiClockGating, true, kPowerMode, "5", "I setAxiClockGating: 1"},
      {MorvikClockControl::setAxiClockGating, false, kPowerMode, "1", "I setAxiClockGating: 0"},
  };
  for (const GatingCase& c : cases) {
    SCOPED_TRACE(c.line);
    testing::LogCapture capture;
    EXPECT_EQ(c.operation(c.enable), 0);
    EXPECT_THAT(takeWrites(), ElementsAre(Write{c.file, c.value}));
    EXPECT_THAT(capture.lines(kTag), ElementsAre(c.line));
  }
}

// Two threads asking for different modes at once: the lock keeps each mode's
// five writes together, and the files end up holding one mode, not a mix.
TEST_F(ClockControlTest, ConcurrentModesNeverInterleaveTheirWrites) {
  MorvikClockControl clock;
  testing::LogCapture capture;
  // Each thread's mode differs from the one the other records, so both calls apply in full
  // whichever runs first: ten writes and six lines.
  std::thread lower([&] { EXPECT_EQ(clock.setMode(MorvikClockControl::LOWER), 0); });
  std::thread functional([&] { EXPECT_EQ(clock.setMode(MorvikClockControl::FUNCTIONAL), 0); });
  lower.join();
  functional.join();

  const std::vector<Write> writes = takeWrites();
  ASSERT_EQ(writes.size(), 10u);
  const std::vector<std::string> order = {kIpuGating, kPowerMode, kLpddrFreq, kCpuFreq, kIpuFreq};
  // The lock keeps each mode's five writes together, so the file names follow the same order in
  // both halves.
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].first, order[i % 5]) << i;

  const std::vector<std::string> lines = capture.lines(kTag);
  ASSERT_EQ(lines.size(), 6u);
  // lines[3] is the second setMode line, so it names the mode applied last; since takeWrites reads
  // the files afterwards, the last five writes must hold that mode's values.
  const bool lowerLast = lines[3] == "I setMode: Lower Mode (1600/200/200)";
  const std::vector<Write> last =
      lowerLast ? modeWrites("2", "200", "200") : modeWrites("3", "950", "425");
  EXPECT_THAT(std::vector<Write>(writes.begin() + 5, writes.end()), ElementsAreArray(last));
  // The gating lines carry the same values in both modes, so only their positions are checked.
  EXPECT_EQ(lines[1], "I setIpuClockGating: 0");
  EXPECT_EQ(lines[2], "I setAxiClockGating: 0");
  EXPECT_EQ(lines[4], "I setIpuClockGating: 0");
  EXPECT_EQ(lines[5], "I setAxiClockGating: 0");
}

}  // namespace
}  // namespace morvik
