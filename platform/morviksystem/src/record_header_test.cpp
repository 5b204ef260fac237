#include "record_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace morvik {
namespace {

TEST(RecordHeaderTest, EveryFieldKeepsAllItsBytesLittleEndian) {
  // Distinct values wider than 16 (and 32) bits, so that a field cut short
  // or two fields swapped show.
  RecordHeader header;
  header.channel = 0x89ABCDEF;
  header.payloadSize = 0x1BCDEF02;
  header.dmaSize = 0xF123456789ABCDE3;
  const std::vector<uint8_t> expected = {
      0xEF, 0xCD, 0xAB, 0x89,                          // channel
      0x02, 0xEF, 0xCD, 0x1B,                          // payload size
      0xE3, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1,  // transfer size
  };
  std::vector<uint8_t> encoded(RecordHeader::kSize);
  header.encode(encoded.data());
  EXPECT_EQ(encoded, expected);

  const RecordHeader decoded = RecordHeader::decode(expected.data());
  EXPECT_EQ(decoded.channel, header.channel);
  EXPECT_EQ(decoded.payloadSize, header.payloadSize);
  EXPECT_EQ(decoded.dmaSize, header.dmaSize);
}

}  // namespace
}  // namespace morvik
