/*
 * Speaks the link's record format over a Unix seqpacket socket. send() packs the 16-byte header
 * and the payload into one sendmsg, with any DMA descriptor attached as SCM_RIGHTS. tryReceive()
 * reads one datagram into a reused buffer, takes every attached descriptor into an owning handle,
 * and checks the header against what arrived before filling the record. receive() alternates
 * tryReceive() and poll() until the deadline, and waitUntilTaken() polls the socket's unread
 * output count. connectPath() retries a non-blocking connect, then returns the socket to blocking
 * mode.
 */
#include <peer/link_peer.h>

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace morvik::peer {
namespace {

constexpr size_t kHeaderSize = 16;
// Room for more descriptors than a record may carry, so that extra ones are
// received and closed instead of lost silently.
constexpr size_t kMaxDescriptors = 8;
// Pause between connection attempts while the endpoint is not there yet.
constexpr std::chrono::milliseconds kConnectRetry(10);
// Pause between looks at the output queue while waiting for it to drain.
constexpr int kTakenPollMs = 2;

// Writes the low `bytes` bytes of `value`, least significant first; e.g. value 0x0102 with 4 bytes
// gives 02 01 00 00.
void putLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

// Milliseconds left for poll(): e.g. 30.4 ms left truncates to 30 and becomes 31, and a deadline
// passed by at least 1 ms gives 0. Waits are capped at 60 s, so callers loop for longer deadlines.
int millisUntil(LinkPeer::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - LinkPeer::Clock::now());
  // Round up so that a wait never ends just before the deadline.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
}

// Sends one datagram from `iov`, attaching all `fdCount` descriptors as a single SCM_RIGHTS
// message when any are given. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
int sendMessage(int fd, iovec* iov, size_t iovCount, const int* fds, size_t fdCount) {
  msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = iovCount;
  std::vector<unsigned char> control;
  if (fdCount != 0) {
    control.resize(CMSG_SPACE(fdCount * sizeof(int)));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, fdCount * sizeof(int));
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A reset or vanished connection becomes -EPIPE, the result send() promises when the
  // co-processor side went away.
  if (n < 0) return (errno == ECONNRESET || errno == ENOTCONN) ? -EPIPE : -errno;
  return 0;
}

}  // namespace

std::string LinkPeer::defaultLinkDir() {
  const char* dir = getenv("MORVIK_LINK_DIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/dev/socket/morvik";
}

std::string LinkPeer::endpointPath(const std::string& linkDir, int endpoint) {
  return linkDir + "/endpoint-" + std::to_string(endpoint);
}

int LinkPeer::connect(int endpoint, std::chrono::milliseconds timeout,
                      const std::string& linkDir) {
  return connectPath(endpointPath(linkDir, endpoint), timeout);
}

int LinkPeer::connectPath(const std::string& path, std::chrono::milliseconds timeout) {
  // Closed first, so every failure below leaves the object unconnected.
  close();
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path plus its NUL must fit in sun_path, hence >=.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Non-blocking, so that a full backlog is retried within the deadline.
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return -errno;
    int r;
    do {
      r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    // A connected socket goes back to blocking mode, so send() waits for room unless
    // setNonBlocking() is called later.
    if (r == 0) {
      const int flags = fcntl(fd.get(), F_GETFL);
      if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -errno;
      mFd = std::move(fd);
      return 0;
    }
    // Only a missing socket, a refused connection or a full backlog is retried, every 10 ms with a
    // fresh socket; anything else fails at once.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) return -errno;
    if (Clock::now() >= deadline) return -ETIMEDOUT;
    poll(nullptr, 0, static_cast<int>(kConnectRetry.count()));
  }
}

void LinkPeer::adopt(UniqueFd fd) { mFd = std::move(fd); }

int LinkPeer::setNonBlocking() {
  const int flags = fcntl(mFd.get(), F_GETFL);
  if (flags < 0 || fcntl(mFd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
  return 0;
}

bool LinkPeer::isConnected() const { return mFd.valid(); }

void LinkPeer::close() { mFd.reset(); }

int LinkPeer::fd() const { return mFd.get(); }

int LinkPeer::send(uint32_t channel, const void* payload, size_t size, int dmaFd,
                   uint64_t dmaSize) {
  // The descriptor and the DMA size come together or not at all: dmaFd -1 with dmaSize 5 is
  // -EINVAL, as is a null payload with a non-zero size.
  if ((dmaFd >= 0) != (dmaSize != 0) || (size != 0 && payload == nullptr)) return -EINVAL;
  if (size > kMaxPayload) return -EMSGSIZE;
  if (!mFd.valid()) return -ENOTCONN;
  uint8_t header[kHeaderSize];
  putLe(header, channel, 4);
  putLe(header + 4, size, 4);
  putLe(header + 8, dmaSize, 8);
  iovec iov[2] = {{header, sizeof(header)}, {const_cast<void*>(payload), size}};
  // An empty payload sends the header alone, as a 16-byte datagram.
  return sendMessage(mFd.get(), iov, size != 0 ? 2 : 1, &dmaFd, dmaFd >= 0 ? 1 : 0);
}

int LinkPeer::sendRaw(const void* bytes, size_t size, const int* fds, size_t fdCount) {
  if (!mFd.valid()) return -ENOTCONN;
  iovec iov = {const_cast<void*>(bytes), size};
  return sendMessage(mFd.get(), &iov, 1, fds, fdCount);
}

int LinkPeer::waitUntilTaken(Clock::time_point deadline) {
  if (!mFd.valid()) return -ENOTCONN;
  for (;;) {
    // The bytes of records the other side has not read yet (for a local
    // socket they stay charged to the sender until the receiver takes them).
    int queued = 0;
    if (ioctl(mFd.get(), SIOCOUTQ, &queued) != 0) return -errno;
    if (queued == 0) return 0;
    // At most 2 ms per look. poll() with no requested events still wakes early on a hangup or an
    // error, and that ends the wait with -ECONNRESET.
    const int wait = std::min(kTakenPollMs, millisUntil(deadline));
    if (wait == 0) return -ETIMEDOUT;
    pollfd state = {mFd.get(), 0, 0};
    int r;
    do {
      r = poll(&state, 1, wait);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -errno;
    if (r == 1 && (state.revents & (POLLHUP | POLLERR)) != 0) return -ECONNRESET;
  }
}

int LinkPeer::receive(LinkRecord* record, std::chrono::milliseconds timeout) {
  return receive(record, Clock::now() + timeout);
}

// Each round first tries without blocking, then polls for input. A poll that returns early through
// EINTR or the 60 s cap loops back until the deadline has passed.
int LinkPeer::receive(LinkRecord* record, Clock::time_point deadline) {
  if (!mFd.valid()) return -ENOTCONN;
  for (;;) {
    const int r = tryReceive(record);
    if (r != -EAGAIN) return r;
    pollfd p = {mFd.get(), POLLIN, 0};
    const int ready = poll(&p, 1, millisUntil(deadline));
    if (ready < 0 && errno != EINTR) return -errno;
    if (ready <= 0 && Clock::now() >= deadline) return -ETIMEDOUT;
  }
}

int LinkPeer::tryReceive(LinkRecord* record) {
  if (!mFd.valid()) return -ENOTCONN;
  // Kept between calls: clearing 64 KiB for every record costs as much as a
  // whole round trip of a small one.
  std::vector<uint8_t>& buffer = mReceiveBuffer;
  // Sized for the largest valid record, 16 + 65536 bytes; anything longer is cut and flagged with
  // MSG_TRUNC.
  buffer.resize(kHeaderSize + kMaxPayload);
  iovec iov = {buffer.data(), buffer.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(mFd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -EAGAIN;
    return errno == ECONNRESET ? -ECONNRESET : -errno;
  }
  // Every received descriptor goes into an owning handle first, so the descriptors of a rejected
  // record are closed on return.
  std::vector<UniqueFd> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }
  // A zero-length read with no descriptors means end of stream. A zero-length datagram that
  // carries descriptors falls through and is rejected as too short.
  if (n == 0 && fds.empty()) return -ECONNRESET;
  const size_t bytes = static_cast<size_t>(n);
  if (bytes < kHeaderSize || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return -EBADMSG;
  const uint64_t payloadSize = getLe(buffer.data() + 4, 4);
  const uint64_t dmaSize = getLe(buffer.data() + 8, 8);
  // The header must describe what arrived: a 20-byte datagram needs payload size 4. There must
  // also be one descriptor exactly when the DMA size is non-zero.
  if (payloadSize != bytes - kHeaderSize || fds.size() != (dmaSize != 0 ? 1u : 0u)) {
    return -EBADMSG;
  }
  record->channel = static_cast<uint32_t>(getLe(buffer.data(), 4));
  record->payload.assign(buffer.begin() + kHeaderSize, buffer.begin() + bytes);
  record->dmaSize = dmaSize;
  record->dmaFd = fds.empty() ? UniqueFd() : std::move(fds[0]);
  return 0;
}

}  // namespace morvik::peer
