// The link's endpoint and channel numbers and the log endpoint's record
// layouts, as the application processor sees them. They are the wire
// contract with the daemon and must not change.
#ifndef MORVIK_HOST_PEER_LINK_WIRE_H
#define MORVIK_HOST_PEER_LINK_WIRE_H

#include <cstddef>
#include <cstdint>

namespace morvik::peer::wire {

// Endpoints.
constexpr int kPowerEndpoint = 0;
constexpr int kManagerEndpoint = 6;
constexpr int kLogEndpoint = 8;

// Channels of the manager endpoint.
constexpr uint32_t kStartService = 1;
constexpr uint32_t kStopService = 2;
constexpr uint32_t kServiceStatus = 3;
constexpr uint32_t kWatchdog = 4;
constexpr uint32_t kPushFile = 5;
constexpr uint32_t kDeleteFile = 6;

// Channels of the power endpoint.
constexpr uint32_t kSuspend = 2;
constexpr uint32_t kClock = 3;

// Channels of the log endpoint.
constexpr uint32_t kLog = 0;
constexpr uint32_t kLogControl = 1;

// A forwarded log record: 4096 bytes, little-endian, packed: u32 log id,
// u32 seconds, u32 nanoseconds, u32 uid, i32 pid, i32 tid, u16 payload
// length, then the payload (priority byte, tag, NUL, message, NUL).
constexpr size_t kLogRecordSize = 4096;
constexpr size_t kLogRecordHeaderSize = 26;
constexpr size_t kLogRecordMaxPayload = kLogRecordSize - kLogRecordHeaderSize;

// The log control record: 8 bytes, little-endian: i32 output mode (0 forward,
// 1 the daemon's log file, 2 the daemon's standard streams), i32 minimum
// priority.
constexpr size_t kLogControlSize = 8;

}  // namespace morvik::peer::wire

#endif  // MORVIK_HOST_PEER_LINK_WIRE_H
