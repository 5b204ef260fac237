// The fixed-size record in which one log entry travels to the application
// processor on LOG_CHANNEL. Little-endian, packed:
//
//   offset  size  field
//        0     4  log id
//        4     4  real-time stamp, seconds
//        8     4  real-time stamp, nanoseconds
//       12     4  sender's user id
//       16     4  sender's process id (signed)
//       20     4  sender's thread id (signed)
//       24     2  payload length n, at most 4070
//       26  4070  payload: the entry's first n bytes, then zero bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/log_buffer_interface.h"

namespace nimbari::MorvikLog {

class LogRecord {
 public:
  static constexpr size_t kSize = 4096;
  static constexpr size_t kHeaderSize = 26;
  static constexpr size_t kMaxPayload = kSize - kHeaderSize;  // 4070

  // All zero.
  LogRecord();

  // Fills the record with one entry; a payload longer than kMaxPayload is
  // cut. Bytes after the payload are zero: only the part a longer earlier
  // entry left behind is cleared, so a short entry costs a short fill.
  void fill(log_id id, log_time realtime, unsigned int uid, int pid, int tid,
            const char* payload, size_t length);

  const uint8_t* data() const { return mBytes; }
  static constexpr size_t size() { return kSize; }

 private:
  uint8_t mBytes[kSize];
  size_t mPayloadLength = 0;  // bytes of payload the last fill wrote
};

}  // namespace nimbari::MorvikLog
