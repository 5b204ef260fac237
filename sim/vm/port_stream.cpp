/*
 * Moves frames over one descriptor, using blocking loops that retry interrupted and short reads
 * and writes. A reader takes a frame header, then, for a record frame, the link header, the
 * payload and the transfer bytes through readExact or skip. A sender builds its header bytes first
 * and takes mWriteMutex only for the writes, so frames sent from different threads never
 * interleave. Results are 0 or a negative errno, and end of stream reads as -EPIPE.
 */
#include "sim/vm/port_stream.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "little_endian.h"

namespace morvik::vm {
namespace {

// Upper bound for the scratch buffers of skip and of transfer sending; a smaller size gets a
// buffer of just that size.
constexpr size_t kChunk = 1 << 20;

}  // namespace

int readFully(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A zero read means the other end closed before size bytes came, so it is reported as -EPIPE,
    // the same code writeFully gives for a reset.
    if (n == 0) return -EPIPE;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int writeFully(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset peer is reported as -EPIPE so callers treat it like a closed stream.
      return errno == ECONNRESET ? -EPIPE : -errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int PortStream::readFrame(FrameHeader* header) {
  uint8_t bytes[FrameHeader::kSize];
  if (const int r = readFully(mFd, bytes, sizeof(bytes)); r != 0) return r;
  // Both fields are 4 little-endian bytes; the type is cast as read, so a value outside FrameType
  // reaches the caller unchanged.
  header->type = static_cast<FrameType>(getLe(bytes, 4));
  header->session = static_cast<uint32_t>(getLe(bytes + 4, 4));
  return 0;
}

int PortStream::readRecordHeader(RecordHeader* header) {
  uint8_t bytes[RecordHeader::kSize];
  if (const int r = readFully(mFd, bytes, sizeof(bytes)); r != 0) return r;
  *header = RecordHeader::decode(bytes);
  // *header is filled even when -EPROTO is returned.
  return header->payloadSize <= RecordHeader::kMaxPayload ? 0 : -EPROTO;
}

int PortStream::readExact(void* data, size_t size) { return readFully(mFd, data, size); }

int PortStream::skip(uint64_t size) {
  // A zero size makes an empty buffer and the loop never runs; for example, 2.5 MiB is dropped in
  // reads of 1 MiB, 1 MiB and 0.5 MiB.
  std::vector<uint8_t> sink(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sink.size()));
    if (const int r = readFully(mFd, sink.data(), n); r != 0) return r;
    size -= n;
  }
  return 0;
}

int PortStream::sendFrame(FrameType type, uint32_t session) {
  uint8_t bytes[FrameHeader::kSize];
  putLe(bytes, static_cast<uint32_t>(type), 4);
  putLe(bytes + 4, session, 4);
  // The lock is taken after the header is built, so it covers only the write.
  std::lock_guard<std::mutex> lock(mWriteMutex);
  return writeLocked(bytes, sizeof(bytes));
}

int PortStream::sendRecord(uint32_t session, const Message& message) {
  RecordHeader header;
  header.channel = static_cast<uint32_t>(message.GetChannelId());
  header.payloadSize = static_cast<uint32_t>(message.GetPayloadSize());
  // Without a descriptor no transfer bytes are sent, whatever buffer size the message states.
  header.dmaSize = message.GetDmaFd() >= 0 ? message.GetDmaBufferSize() : 0;
  return sendRecord(session, header, message.GetPayload(), message.GetDmaFd());
}

int PortStream::sendRecord(uint32_t session, const RecordHeader& header, const void* payload,
                           int dmaFd) {
  const uint64_t dmaSize = header.dmaSize;
  uint8_t linkHeader[RecordHeader::kSize];
  header.encode(linkHeader);
  uint8_t frame[FrameHeader::kSize];
  putLe(frame, static_cast<uint32_t>(FrameType::kRecord), 4);
  putLe(frame + 4, session, 4);
  // Held until the last transfer byte, so a frame from another thread cannot land between the
  // parts of this one.
  std::lock_guard<std::mutex> lock(mWriteMutex);
  if (const int r = writeLocked(frame, sizeof(frame)); r != 0) return r;
  if (const int r = writeLocked(linkHeader, sizeof(linkHeader)); r != 0) return r;
  if (const int r = writeLocked(payload, header.payloadSize); r != 0) return r;
  // The transfer goes in chunks: it may be far larger than memory we want to
  // hold at once, and the frame is already committed, so a short file is
  // padded with zeros to keep the stream in step.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(dmaSize, kChunk)));
  uint64_t offset = 0;
  while (offset < dmaSize) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(dmaSize - offset, chunk.size()));
    // pread at explicit offsets leaves the descriptor's own file position untouched; a short read
    // writes only n bytes, and the next turn reads on from there.
    ssize_t n = ::pread(dmaFd, chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fill(chunk.begin(), chunk.begin() + static_cast<long>(want), 0);
      n = static_cast<ssize_t>(want);
    }
    if (const int r = writeLocked(chunk.data(), static_cast<size_t>(n)); r != 0) return r;
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Callers hold mWriteMutex; this function takes no lock itself.
int PortStream::writeLocked(const void* data, size_t size) { return writeFully(mFd, data, size); }

}  // namespace morvik::vm
