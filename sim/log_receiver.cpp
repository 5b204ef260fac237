/*
 * Collects log-writer datagrams sent to a filesystem socket. The constructor binds and starts
 * readLoop. readLoop wakes on each arrival, parses every queued datagram into mAll under mMutex,
 * and notifies waiters. next, waitFor and drain advance mConsumed through mAll, while all returns
 * a copy. Every reader first pumps the socket itself, so entries already queued are seen without
 * waiting for the thread. The destructor stops the thread through a pipe before closing anything
 * it polls.
 */
#include "sim/log_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace morvik::sim {

namespace {

// The header is the log id (1 byte), tid (2), sec (4) and nsec (4), 11 bytes in all. The priority
// byte follows at offset 11.
constexpr size_t kHeaderSize = 11;
// Asks for a 4 MiB receive queue, so bursts wait in the kernel while the thread is busy.
constexpr int kReceiveBufferBytes = 4 << 20;

// Builds the value from the highest byte down. For example, bytes {0x34, 0x12} give 0x1234.
uint32_t readLe(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// errno is read when this is called, so callers build the error before close() can change it.
std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

LogReceiver::LogReceiver(const std::string& socketPath) : mPath(socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) {
    throw std::runtime_error("socket path too long: " + socketPath);
  }
  memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  mSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mSocket < 0) throw systemError("socket");
  setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
  // Removing a leftover file first lets bind succeed. When nothing is there, unlink simply fails
  // and is ignored.
  unlink(socketPath.c_str());
  if (bind(mSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const auto error = systemError("bind " + socketPath);
    close(mSocket);
    throw error;
  }
  // Programs inside the device may run under another user.
  chmod(socketPath.c_str(), 0666);
  if (pipe2(mStopPipe, O_CLOEXEC) != 0) {
    const auto error = systemError("pipe");
    close(mSocket);
    unlink(socketPath.c_str());
    throw error;
  }
  // The thread starts last, so a throw earlier leaves no thread to join.
  mThread = std::thread([this] { readLoop(); });
}

LogReceiver::~LogReceiver() {
  char stop = 0;
  // The byte makes fds[1] readable in readLoop, which returns. The join comes before the closes so
  // the thread never polls closed descriptors.
  while (write(mStopPipe[1], &stop, 1) < 0 && errno == EINTR) {
  }
  mThread.join();
  close(mStopPipe[0]);
  close(mStopPipe[1]);
  close(mSocket);
  unlink(mPath.c_str());
}

std::optional<LogEntry> LogReceiver::parse(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size < kHeaderSize + 1) return std::nullopt;
  LogEntry entry;
  entry.logId = bytes[0];
  entry.tid = static_cast<int>(readLe(bytes + 1, 2));
  entry.sec = readLe(bytes + 3, 4);
  entry.nsec = readLe(bytes + 7, 4);
  entry.priority = bytes[kHeaderSize];
  const char* text = reinterpret_cast<const char*>(bytes + kHeaderSize + 1);
  const size_t textSize = size - kHeaderSize - 1;
  const void* tagEnd = memchr(text, '\0', textSize);
  // A tag with no NUL runs to the end of the datagram, and the message stays empty. For example,
  // "tag\0msg\0" (8 bytes) gives tagSize 3, then 4 bytes left and the message "msg".
  const size_t tagSize = tagEnd ? static_cast<const char*>(tagEnd) - text : textSize;
  entry.tag.assign(text, tagSize);
  if (tagSize < textSize) {
    const char* message = text + tagSize + 1;
    const size_t left = textSize - tagSize - 1;
    const void* messageEnd = memchr(message, '\0', left);
    entry.message.assign(message, messageEnd ? static_cast<const char*>(messageEnd) - message : left);
  }
  return entry;
}

void LogReceiver::pumpLocked() {
  for (;;) {
    // MSG_DONTWAIT keeps the pump from blocking while it holds mMutex. A datagram longer than 64
    // KiB is cut to the buffer.
    const ssize_t n = recv(mSocket, mBuffer.data(), mBuffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error also ends this pump; the next poll or caller tries again.
      return;  // EAGAIN: the queue is empty
    }
    // Datagrams too short to parse are dropped without a trace.
    if (auto entry = parse(mBuffer.data(), static_cast<size_t>(n))) mAll.push_back(std::move(*entry));
  }
}

void LogReceiver::readLoop() {
  pollfd fds[2] = {{mSocket, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      pumpLocked();
    }
    // Waiters are notified after the lock is released, so they need not block on it straight away.
    mArrived.notify_all();
  }
}

std::optional<LogEntry> LogReceiver::next(std::chrono::milliseconds timeout) {
  return waitFor([](const LogEntry&) { return true; }, timeout);
}

std::optional<LogEntry> LogReceiver::waitFor(const std::function<bool(const LogEntry&)>& match,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mMutex);
  // Pumping first finds datagrams the thread has not read yet, so waiting starts only when nothing
  // is queued.
  pumpLocked();
  for (;;) {
    while (mConsumed < mAll.size()) {
      // Entries that do not match are consumed too, so a later next() does not see them.
      const LogEntry& entry = mAll[mConsumed++];
      if (match(entry)) return entry;
    }
    // On a timeout, the loop still checks entries that arrived during the wait, and gives up only
    // when none are left. A spurious wakeup just rescans.
    if (mArrived.wait_until(lock, deadline) == std::cv_status::timeout &&
        mConsumed == mAll.size()) {
      return std::nullopt;
    }
  }
}

std::vector<LogEntry> LogReceiver::drain() {
  std::lock_guard<std::mutex> lock(mMutex);
  pumpLocked();
  // Copies from the oldest unconsumed entry, then marks all of them consumed.
  std::vector<LogEntry> taken(mAll.begin() + static_cast<std::ptrdiff_t>(mConsumed), mAll.end());
  mConsumed = mAll.size();
  return taken;
}

std::vector<LogEntry> LogReceiver::all() {
  std::lock_guard<std::mutex> lock(mMutex);
  pumpLocked();
  // Returns a copy, so the caller reads it without holding the lock.
  return mAll;
}

}  // namespace morvik::sim
