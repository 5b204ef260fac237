#include "log/log_record.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbari::MorvikLog {
namespace {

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
  EXPECT_TRUE(zeroFrom(record, 31));
}

TEST(LogRecordTest, PayloadBeyondTheRecordIsCut) {
  LogRecord record;
  const std::string tooLong(5000, 'y');
  record.fill(LOG_ID_MAIN, {0, 0}, 0, 0, 0, tooLong.data(), tooLong.size());
  EXPECT_EQ(record.data()[24] | record.data()[25] << 8, 4070);
  EXPECT_EQ(record.data()[LogRecord::kSize - 1], 'y');
}

}  // namespace
}  // namespace nimbari::MorvikLog
