#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <peer/unique_fd.h>

namespace morvik::peer {

// One record as it came from the co-processor. Owns the attached descriptor.
struct LinkRecord {
  uint32_t channel = 0;
  std::vector<uint8_t> payload;
  uint64_t dmaSize = 0;
  UniqueFd dmaFd;  // valid exactly when dmaSize is not 0
};

// The application-processor side of one endpoint of the link: a connected
// Unix seqpacket socket at <link dir>/endpoint-N speaking the link's records
// (16-byte little-endian header: u32 channel, u32 payload size, u64 DMA
// size; then the payload, at most 65536 bytes; a DMA transfer travels as
// one attached descriptor). Used by tests, morvikctl and benchmarks.
//
// Results are 0 or a negative errno. One thread may send while another
// receives; the object itself is not otherwise synchronised. Not copyable.
class LinkPeer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr uint32_t kMaxPayload = 65536;

  // $MORVIK_LINK_DIR, or /dev/socket/morvik when it is unset or empty.
  static std::string defaultLinkDir();
  static std::string endpointPath(const std::string& linkDir, int endpoint);

  LinkPeer() = default;
  ~LinkPeer() = default;
  LinkPeer(LinkPeer&&) = default;
  LinkPeer& operator=(LinkPeer&&) = default;
  LinkPeer(const LinkPeer&) = delete;
  LinkPeer& operator=(const LinkPeer&) = delete;

  // Connects to endpoint `endpoint` of `linkDir`, retrying while the socket
  // does not exist yet or refuses, until `timeout` has passed (-ETIMEDOUT).
  // Any earlier connection is closed first.
  int connect(int endpoint, std::chrono::milliseconds timeout,
              const std::string& linkDir = defaultLinkDir());
  int connectPath(const std::string& path, std::chrono::milliseconds timeout);
  // Takes over an already connected seqpacket socket (one side of an
  // accepted connection); any earlier connection is closed first.
  void adopt(UniqueFd fd);
  // Switches the connection to non-blocking use: send() then returns
  // -EAGAIN instead of waiting for room. 0 or a negative errno.
  int setNonBlocking();
  bool isConnected() const;
  void close();
  int fd() const;

  // Sends one record. `dmaFd` (not taken over) travels as the transfer of
  // `dmaSize` bytes; both are given or neither (-EINVAL). -EMSGSIZE for a
  // payload above kMaxPayload, -ENOTCONN when not connected, -EPIPE when the
  // co-processor side went away (no SIGPIPE).
  int send(uint32_t channel, const void* payload, size_t size, int dmaFd = -1,
           uint64_t dmaSize = 0);
  // Sends `size` bytes as one record exactly as given, with `fdCount`
  // descriptors attached: for tests of records that break the rules.
  int sendRaw(const void* bytes, size_t size, const int* fds = nullptr, size_t fdCount = 0);

  // Waits until the co-processor side has read every record sent so far
  // (nothing of ours is left queued in the connection), polling every few
  // milliseconds. Returns 0, -ETIMEDOUT at `deadline`, -ECONNRESET when the
  // other side closed the connection, or another negative errno. Tells a
  // peer that a request which gets no answer has reached the other side.
  int waitUntilTaken(Clock::time_point deadline);

  // Waits for the next record until `deadline`. Returns 0 with `*record`
  // filled, -ETIMEDOUT, -ECONNRESET when the other side closed the
  // connection, -EBADMSG for a record that breaks the rules (dropped), or
  // another negative errno.
  int receive(LinkRecord* record, Clock::time_point deadline);
  int receive(LinkRecord* record, std::chrono::milliseconds timeout);
  // The next record if one is waiting, without blocking: 0, -EAGAIN when
  // none is, or the results of receive().
  int tryReceive(LinkRecord* record);

 private:
  UniqueFd mFd;
  std::vector<uint8_t> mReceiveBuffer;  // receive()'s, reused
};

}  // namespace morvik::peer
