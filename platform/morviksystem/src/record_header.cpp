#include "record_header.h"

namespace morvik {
namespace {

void putLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

}  // namespace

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
  if (header.payloadSize > RecordHeader::kMaxPayload ||
      header.payloadSize != record.bytes - RecordHeader::kSize) {
    return false;
  }
  // A transfer needs exactly one descriptor, and a descriptor needs a transfer.
  return header.dmaSize == 0 ? record.descriptorCount == 0 : record.descriptorCount == 1;
}

}  // namespace morvik
