/*
 * Carries records between this side and one peer over a socket. send encodes a RecordHeader, adds
 * the payload and attaches at most one transfer descriptor, all in a single sendmsg under a mutex.
 * receive waits on the socket and a wake descriptor, reads one record with its descriptors, and
 * builds a Message only after isWellFormed and a size check of the transfer file both pass. The
 * receive buffer is sized for the largest legal record, so anything longer arrives flagged as
 * truncated. shutdown stops traffic without closing the descriptor.
 */
#include "peer_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "retry.h"

namespace morvik {
namespace {

// Room for more descriptors than a record may carry, so that a record with
// too many is seen (and its descriptors closed) rather than cut short.
constexpr size_t kMaxDescriptors = 8;

// Takes every descriptor the kernel installed for this record.
std::vector<UniqueFd> takeDescriptors(msghdr* msg) {
  std::vector<UniqueFd> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The data length is cmsg_len minus the header part. For example, one descriptor gives
    // CMSG_LEN(4) - CMSG_LEN(0) = 4 bytes, and 4 / sizeof(int) = 1.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }
  return fds;
}

// The transfer must be a regular file holding at least dmaSize bytes.
bool holdsTransfer(int fd, uint64_t dmaSize) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) >= dmaSize;
}

}  // namespace

// Holds the largest legal record, 16 + 65536 = 65552 bytes, so a longer record sets MSG_TRUNC
// instead of fitting.
PeerConnection::PeerConnection(UniqueFd fd)
    : mFd(std::move(fd)), mReceiveBuffer(RecordHeader::kSize + RecordHeader::kMaxPayload) {}

PeerConnection::Received PeerConnection::receive(int wakeFd, std::unique_ptr<Message>* message) {
  for (;;) {
    pollfd fds[2] = {{mFd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (retryOnEintr([&] { return poll(fds, 2, -1); }) < 0) return Received::kFailed;
    // The wake descriptor is checked before reading, so cancellation wins even when a record is
    // also waiting.
    if (fds[1].revents != 0) return Received::kCancelled;

    iovec iov = {mReceiveBuffer.data(), mReceiveBuffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they are installed.
    // MSG_DONTWAIT means a read that finds nothing gets EAGAIN and goes back to poll instead of
    // blocking.
    const ssize_t n = recvmsg(mFd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      // A peer that closes with our records unread in its socket leaves one
      // ECONNRESET ahead of the records it had sent: read on past it.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNRESET) continue;
      return Received::kFailed;
    }
    std::vector<UniqueFd> descriptors = takeDescriptors(&msg);
    // If descriptors arrived with zero bytes, the record is not a close: it reaches isWellFormed
    // and is rejected there as too short.
    if (n == 0 && descriptors.empty()) return Received::kClosed;

    const ArrivedRecord arrived = {static_cast<size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0,
                                   (msg.msg_flags & MSG_CTRUNC) != 0, descriptors.size()};
    // A record shorter than the header leaves a zeroed header, which isWellFormed never reads
    // because it rejects short records first.
    const RecordHeader header = static_cast<size_t>(n) >= RecordHeader::kSize
                                    ? RecordHeader::decode(mReceiveBuffer.data())
                                    : RecordHeader{};
    if (!isWellFormed(arrived, header)) return Received::kMalformed;
    // descriptors[0] exists here because isWellFormed demands exactly one descriptor whenever
    // dmaSize is not 0.
    if (header.dmaSize != 0 && !holdsTransfer(descriptors[0].get(), header.dmaSize)) {
      return Received::kMalformed;
    }
    const auto* payload = mReceiveBuffer.data() + RecordHeader::kSize;
    *message = std::make_unique<Message>(
        static_cast<int>(header.channel),
        std::vector<uint8_t>(payload, payload + header.payloadSize), header.dmaSize,
        descriptors.empty() ? -1 : descriptors[0].release());
    return Received::kMessage;
  }
}

int PeerConnection::send(const RecordHeader& header, const void* payload, int dmaFd) {
  uint8_t head[RecordHeader::kSize];
  header.encode(head);
  // iovec takes a non-const pointer; sendmsg only reads the payload.
  iovec iov[2] = {{head, sizeof(head)}, {const_cast<void*>(payload), header.payloadSize}};
  msghdr msg = {};
  msg.msg_iov = iov;
  // An empty payload leaves out the second iovec, so a null payload pointer is never handed to the
  // kernel.
  msg.msg_iovlen = header.payloadSize != 0 ? 2 : 1;
  // The buffer is declared outside the if so it still exists when sendmsg reads it.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  if (dmaFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &dmaFd, sizeof(int));
  }
  const size_t total = sizeof(head) + header.payloadSize;
  // The header is encoded before the lock is taken; only the sendmsg call is serialised between
  // threads.
  std::lock_guard<std::mutex> lock(mSendMutex);
  const ssize_t n = retryOnEintr([&] { return sendmsg(mFd.get(), &msg, MSG_NOSIGNAL); });
  if (n < 0) {
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return -EPIPE;
    return -errno;
  }
  // A partial send counts as failure. For example, a 10-byte payload needs n == 26.
  return static_cast<size_t>(n) == total ? 0 : -EIO;
}

// The descriptor stays open and owned by mFd; only traffic in both directions ends.
void PeerConnection::shutdown() { ::shutdown(mFd.get(), SHUT_RDWR); }

}  // namespace morvik
