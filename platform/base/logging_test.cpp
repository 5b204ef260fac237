// Tests the stream logger end to end. Death tests check the exact failure line and the abort for
// CHECK, CHECK_EQ and LOG(FATAL). The other tests cover mixed-signedness comparisons, single
// evaluation of operands, level filtering, line layout and errno handling. Output is read from
// standard error through googletest's capture, and each test starts and ends with
// NIMBARI_LOG_LEVEL unset, so the default INFO minimum applies.
#define LOG_TAG "LoggingTest"
#include <nimbari-base/logging.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Unscoped, so CHECK_EQ compares it by value with int or unsigned operands and prints it as a
// number.
enum Channel { SUSPEND_CHANNEL = 2, CLOCK_CHANNEL = 3 };

struct Message {
  int id;
  int GetChannelId() const { return id; }
};

int SendThatFails() { return -32; }

// Records whether the logger asked for its text.
struct Probe {
  // Mutable because operator<< gets a const reference. If it stays false, the message's stream
  // operand was never evaluated.
  mutable bool streamed = false;
};
std::ostream& operator<<(std::ostream& os, const Probe& probe) {
  probe.streamed = true;
  return os << "probe";
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("NIMBARI_LOG_LEVEL"); }
  void TearDown() override { unsetenv("NIMBARI_LOG_LEVEL"); }
};

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, FailedEqualityCheckPrintsBothOperandsThenStreamedText) {
  const Message message{7};
  // Parentheses are escaped for the death-test regex; the operands print as 2 and 7, followed by
  // the streamed text.
  EXPECT_DEATH(CHECK_EQ(SUSPEND_CHANNEL, message.GetChannelId()) << "invalid channel id",
               " F LoggingTest: Check failed: SUSPEND_CHANNEL == message.GetChannelId\\(\\) "
               "\\(SUSPEND_CHANNEL=2, message.GetChannelId\\(\\)=7\\) invalid channel id\n");
}

TEST_F(LoggingDeathTest, FailedEqualityAgainstZeroShowsTheReturnedValue) {
  EXPECT_DEATH(CHECK_EQ(SendThatFails(), 0),
               "Check failed: SendThatFails\\(\\) == 0 \\(SendThatFails\\(\\)=-32, 0=0\\) \n");
}

TEST_F(LoggingDeathTest, FailedConditionCheckPrintsTheExpressionAndASpace) {
  // With nothing streamed, the line ends in the space that CHECK appends after the condition text.
  EXPECT_DEATH(CHECK(SendThatFails() == 0), "Check failed: SendThatFails\\(\\) == 0 \n");
  EXPECT_DEATH(CHECK(false) << "why", "Check failed: false why\n");
}

TEST_F(LoggingDeathTest, FatalIsWrittenEvenWhenTheMinimumIsFatalAndAborts) {
  // Even with the minimum at fatal, ShouldLog lets FATAL through, so the child writes the line and
  // then aborts.
  setenv("NIMBARI_LOG_LEVEL", "fatal", 1);
  EXPECT_DEATH(LOG(FATAL) << "bye", " F LoggingTest: bye\n");
}

TEST_F(LoggingTest, ComparisonsOfMixedSignednessCompareValues) {
  const unsigned int big = 4294967295u;
  // big equals 4294967295; built-in != would turn -1 into that same value and fail, but here -1
  // stays negative, so NE holds.
  CHECK_NE(big, -1);
  CHECK_LT(-1, big);
  CHECK_GT(big, -1);
  CHECK_EQ(CLOCK_CHANNEL, 3u);
  CHECK_LE(SUSPEND_CHANNEL, CLOCK_CHANNEL);
  // sizeof yields an unsigned size_t, compared here against the signed int 4.
  CHECK_GE(sizeof(int), 4);
  CHECK_EQ(std::string("a"), "a");
}

TEST_F(LoggingTest, EachOperandIsEvaluatedOnce) {
  int calls = 0;
  // If the macro expanded ++calls twice, calls would end at 2.
  CHECK_EQ(++calls, 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(LoggingTest, LineBelowTheMinimumIsNotBuiltAndOthersAre) {
  static const struct {
    const char* level;
    bool infoShown;
    bool errorShown;
  } kCases[] = {
      {nullptr, true, true},     {"verbose", true, true}, {"INFO", true, true},
      {"warning", false, true},  {"error", false, true},  {"fatal", false, false},
      {"nonsense", true, true},
  };
  // "INFO" shows that letter case is ignored, "nonsense" falls back to INFO, and at fatal neither
  // INFO nor ERROR is written.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level != nullptr ? c.level : "(unset)");
    // Takes effect at once, because the level is read from the environment on every call.
    if (c.level != nullptr) setenv("NIMBARI_LOG_LEVEL", c.level, 1);
    else unsetenv("NIMBARI_LOG_LEVEL");
    Probe info, error;
    testing::internal::CaptureStderr();
    LOG(INFO) << info;
    LOG(ERROR) << error;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.streamed, c.infoShown);
    EXPECT_EQ(error.streamed, c.errorShown);
    // Matched as a substring because the prefix holds time, pid and tid.
    EXPECT_EQ(out.find(" I LoggingTest: probe\n") != std::string::npos, c.infoShown);
    EXPECT_EQ(out.find(" E LoggingTest: probe\n") != std::string::npos, c.errorShown);
  }
}

TEST_F(LoggingTest, LineCarriesPidTidSeverityTagAndText) {
  testing::internal::CaptureStderr();
  LOG(WARNING) << "value " << 42;
  const std::string out = testing::internal::GetCapturedStderr();
  // MM-DD HH:MM:SS.mmm PID TID W TAG: text
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      out, "[0-9]+-[0-9]+ [0-9]+:[0-9]+:[0-9]+\\.[0-9]+ +[0-9]+ +[0-9]+ W LoggingTest: value 42\n"))
      << out;
}

TEST_F(LoggingTest, LoggingKeepsErrnoAndErrnoFormAppendsItsText) {
  testing::internal::CaptureStderr();
  errno = ENOENT;
  PLOG(ERROR) << "error writing " << "mem";
  // PLOG appended the text for ENOENT, yet errno still reads ENOENT afterwards.
  EXPECT_EQ(errno, ENOENT);
  LOG(INFO) << "x";
  EXPECT_EQ(errno, ENOENT);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("E LoggingTest: error writing mem: No such file or directory\n"),
            std::string::npos)
      << out;
}

}  // namespace
