// Test helpers for the application-processor side of the log endpoint:
// control messages, and the fields of the records that arrive.
#pragma once

#include <peer/link_peer.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_ids.h"
#include "log/log_buffer_morvik.h"
#include "log/testing/log_datagram.h"
#include "log/log_record.h"

namespace morvik::testing {

// The 8-byte control message: int32 output mode, int32 minimum priority.
inline std::vector<uint8_t> logControl(int32_t mode, int32_t minPriority) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(mode) >> (8 * i));
    bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(minPriority) >> (8 * i));
  }
  return bytes;
}

// The little-endian number of `count` bytes at `offset`.
inline uint32_t readLe(const std::vector<uint8_t>& bytes, size_t offset, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

// The entry a record carries, as long as its length field says.
inline std::string recordPayload(const peer::LinkRecord& record) {
  if (record.payload.size() != nimbari::MorvikLog::LogRecord::kSize) return "";
  return std::string(reinterpret_cast<const char*>(record.payload.data()) +
                         nimbari::MorvikLog::LogRecord::kHeaderSize,
                     readLe(record.payload, 24, 2));
}

// Connects `peer` to the log endpoint of `buffer` (in `linkDir`) and returns
// true once the endpoint has accepted it: after a control message that lets
// every priority pass (mode 0, minimum 0) has been applied, which the
// buffer shows by taking a priority-0 entry, whose record is then read.
inline bool connectForwarding(nimbari::MorvikLog::LogBufferMorvik* buffer, peer::LinkPeer* peer,
                              const std::string& linkDir) {
  using namespace std::chrono_literals;
  if (peer->connect(LOG_ENDPOINT, 10s, linkDir) != 0) return false;
  const std::vector<uint8_t> passAll = logControl(0, 0);
  if (peer->send(LOG_CONTROL_CHANNEL, passAll.data(), passAll.size()) != 0) return false;
  const std::string probe = logPayload(0, "probe", "");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (buffer->log(LOG_ID_MAIN, {0, 0}, 0, 1, 1, probe.c_str(),
                     static_cast<unsigned short>(probe.size())) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  peer::LinkRecord record;
  return peer->receive(&record, 10s) == 0;
}

}  // namespace morvik::testing
