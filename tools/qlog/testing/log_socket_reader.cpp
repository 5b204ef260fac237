/*
 * Receives the datagrams the log library sends to the socket it finds through NIMBARI_SOCKET_DIR,
 * and parses each into a LogEntry. The constructor binds the socket, points the variable at its
 * directory and registers itself as the active reader; the destructor undoes all three. drain and
 * the overriding sendmsg both pull under gReaderLock, so a retry pull in one thread and a drain in
 * another never touch mEntries at once.
 */
#include "log_socket_reader.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Bytes before the payload; byte 0 is the log id, and the priority byte, nul-terminated tag and
// message follow.
constexpr size_t kHeaderBytes = 11;

// The reader in use, and the lock over it and its entries.
pthread_mutex_t gReaderLock = PTHREAD_MUTEX_INITIALIZER;
// Set and cleared only under gReaderLock.
LogSocketReader* gActiveReader = nullptr;

}  // namespace

// Every sendmsg() of the test process, the log library's included: a full
// queue at the reader is emptied into the reader and the datagram sent again,
// so tests see every entry. Anything else behaves as the system call does.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  // Retries only on EAGAIN, and only while pullActive actually moved entries; a full queue that no
  // reader empties is returned as the system call gave it.
  for (;;) {
    long sent = syscall(SYS_sendmsg, fd, message, flags);
    if (sent >= 0 || errno != EAGAIN || !LogSocketReader::pullActive()) return sent;
  }
}

bool LogSocketReader::pullActive() {
  pthread_mutex_lock(&gReaderLock);
  bool pulled = false;
  if (gActiveReader != nullptr) {
    // Progress is judged by entry count, so skipped short datagrams do not count as pulled.
    size_t before = gActiveReader->mEntries.size();
    gActiveReader->pullLocked();
    pulled = gActiveReader->mEntries.size() > before;
  }
  pthread_mutex_unlock(&gReaderLock);
  return pulled;
}

LogSocketReader::LogSocketReader() {
  // Non-blocking so pullLocked stops at EAGAIN once the queue is empty.
  mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (mFd < 0) throw std::runtime_error("socket failed");
  int bytes = 4 << 20;
  // Asks for a 4 MiB (4 << 20 bytes) receive buffer.
  setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string path = mDir.file("logdw");
  // sun_path must also hold the terminating nul, hence the >= test.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind failed");
  }
  const char* saved = getenv("NIMBARI_SOCKET_DIR");
  mHadSavedDir = saved != nullptr;
  if (saved != nullptr) mSavedDir = saved;
  // The saved copy is what the destructor puts back.
  setenv("NIMBARI_SOCKET_DIR", mDir.path().c_str(), 1);
  pthread_mutex_lock(&gReaderLock);
  gActiveReader = this;
  pthread_mutex_unlock(&gReaderLock);
}

LogSocketReader::~LogSocketReader() {
  // Unregistered first so a sendmsg retry cannot reach this reader while it is being torn down.
  pthread_mutex_lock(&gReaderLock);
  gActiveReader = nullptr;
  pthread_mutex_unlock(&gReaderLock);
  if (mHadSavedDir) {
    setenv("NIMBARI_SOCKET_DIR", mSavedDir.c_str(), 1);
  } else {
    unsetenv("NIMBARI_SOCKET_DIR");
  }
  close(mFd);
}

std::vector<LogEntry> LogSocketReader::drain() {
  pthread_mutex_lock(&gReaderLock);
  pullLocked();
  // Clearing after the move leaves mEntries valid and empty for the next pull.
  std::vector<LogEntry> entries = std::move(mEntries);
  mEntries.clear();
  pthread_mutex_unlock(&gReaderLock);
  return entries;
}

void LogSocketReader::pullLocked() {
  char datagram[8192];
  for (;;) {
    ssize_t n = recv(mFd, datagram, sizeof datagram, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // EAGAIN: queue empty
    // Skips datagrams shorter than the header plus three bytes.
    if (static_cast<size_t>(n) < kHeaderBytes + 3) continue;
    const char* payload = datagram + kHeaderBytes;
    const char* end = datagram + n;
    LogEntry entry;
    entry.logId = static_cast<unsigned char>(datagram[0]);
    entry.priority = static_cast<unsigned char>(payload[0]);
    const char* tag = payload + 1;
    // strnlen bounds the tag by the datagram end; a tag with no nul runs to the end, and the
    // message is then left empty.
    size_t tagLength = strnlen(tag, static_cast<size_t>(end - tag));
    entry.tag.assign(tag, tagLength);
    const char* message = tag + tagLength + 1;
    if (message < end) entry.message.assign(message, strnlen(message, static_cast<size_t>(end - message)));
    mEntries.push_back(std::move(entry));
  }
}
