// The framing that carries one link endpoint over a byte stream (a serial
// port of the emulator), and the blocking I/O helpers both sides use.
//
// Every frame starts with an 8-byte little-endian header: u32 type,
// u32 session. A session is one application-processor connection to the
// endpoint; the host numbers them from 1. A record frame is followed by the
// link record's 16-byte header, its payload and, in-band, the dma_size bytes
// of its transfer.
#ifndef MORVIK_SIM_VM_PORT_STREAM_H
#define MORVIK_SIM_VM_PORT_STREAM_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <morvik/Message.h>

#include "record_header.h"

namespace morvik::vm {

enum class FrameType : uint32_t {
  kHello = 1,       // guest to host: the relay runs and reaches the daemon's side
  kConnect = 2,     // host to guest: a peer connected; open a daemon connection
  kDisconnect = 3,  // either way: that session's connection is gone
  kRecord = 4,      // either way: one link record follows
};

struct FrameHeader {
  static constexpr size_t kSize = 8;
  FrameType type = FrameType::kHello;
  uint32_t session = 0;
};

// One end of the stream. Reads come from one thread; writes of whole frames
// are serialised by the object, so several threads may send frames.
// Results: 0, or a negative errno (-EPIPE when the other end closed).
class PortStream {
 public:
  explicit PortStream(int fd) : mFd(fd) {}
  PortStream(const PortStream&) = delete;
  PortStream& operator=(const PortStream&) = delete;

  int fd() const { return mFd; }

  int readFrame(FrameHeader* header);
  // The link header of a record frame; -EPROTO when it states a payload the
  // link never carries (the stream is out of step).
  int readRecordHeader(RecordHeader* header);
  int readExact(void* data, size_t size);
  // Reads and drops `size` bytes.
  int skip(uint64_t size);

  // Sends a frame without body.
  int sendFrame(FrameType type, uint32_t session);
  // Sends a record frame: the link header, the payload, then the transfer's
  // header.dmaSize bytes read from `dmaFd`.
  int sendRecord(uint32_t session, const RecordHeader& header, const void* payload, int dmaFd);
  int sendRecord(uint32_t session, const Message& message);

 private:
  int writeLocked(const void* data, size_t size);

  int mFd;
  std::mutex mWriteMutex;
};

// Blocking helpers on any descriptor, retried on EINTR and short transfers.
int readFully(int fd, void* data, size_t size);  // -EPIPE at end of file
int writeFully(int fd, const void* data, size_t size);

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_PORT_STREAM_H
