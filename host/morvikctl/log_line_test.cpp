/*
 * Checks formatLogRecord against records built byte by byte. record() writes little-endian fields
 * at the offsets the formatter reads and copies the payload from byte 26. The fixture pins TZ to
 * UTC so the expected times do not depend on the machine.
 */
#include "log_line.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik::ctl {
namespace {

// Writes the low `size` bytes of `value`, least significant first.
void putLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A 4096-byte record as the daemon forwards it.
std::vector<uint8_t> record(uint32_t sec, uint32_t nsec, int32_t pid, int32_t tid,
                            const std::string& payload) {
  std::vector<uint8_t> bytes(4096, 0);
  putLe(bytes, 4, sec, 4);
  putLe(bytes, 8, nsec, 4);
  putLe(bytes, 12, 1000, 4);
  putLe(bytes, 16, static_cast<uint32_t>(pid), 4);
  putLe(bytes, 20, static_cast<uint32_t>(tid), 4);
  putLe(bytes, 24, payload.size(), 2);
  std::copy(payload.begin(), payload.end(), bytes.begin() + 26);
  return bytes;
}

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TZ is kept so that TearDown can put it back; an unset TZ leaves mSavedTz empty,
    // which TearDown turns back into unsetenv.
    const char* tz = getenv("TZ");
    if (tz) mSavedTz = tz;
    setenv("TZ", "UTC", 1);
    // tzset makes the next localtime_r call see the new TZ.
    tzset();
  }
  void TearDown() override {
    if (mSavedTz.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", mSavedTz.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string mSavedTz;
};

TEST_F(LogLineTest, RecordsBecomeLinesWithTimePriorityIdsTagAndMessage) {
  using namespace std::string_literals;
  const struct {
    std::vector<uint8_t> bytes;
    const char* line;
  } cases[] = {
      {record(12, 5, 100, 101, "\x06T\0m\0"s),
       "1970-01-01 00:00:12.000000005 ERROR pid 100 tid 101 T: m"},
      {record(1700000000, 123456789, 812, 813, "\x04merlin_server\0started\0"s),
       "2023-11-14 22:13:20.123456789 INFO pid 812 tid 813 merlin_server: started"},
      // No terminating NUL, trailing newline, a priority without a name.
      {record(0, 0, 1, 1, "\x0btag\0two words\n"s),
       "1970-01-01 00:00:00.000000000 11 pid 1 tid 1 tag: two words"},
      // Only the priority byte: empty tag and message.
      {record(0, 0, -1, -1, "\x05"s), "1970-01-01 00:00:00.000000000 WARN pid -1 tid -1 : "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogRecord(c.bytes.data(), c.bytes.size()).value_or("<none>"), c.line);
  }
}

TEST_F(LogLineTest, BytesAfterThePayloadLengthAreNotRead) {
  auto bytes = record(0, 0, 1, 1, std::string("\x04" "ab\0cd\0", 7));
  // With length 3 the payload is the priority byte and "ab". The tag ends at the length without a
  // NUL and the message is empty, though "cd" lies in the buffer.
  putLe(bytes, 24, 3, 2);  // the payload ends inside the tag
  EXPECT_EQ(formatLogRecord(bytes.data(), bytes.size()).value_or("<none>"),
            "1970-01-01 00:00:00.000000000 INFO pid 1 tid 1 ab: ");
}

TEST_F(LogLineTest, RecordsOfAnotherSizeOrWithABadLengthAreRefused) {
  auto bytes = record(0, 0, 1, 1, "\x04t");
  EXPECT_FALSE(formatLogRecord(bytes.data(), 4095));
  putLe(bytes, 24, 0, 2);
  EXPECT_FALSE(formatLogRecord(bytes.data(), bytes.size()));
  // 4071 is one more than the 4070 bytes left after the 26-byte header, so it is refused while
  // 4070 below is accepted.
  putLe(bytes, 24, 4071, 2);
  EXPECT_FALSE(formatLogRecord(bytes.data(), bytes.size()));
  putLe(bytes, 24, 4070, 2);
  EXPECT_TRUE(formatLogRecord(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace morvik::ctl
