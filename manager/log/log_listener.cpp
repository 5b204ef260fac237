#include "log/log_listener.h"

#include <nimbari-util/sockets.h>
#include <nimbari/log.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log/log_credentials.h"

namespace {

constexpr char kSocketName[] = "logdw";

// The listener thread is named once per process, at its first datagram.
std::atomic<bool> gThreadNamed{false};

uint32_t readLe(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Closes the descriptors of one SCM_RIGHTS record; the log path has no use
// for them.
void closePassedDescriptors(const cmsghdr* record) {
  const size_t count = (record->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  const unsigned char* data = CMSG_DATA(record);
  for (size_t i = 0; i < count; ++i) {
    int passed;
    memcpy(&passed, data + i * sizeof(int), sizeof(int));
    close(passed);
  }
}

}  // namespace

LogListener::LogListener(LogBufferInterface* buffer) : LogListener(buffer, getLogSocket()) {}

LogListener::LogListener(LogBufferInterface* buffer, int socket)
    : SocketListener(socket, false), mSocket(socket), mBuffer(buffer) {}

LogListener::~LogListener() {
  // The thread calls back into this object until it has stopped.
  stopListener();
  if (mSocket >= 0) close(mSocket);
}

int LogListener::getLogSocket() {
  const int handed = nimbari_get_control_socket(kSocketName);
  if (handed >= 0) return handed;

  const int fd = socket_local_server(kSocketName, NIMBARI_SOCKET_NAMESPACE_RESERVED, SOCK_DGRAM);
  if (fd < 0) return -1;
  const int on = 1;
  // Without credentials every entry would need the /proc look-ups, and the
  // security log could not be checked: better no socket at all.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool LogListener::onDataAvailable(SocketClient* client) {
  if (!gThreadNamed.load(std::memory_order_relaxed) && !gThreadNamed.exchange(true)) {
    prctl(PR_SET_NAME, "logd.writer");
  }
  const int fd = client->getSocket();
  const Outcome first = handleDatagram(fd);
  // A busy socket costs one wake-up per batch rather than one per datagram;
  // the batch is bounded so that stopping the listener is never held up.
  for (int i = 1; i < kMaxBatch && first != Outcome::kNone; ++i) {
    if (handleDatagram(fd) == Outcome::kNone) break;
  }
  return first == Outcome::kHanded;
}

LogListener::Outcome LogListener::handleDatagram(int fd) {
  // Left uninitialised on purpose: only the received bytes and the NUL after
  // them are ever read.
  char data[kMaxDatagram + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  static_assert(sizeof(control) == 32, "room for exactly one credentials record");
  iovec iov = {data, kMaxDatagram};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);

  // Never blocks: a wake-up without a datagram (an error event, say) must not
  // hold the thread where stopping the listener cannot reach it. Descriptors
  // a writer attached arrive close-on-exec, so that no service started in
  // the meantime inherits one.
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Outcome::kNone;

  // Every record is looked at before anything is dropped: descriptors passed
  // with any datagram are closed at once, or any local writer could fill the
  // daemon's descriptor table. No credentials record: no pid, no user and no
  // group. The group then stays "nobody", so the security check can never
  // pass on it.
  const ucred* cred = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      closePassedDescriptors(c);
    } else if (c->cmsg_type == SCM_CREDENTIALS && cred == nullptr &&
               c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
  }
  if (n <= static_cast<ssize_t>(kHeaderSize)) return Outcome::kDropped;
  data[n] = '\0';
  int pid = 0;
  unsigned int uid = nimbari::kNobodyId;
  unsigned int gid = nimbari::kNobodyId;
  if (cred != nullptr) {
    if (cred->uid == nimbari::kLogdId) return Outcome::kDropped;
    pid = cred->pid;
    uid = cred->uid;
    gid = cred->gid;
  }

  const auto* header = reinterpret_cast<const unsigned char*>(data);
  const unsigned int id = header[0];
  if (id >= LOG_ID_MAX) return Outcome::kDropped;
  // Decided on the credentials as received, before the look-ups below.
  if (id == LOG_ID_SECURITY &&
      (__nimbari_log_security() == 0 || !clientHasLogCredentials(uid, gid, pid))) {
    return Outcome::kDropped;
  }

  const int tid = static_cast<int>(readLe(header + 1, 2));
  if (pid == 0) {
    pid = mBuffer->tidToPid(tid);
    if (pid == getpid()) return Outcome::kDropped;  // our own entries would loop
  }
  if (uid == nimbari::kNobodyId) {
    uid_t found = mBuffer->pidToUid(pid);
    if (found == nimbari::kLogdId) found = mBuffer->pidToUid(tid);
    if (found != nimbari::kLogdId) uid = found;
  }

  const log_time realtime = {readLe(header + 3, 4), readLe(header + 7, 4)};
  mBuffer->log(static_cast<log_id>(id), realtime, uid, pid, tid, data + kHeaderSize,
               static_cast<unsigned short>(n - kHeaderSize));
  return Outcome::kHanded;
}
