/*
 * Converts RecordHeader to and from its little-endian layout at offsets 0, 4 and 8. It also checks
 * an arrived record: the record must be complete and untruncated, its payload size must be within
 * the limit and equal to the bytes after the header, and its descriptor count must agree with
 * dmaSize.
 */
#include "record_header.h"

#include "little_endian.h"

namespace morvik {

void RecordHeader::encode(uint8_t* out) const {
  putLe(out, channel, 4);
  putLe(out + 4, payloadSize, 4);
  putLe(out + 8, dmaSize, 8);
}

RecordHeader RecordHeader::decode(const uint8_t* in) {
  RecordHeader header;
  header.channel = static_cast<uint32_t>(getLe(in, 4));
  header.payloadSize = static_cast<uint32_t>(getLe(in + 4, 4));
  header.dmaSize = getLe(in + 8, 8);
  return header;
}

bool isWellFormed(const ArrivedRecord& record, const RecordHeader& header) {
  if (record.bytes < RecordHeader::kSize || record.truncated || record.controlTruncated) {
    return false;
  }
  // For example, 26 arrived bytes require payloadSize 10. The earlier kSize check keeps the
  // subtraction from wrapping.
  if (header.payloadSize > RecordHeader::kMaxPayload ||
      header.payloadSize != record.bytes - RecordHeader::kSize) {
    return false;
  }
  // A transfer needs exactly one descriptor, and a descriptor needs a transfer.
  return header.dmaSize == 0 ? record.descriptorCount == 0 : record.descriptorCount == 1;
}

}  // namespace morvik
