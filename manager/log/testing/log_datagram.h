// Test helpers: raw log-writer datagrams and a socket that sends them, so
// that tests can write what the log library never would.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace morvik::testing {

// Priority byte, tag, NUL, message, NUL.
inline std::string logPayload(int priority, const std::string& tag, const std::string& message) {
  return std::string(1, static_cast<char>(priority)) + tag + '\0' + message + '\0';
}

// The 11-byte header (log id, u16 thread id, u32 seconds, u32 nanoseconds,
// little-endian) followed by `payload`.
inline std::string logDatagram(unsigned int id, unsigned int tid, const std::string& payload,
                               uint32_t sec = 1700000000, uint32_t nsec = 123456789) {
  std::string bytes(11, '\0');
  bytes[0] = static_cast<char>(id);
  for (int i = 0; i < 2; ++i) bytes[1 + i] = static_cast<char>(tid >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[3 + i] = static_cast<char>(sec >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[7 + i] = static_cast<char>(nsec >> (8 * i));
  return bytes + payload;
}

// A datagram socket that sends to one socket path, blocking while the
// receiver's queue is full. With `cred`, the datagram carries those
// credentials (any ids need the privileges of root); with `fds`, copies of
// those descriptors. Not copyable.
class DatagramSender {
 public:
  explicit DatagramSender(const std::string& path) {
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    mAddress.sun_family = AF_UNIX;
    strncpy(mAddress.sun_path, path.c_str(), sizeof(mAddress.sun_path) - 1);
  }
  ~DatagramSender() { close(mFd); }
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // Connects the socket, so that later sends need no access to the path.
  int connectNow() {
    const int r = connect(mFd, reinterpret_cast<const sockaddr*>(&mAddress), sizeof(mAddress));
    mConnected = r == 0;
    return r;
  }

  // Bytes sent, or -1 with errno set.
  ssize_t send(const std::string& bytes, const ucred* cred = nullptr,
               const std::vector<int>& fds = {}) {
    iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
    const size_t fdBytes = fds.size() * sizeof(int);
    std::vector<cmsghdr> control((CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(fdBytes)) /
                                     sizeof(cmsghdr) + 1);
    msghdr msg = {};
    if (!mConnected) {
      msg.msg_name = &mAddress;
      msg.msg_namelen = sizeof(mAddress);
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = (cred != nullptr ? CMSG_SPACE(sizeof(ucred)) : 0) +
                         (fds.empty() ? 0 : CMSG_SPACE(fdBytes));
    cmsghdr* c = msg.msg_controllen != 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (cred != nullptr) {
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_CREDENTIALS;
      c->cmsg_len = CMSG_LEN(sizeof(ucred));
      memcpy(CMSG_DATA(c), cred, sizeof(ucred));
      c = CMSG_NXTHDR(&msg, c);
    }
    if (!fds.empty()) {
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fdBytes);
      memcpy(CMSG_DATA(c), fds.data(), fdBytes);
    }
    if (msg.msg_controllen == 0) msg.msg_control = nullptr;
    ssize_t n;
    do {
      n = sendmsg(mFd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  int mFd;
  sockaddr_un mAddress = {};
  bool mConnected = false;
};

}  // namespace morvik::testing
