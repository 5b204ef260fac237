/*
 * Tests LineStamp under TZ=UTC: times are built with timegm, then the stamp text, millisecond
 * padding, year roll-over, late time-zone pickup and snprintf-like truncation are checked.
 */
#include "line_stamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

using QlogDetail::LineStamp;

class LineStampTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useUtc(); }
  // One test changes TZ, so each test restores UTC afterwards to keep later tests from seeing the
  // +05 zone.
  void TearDown() override { useUtc(); }

  static void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  static struct timeval at(int year, int month, int day, int hour, int minute, int second,
                           long usec) {
    struct tm broken = {};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    // timegm reads the fields as UTC, so under TZ=UTC the text shows them unchanged; usec is only
    // carried, since the tests hand msec to format themselves.
    return {timegm(&broken), usec};
  }

  std::string stamp(const LineStamp& s, int msec, size_t capacity = 25) {
    char out[25];
    size_t length = s.format(out, capacity, msec);
    // Holds on both the direct and the snprintf path.
    EXPECT_EQ(length, strlen(out));
    return out;
  }
};

TEST_F(LineStampTest, FormatsMonthDayTimeAndMilliseconds) {
  struct Case {
    int msec;
    const char* expected;
  } cases[] = {{4, "03-03 09:05:07.004 "}, {0, "03-03 09:05:07.000 "}, {999, "03-03 09:05:07.999 "},
               {56, "03-03 09:05:07.056 "}};
  LineStamp s;
  s.update(at(2023, 3, 3, 9, 5, 7, 4999));
  EXPECT_STREQ(s.timeText(), "03-03 09:05:07");
  EXPECT_EQ(s.timeTextLength(), 14u);
  for (const Case& c : cases) EXPECT_EQ(stamp(s, c.msec), c.expected);
}

TEST_F(LineStampTest, FollowsTheClockAcrossSecondsAndYears) {
  LineStamp s;
  s.update(at(2023, 12, 31, 23, 59, 59, 0));
  EXPECT_EQ(stamp(s, 999), "12-31 23:59:59.999 ");
  s.update(at(2024, 1, 1, 0, 0, 0, 1000));
  EXPECT_EQ(stamp(s, 1), "01-01 00:00:00.001 ");
  EXPECT_EQ(s.localTime()->tm_year, 124);
}

TEST_F(LineStampTest, FollowsAChangeOfTimeZoneFromTheNextSecond) {
  LineStamp s;
  s.update(at(2023, 3, 3, 9, 5, 7, 0));
  EXPECT_STREQ(s.timeText(), "03-03 09:05:07");
  // Nobody announces the change (no tzset): the conversion must notice it.
  setenv("TZ", "<+05>-5", 1);
  s.update(at(2023, 3, 3, 9, 5, 7, 500000));
  EXPECT_STREQ(s.timeText(), "03-03 09:05:07") << "within the second the text is kept";
  s.update(at(2023, 3, 3, 9, 5, 8, 0));
  // "<+05>-5" is five hours east of UTC, so 09:05:08 UTC reads 14:05:08.
  EXPECT_STREQ(s.timeText(), "03-03 14:05:08");
  ASSERT_NE(s.localTime(), nullptr);
  EXPECT_EQ(s.localTime()->tm_hour, 14);
}

TEST_F(LineStampTest, SmallCapacityTruncatesLikeSnprintf) {
  LineStamp s;
  s.update(at(2023, 6, 30, 23, 59, 59, 0));
  // Capacity 10 is below the 20 bytes of the direct path, so snprintf keeps nine characters;
  // capacity 20 fits exactly.
  EXPECT_EQ(stamp(s, 5, 10), "06-30 23:");
  EXPECT_EQ(stamp(s, 5, 20), "06-30 23:59:59.005 ");
}

}  // namespace
