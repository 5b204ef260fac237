/*
 * Builds each log entry as an 11-byte little-endian header followed by the payload and sends it
 * with a single sendmsg on a non-blocking datagram socket, made on first use and shared by the
 * process through an atomic. The destination address is rebuilt from the environment for every
 * entry, so a change of NIMBARI_SOCKET_DIR takes effect on the next call. The caller's errno is
 * restored before returning.
 */
#include "log_writer.h"

#include <nimbari/log.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace nimbari::log {

namespace {

constexpr char kDefaultSocketDir[] = "/dev/socket";
constexpr char kSocketName[] = "logdw";

// -1 until a socket is made; once set, the code here never replaces or closes it.
std::atomic<int> gSocket{-1};

// The process-wide socket; -errno when none could be made (tried again on the
// next entry).
int GetSocket() {
  int fd = gSocket.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  int expected = -1;
  // Only the first thread to swap -1 for its socket keeps it; a losing thread finds the winner's
  // descriptor in expected.
  if (!gSocket.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    close(fd);  // another thread won the race; use its socket
    return expected;
  }
  return fd;
}

bool MakeAddress(sockaddr_un* address, socklen_t* length) {
  const char* dir = std::getenv("NIMBARI_SOCKET_DIR");
  if (dir == nullptr || dir[0] == '\0') dir = kDefaultSocketDir;
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  const int n = snprintf(address->sun_path, sizeof(address->sun_path), "%s/%s", dir, kSocketName);
  // snprintf reports the uncut length, so n at or above the path size means the path was cut; the
  // entry is then dropped with -ENAMETOOLONG.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(address->sun_path)) return false;
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
  return true;
}

void PutLe(uint8_t* out, uint32_t value, int bytes) {
  // Lowest byte first: 0x1234 with 2 bytes gives 0x34, 0x12; bits above the given byte count are
  // dropped.
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

int WriteEntry(int logId, int priority, const char* tag, const char* message) {
  // Each value fills one header or payload byte, so anything outside 0..255 is refused before any
  // other work.
  if (logId < 0 || logId > 255 || priority < 0 || priority > 255) return -EINVAL;
  // Saved so that a failed send leaves the caller's errno as it was.
  const int savedErrno = errno;
  if (tag == nullptr) tag = "";
  if (message == nullptr) message = "";

  // Payload: priority, tag, NUL, message, NUL; cut the message first, then the
  // tag, so that both stay NUL-terminated within the limit.
  constexpr size_t kRoom = NIMBARI_LOG_MAX_PAYLOAD - 3;
  // kRoom leaves 3 bytes for the priority and two NULs: 4068-3=4065. The tag takes up to 4065 and
  // the message the rest, so a 5000-character tag keeps 4065 and the message 0, while the tag "T"
  // lets the message keep 4064.
  const size_t tagLength = strnlen(tag, kRoom);
  const size_t messageLength = strnlen(message, kRoom - tagLength);

  uint8_t header[NIMBARI_LOG_HEADER_SIZE];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  header[0] = static_cast<uint8_t>(logId);
  // Only the low 16 bits of the thread id fit in the header.
  PutLe(header + 1, static_cast<uint16_t>(syscall(SYS_gettid)), 2);
  PutLe(header + 3, static_cast<uint32_t>(now.tv_sec), 4);
  PutLe(header + 7, static_cast<uint32_t>(now.tv_nsec), 4);
  uint8_t priorityByte = static_cast<uint8_t>(priority);
  char nul = '\0';

  // The scatter list sends header, priority and NUL-terminated strings as one datagram without
  // first copying them together.
  iovec parts[] = {
      {header, sizeof(header)},
      {&priorityByte, 1},
      {const_cast<char*>(tag), tagLength},
      {&nul, 1},
      {const_cast<char*>(message), messageLength},
      {&nul, 1},
  };
  sockaddr_un address;
  socklen_t addressLength = 0;
  int result = -ENAMETOOLONG;
  if (MakeAddress(&address, &addressLength)) {
    const int fd = GetSocket();
    result = fd;
    if (fd >= 0) {
      msghdr msg{};
      msg.msg_name = &address;
      msg.msg_namelen = addressLength;
      msg.msg_iov = parts;
      msg.msg_iovlen = sizeof(parts) / sizeof(parts[0]);
      ssize_t sent;
      // Only a signal interruption is retried; with MSG_DONTWAIT a full queue fails at once and
      // the entry is dropped.
      do {
        sent = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      // Success gives the payload bytes: tag "ROZE-LC" with "x=5 y" sends 26 bytes and returns 15.
      result = sent < 0 ? -errno
                        : static_cast<int>(sent) - NIMBARI_LOG_HEADER_SIZE;
    }
  }
  errno = savedErrno;
  return result;
}

}  // namespace nimbari::log
