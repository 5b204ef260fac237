#pragma once

#include <cstddef>
#include <cstdint>

namespace morvik {

// The 16-byte header that starts every record on the link, little-endian:
// u32 channel, u32 payload_size, u64 dma_size. The payload follows; when
// dma_size is not 0 the record carries exactly one descriptor whose first
// dma_size bytes are the transfer.
struct RecordHeader {
  static constexpr size_t kSize = 16;
  static constexpr uint32_t kMaxPayload = 65536;

  uint32_t channel = 0;
  uint32_t payloadSize = 0;
  uint64_t dmaSize = 0;

  void encode(uint8_t* out) const;
  static RecordHeader decode(const uint8_t* in);
};

// What arrived as one record, before its descriptor was looked at.
struct ArrivedRecord {
  size_t bytes;            // bytes received, header included
  bool truncated;          // the record was longer than the receive buffer
  bool controlTruncated;   // descriptors were lost for lack of room
  size_t descriptorCount;  // descriptors that did arrive
};

// True when the record keeps the rules of the link; `header` is meaningful
// only if at least kSize bytes arrived.
bool isWellFormed(const ArrivedRecord& record, const RecordHeader& header);

}  // namespace morvik
