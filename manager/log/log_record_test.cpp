/*
 * Checks LogRecord's bytes directly: the stale tail is zeroed when a short entry follows a long
 * one, every header field is stored whole and little-endian, and an oversized payload is cut so it
 * fills the record exactly.
 */
#include "log/log_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nimbari::MorvikLog {
namespace {

// True when every byte from offset to the record's end is zero.
bool zeroFrom(const LogRecord& record, size_t offset) {
  for (size_t i = offset; i < LogRecord::kSize; ++i) {
    if (record.data()[i] != 0) return false;
  }
  return true;
}

TEST(LogRecordTest, ShortEntryAfterLongOneLeavesOnlyZeroBytesBehindItsPayload) {
  LogRecord record;
  const std::string longer(3000, 'x');
  record.fill(LOG_ID_MAIN, {1, 2}, 3, 4, 5, longer.data(), longer.size());
  record.fill(LOG_ID_RADIO, {1, 2}, 3, 4, 5, "\x05T\0m", 5);
  EXPECT_EQ(record.data()[24], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) + 26, 5),
            std::string("\x05T\0m", 5));
  // 31 is the 26-byte header plus the 5 payload bytes; nothing of the earlier 3000 'x' bytes may
  // remain.
  EXPECT_TRUE(zeroFrom(record, 31));
}

TEST(LogRecordTest, EveryHeaderFieldKeepsAllItsBytesLittleEndian) {
  LogRecord record;
  // Distinct values wider than 16 bits, so that a field cut short shows.
  record.fill(LOG_ID_SECURITY, {0x89ABCDEF, 0x1BCDEF01}, 0xABCDEF12u, -0x3456789A, 0x4567890B,
              "\x05T\0m", 5);
  // -0x3456789A as an unsigned 32-bit value is 0xCBA98766, hence 66 87 A9 CB.
  const uint8_t expected[LogRecord::kHeaderSize] = {
      0x06, 0x00, 0x00, 0x00,  // log id
      0xEF, 0xCD, 0xAB, 0x89,  // seconds
      0x01, 0xEF, 0xCD, 0x1B,  // nanoseconds
      0x12, 0xEF, 0xCD, 0xAB,  // user id
      0x66, 0x87, 0xA9, 0xCB,  // process id -0x3456789A
      0x0B, 0x89, 0x67, 0x45,  // thread id
      0x05, 0x00,              // payload length
  };
  EXPECT_EQ(std::vector<uint8_t>(record.data(), record.data() + LogRecord::kHeaderSize),
            std::vector<uint8_t>(expected, expected + LogRecord::kHeaderSize));
}

TEST(LogRecordTest, PayloadBeyondTheRecordIsCut) {
  LogRecord record;
  const std::string tooLong(5000, 'y');
  record.fill(LOG_ID_MAIN, {0, 0}, 0, 0, 0, tooLong.data(), tooLong.size());
  // 5000 bytes are cut to 4070, so the payload ends on byte 4095, the record's last.
  EXPECT_EQ(record.data()[24] | record.data()[25] << 8, 4070);
  EXPECT_EQ(record.data()[LogRecord::kSize - 1], 'y');
}

}  // namespace
}  // namespace nimbari::MorvikLog
