// The link's receive path: each input becomes one seqpacket record, with
// descriptors attached as the input asks, written into a connected socket
// pair whose other end the real PeerConnection reads. A record must come out
// as a message exactly when it keeps the rules of the link, unchanged, and
// its transfer must load; nothing may be left queued, and every descriptor
// of a dropped record must be closed.
//
// Input: byte 0 flags, bytes 1-2 the attached file's size (little-endian),
// then the record (16-byte header, payload).
//   flags bits 0-1  descriptor: 0 none, 1 memfd sealed against shrinking,
//                   2 memfd without seals, 3 a pipe (not a regular file)
//   flags bit 2     attach a second descriptor (an unsealed memfd) as well
//   flags bit 3     pad the record with zero bytes up to 16 + the header's
//                   payload size (at most kMaxPadded bytes), so that large
//                   and over-long payloads need no large input
//   flags bit 4     attach kCrowd more unsealed memfds: more descriptors
//                   than the receiver has room for
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <morvik/Comm.h>
#include <morvik/HardwareBuffer.h>
#include <morvik/Message.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "peer_connection.h"
#include "record_header.h"

namespace {

using morvik::PeerConnection;
using morvik::RecordHeader;
using morvik::UniqueFd;
using morvik::fuzz::FileId;
using morvik::fuzz::require;
using morvik::fuzz::transferPattern;

constexpr size_t kPrefix = 3;
constexpr size_t kCrowd = 9;
constexpr size_t kMostDescriptors = 2 + kCrowd;
constexpr size_t kMaxPadded = RecordHeader::kSize + RecordHeader::kMaxPayload + 64;

struct Link {
  UniqueFd sender;
  std::unique_ptr<PeerConnection> receiver;
  int receiverFd;                      // owned by `receiver`; looked at only to see it drained
  UniqueFd wake;                       // never signalled: receive returns for the record only
  std::unique_ptr<morvik::Comm> comm;  // for ReceiveDma; never opened
  int freeDescriptor;                  // lowest free descriptor once set up
};

Link& link() {
  static Link* instance = [] {
    int fds[2];
    require(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    // Room for the largest padded record.
    const int size = 4 * kMaxPadded;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    auto* l = new Link;
    l->sender = UniqueFd(fds[0]);
    l->receiverFd = fds[1];
    l->receiver = std::make_unique<PeerConnection>(UniqueFd(fds[1]));
    l->wake = UniqueFd(eventfd(0, EFD_CLOEXEC));
    l->comm = morvik::Comm::Create(morvik::Comm::Type::LINK);
    l->freeDescriptor = morvik::fuzz::lowestFreeDescriptor();
    return l;
  }();
  return *instance;
}

// A memfd of `size` bytes of the pattern; sealed against shrinking or not.
UniqueFd makeFile(size_t size, bool sealed) {
  UniqueFd fd(memfd_create("fuzz-transfer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  require(fd.valid(), "memfd_create");
  require(write(fd.get(), transferPattern().data(), size) == static_cast<ssize_t>(size),
          "memfd write");
  if (sealed) require(fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0, "seal");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  Link& l = link();
  const uint8_t flags = data[0];
  const size_t fileSize = data[1] | static_cast<size_t>(data[2]) << 8;
  std::vector<uint8_t> record(data + kPrefix, data + size);

  const RecordHeader header =
      record.size() >= RecordHeader::kSize ? RecordHeader::decode(record.data()) : RecordHeader{};
  if ((flags & 8) != 0 && record.size() >= RecordHeader::kSize) {
    const size_t wanted = RecordHeader::kSize + uint64_t{header.payloadSize};
    if (wanted > record.size()) record.resize(wanted < kMaxPadded ? wanted : kMaxPadded, 0);
  }

  // The descriptors travel with the record; ours are closed once it is sent.
  std::vector<UniqueFd> attached;
  const int kind = flags & 3;
  bool firstIsFile = false;
  if (kind == 1 || kind == 2) {
    attached.push_back(makeFile(fileSize, kind == 1));
    firstIsFile = true;
  } else if (kind == 3) {
    int pipeFds[2];
    require(pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
    attached.emplace_back(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
  }
  if ((flags & 4) != 0) {
    firstIsFile = attached.empty();
    attached.push_back(makeFile(fileSize, false));
  }
  if ((flags & 16) != 0) {
    firstIsFile = firstIsFile || attached.empty();
    for (size_t i = 0; i < kCrowd; ++i) attached.push_back(makeFile(fileSize, false));
  }

  iovec iov = {record.data(), record.size()};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMostDescriptors * sizeof(int))] = {};
  if (!attached.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(attached.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(attached.size() * sizeof(int));
    for (size_t i = 0; i < attached.size(); ++i) {
      const int fd = attached[i].get();
      memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof(int));
    }
  }
  const ssize_t sent = sendmsg(l.sender.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  const size_t descriptorCount = attached.size();
  std::vector<FileId> sentFiles;
  for (const UniqueFd& fd : attached) sentFiles.push_back(morvik::fuzz::fileIdOf(fd.get()));
  attached.clear();
  require(sent == static_cast<ssize_t>(record.size()), "the record was sent whole");

  std::unique_ptr<morvik::Message> message;
  const PeerConnection::Received result = l.receiver->receive(l.wake.get(), &message);

  // The rules of the link, restated from the record as it was sent.
  const bool fits = record.size() >= RecordHeader::kSize &&
                    record.size() <= RecordHeader::kSize + RecordHeader::kMaxPayload &&
                    header.payloadSize == record.size() - RecordHeader::kSize;
  const bool transferOk = header.dmaSize == 0
                              ? descriptorCount == 0
                              : descriptorCount == 1 && firstIsFile && fileSize >= header.dmaSize;
  if (record.empty() && descriptorCount == 0) {
    require(result == PeerConnection::Received::kClosed, "an empty record reads as the end");
  } else if (fits && transferOk) {
    require(result == PeerConnection::Received::kMessage, "a well-formed record is delivered");
    require(message->GetChannelId() == static_cast<int>(header.channel), "channel kept");
    require(message->GetPayloadSize() == header.payloadSize, "payload size kept");
    require(
        memcmp(message->GetPayload(), record.data() + RecordHeader::kSize, header.payloadSize) == 0,
        "payload kept");
    require(message->GetDmaBufferSize() == header.dmaSize, "transfer size kept");
    if (header.dmaSize != 0) {
      auto buffer = morvik::HardwareBuffer::Allocate(header.dmaSize, 0);
      require(buffer != nullptr, "buffer for the transfer");
      require(l.comm->ReceiveDma(*message, buffer.get()) == 0, "the transfer loads");
      require(memcmp(buffer->GetData(), transferPattern().data(), header.dmaSize) == 0,
              "the transfer arrives unchanged");
    }
  } else {
    require(result == PeerConnection::Received::kMalformed, "a broken record is dropped");
  }
  message.reset();

  // Exactly one record was consumed, and no descriptor was kept.
  char probe;
  require(recv(l.receiverFd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN,
          "the record was consumed");
  require(!morvik::fuzz::anyOpenFrom(l.freeDescriptor, sentFiles), "no descriptor leaked");
  return 0;
}
