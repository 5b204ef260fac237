/*
 * Packs log entries into one reused 4096-byte little-endian record: putLe writes each header
 * field, and fill cuts and copies the payload and clears what the previous one left.
 */
#include "log/log_record.h"

#include <cstring>

namespace nimbari::MorvikLog {
namespace {

void putLe(uint8_t* out, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

LogRecord::LogRecord() { memset(mBytes, 0, sizeof(mBytes)); }

void LogRecord::fill(log_id id, log_time realtime, unsigned int uid, int pid, int tid,
                     const char* payload, size_t length) {
  if (length > kMaxPayload) length = kMaxPayload;
  putLe(mBytes + 0, id, 4);
  putLe(mBytes + 4, realtime.tv_sec, 4);
  putLe(mBytes + 8, realtime.tv_nsec, 4);
  putLe(mBytes + 12, uid, 4);
  putLe(mBytes + 16, static_cast<uint32_t>(pid), 4);
  putLe(mBytes + 20, static_cast<uint32_t>(tid), 4);
  putLe(mBytes + 24, static_cast<uint32_t>(length), 2);
  uint8_t* text = mBytes + kHeaderSize;
  if (length != 0) memcpy(text, payload, length);
  // Bytes beyond the old payload are already zero (from the constructor or an earlier clear), so
  // only the span from the new length to the old one needs zeroing.
  if (mPayloadLength > length) memset(text + length, 0, mPayloadLength - length);
  mPayloadLength = length;
}

}  // namespace nimbari::MorvikLog
