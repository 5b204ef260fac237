// The forwarding log buffer: control messages and entries in any order. The
// buffer's endpoint is open in a private link directory with this process as
// the peer, so forwarded entries arrive here as records and are checked:
// exactly the entries at or above the minimum priority are taken, in
// forwarding mode each one leaves as one 4096-byte record holding its
// fields and its (possibly cut) payload, and in printing modes none does.
//
// Input: a sequence of operations, each starting with one byte `op`:
//   op bit 0 set    control message: (op >> 1) & 15 payload bytes follow
//                   (8 bytes: int32 mode, int32 minimum priority, LE)
//   op bit 0 clear  entry with log id (op >> 1) % 7: two bytes of length
//                   (LE) follow, then that many payload bytes (fewer when the
//                   input ends)
// Every input starts from forwarding mode with minimum priority 5. Printing
// modes write to /dev/null (mode 1) or to the standard streams (others):
// run with -close_fd_mask=3.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <morvik/Message.h>
#include <peer/link_peer.h>

#include "channel/channel_ids.h"
#include "fuzz_support.h"
#include "log/log_buffer_morvik.h"
#include "log/log_record.h"

namespace {

using namespace std::chrono_literals;
using morvik::fuzz::readLe;
using morvik::fuzz::require;
using nimbari::MorvikLog::LogBufferMorvik;
using nimbari::MorvikLog::LogRecord;

constexpr log_time kTime = {1700000000, 999999999};
constexpr unsigned int kUid = 10001;
constexpr int kPid = 321;
constexpr int kTid = 322;

std::vector<uint8_t> control(int32_t mode, int32_t minPriority) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(mode) >> (8 * i));
    bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(minPriority) >> (8 * i));
  }
  return bytes;
}

struct Harness {
  std::unique_ptr<LogBufferMorvik> buffer;
  morvik::peer::LinkPeer peer;
};

Harness& harness() {
  static Harness* h = [] {
    static char dir[] = "/tmp/log_buffer_fuzzer.XXXXXX";
    require(mkdtemp(dir) != nullptr, "temporary directory");
    setenv("MORVIK_LINK_DIR", dir, 1);
    setenv("LOG_FILE", "/dev/null", 1);
    auto* made = new Harness;
    made->buffer = std::make_unique<LogBufferMorvik>();
    require(made->peer.connect(LOG_ENDPOINT, 10s, dir) == 0, "connect to the log endpoint");
    // The endpoint takes the peer on its own thread: until it has, entries
    // are lost. Probe with a fatal entry until one arrives.
    const std::string probe("\x08probe\0\0", 8);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    morvik::peer::LinkRecord record;
    for (;;) {
      made->buffer->log(LOG_ID_MAIN, kTime, kUid, kPid, kTid, probe.data(), probe.size());
      if (made->peer.receive(&record, 10ms) == 0) break;
      require(std::chrono::steady_clock::now() < deadline, "the endpoint accepts the peer");
    }
    atexit([] {
      unlink((std::string(dir) + "/endpoint-8").c_str());
      rmdir(dir);
    });
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  int32_t mode = 0;
  int32_t minPriority = 5;
  h.buffer->onControlMessage(morvik::Message(LOG_CONTROL_CHANNEL, control(mode, minPriority)));

  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    if ((op & 1) != 0) {
      const size_t wanted = (op >> 1) & 15;
      const size_t length = wanted < size - at ? wanted : size - at;
      std::vector<uint8_t> bytes(data + at, data + at + length);
      at += length;
      h.buffer->onControlMessage(morvik::Message(LOG_CONTROL_CHANNEL, bytes));
      if (length == 8) {
        mode = static_cast<int32_t>(readLe(bytes.data(), 4));
        minPriority = static_cast<int32_t>(readLe(bytes.data() + 4, 4));
      }
      continue;
    }

    const auto id = static_cast<log_id>((op >> 1) % LOG_ID_MAX);
    size_t wanted = 0;
    if (at < size) wanted = data[at++];
    if (at < size) wanted |= static_cast<size_t>(data[at++]) << 8;
    const size_t length = wanted < size - at ? wanted : size - at;
    // The listener's guarantee: a NUL after the payload.
    std::string payload(reinterpret_cast<const char*>(data + at), length);
    at += length;

    const int taken = h.buffer->log(id, kTime, kUid, kPid, kTid, payload.c_str(),
                                    static_cast<unsigned short>(length));
    const bool expected = length != 0 && static_cast<uint8_t>(payload[0]) >= minPriority;
    require(taken == (expected ? static_cast<int>(length) : 0), "taken exactly when due");

    morvik::peer::LinkRecord record;
    if (!expected || mode != 0) {
      // Sending is synchronous: a forwarded entry would be queued by now.
      char probe;
      require(recv(h.peer.fd(), &probe, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN,
              "nothing forwarded");
      continue;
    }
    require(h.peer.receive(&record, 10s) == 0, "a forwarded entry arrives");
    require(record.channel == LOG_CHANNEL && record.payload.size() == LogRecord::kSize &&
                record.dmaSize == 0,
            "one log record");
    const uint8_t* r = record.payload.data();
    const size_t kept = length < LogRecord::kMaxPayload ? length : LogRecord::kMaxPayload;
    require(readLe(r, 4) == id && readLe(r + 4, 4) == kTime.tv_sec &&
                readLe(r + 8, 4) == kTime.tv_nsec && readLe(r + 12, 4) == kUid &&
                readLe(r + 16, 4) == kPid && readLe(r + 20, 4) == kTid && readLe(r + 24, 2) == kept,
            "record fields");
    require(memcmp(r + LogRecord::kHeaderSize, payload.data(), kept) == 0, "record payload");
    static const uint8_t zeros[LogRecord::kSize] = {};
    require(memcmp(r + LogRecord::kHeaderSize + kept, zeros, LogRecord::kMaxPayload - kept) == 0,
            "zero bytes after the payload");
  }
  return 0;
}
