/*
 * Forks a child that sends every seqpacket record back on its end of a socket pair, answering
 * either on the thread that received it or on a second thread it hands the record to. The parent
 * keeps the other end and times one send plus the matching receive. The destructor closes the
 * parent's end, which makes the child's receive return 0 so that it exits, and then reaps it.
 */
#include "support/bare_echo.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvik::bench {
namespace {

constexpr size_t kMaxRecord = 64;

[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// Runs only in the child. A seqpacket send carries the whole record or fails, so only EINTR is
// retried; any other error ends the child at once with _exit(1). MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE.
void sendAll(int fd, const char* record, size_t size) {
  while (send(fd, record, size, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) _exit(1);
  }
}

[[noreturn]] void echoUntilClosed(int fd) {
  char record[kMaxRecord];
  for (;;) {
    const ssize_t n = recv(fd, record, sizeof(record), 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive of 0 means the parent closed its end in its destructor; that, and any error other
    // than EINTR, ends the child.
    if (n <= 0) _exit(0);
    sendAll(fd, record, static_cast<size_t>(n));
  }
}

[[noreturn]] void echoWithHandoff(int fd) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<char>> queue;
  std::thread answering([&] {
    for (;;) {
      std::vector<char> record;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !queue.empty(); });
        record = std::move(queue.front());
        queue.pop_front();
      }
      sendAll(fd, record.data(), record.size());
    }
  });
  // Detached, because the child leaves only through _exit, so this thread is never joined.
  answering.detach();
  char record[kMaxRecord];
  for (;;) {
    pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, -1) < 0 && errno != EINTR) _exit(1);
    // The receive is non-blocking after poll, so a spurious wake-up gives EAGAIN and loops back to
    // poll instead of blocking this thread.
    const ssize_t n = recv(fd, record, sizeof(record), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) _exit(0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back(record, record + n);
    }
    changed.notify_one();
  }
}

}  // namespace

BareEcho::BareEcho(Mode mode) {
  int pair[2];
  // SOCK_CLOEXEC keeps both ends out of programs this process later execs. The echo functions
  // never return, so the lines after the child's block run only in the parent.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
  mChild = fork();
  if (mChild < 0) die("fork");
  if (mChild == 0) {
    close(pair[0]);
    if (mode == Mode::kHandoff) echoWithHandoff(pair[1]);
    echoUntilClosed(pair[1]);
  }
  close(pair[1]);
  mFd = pair[0];
}

BareEcho::~BareEcho() {
  close(mFd);
  int status;
  while (waitpid(mChild, &status, 0) < 0 && errno == EINTR) {
  }
}

double BareEcho::roundTripNs(size_t size) {
  char record[kMaxRecord] = {};
  // Larger sizes are cut to 64: roundTripNs(100) sends 64 zero bytes and waits for one record
  // back.
  if (size > sizeof(record)) size = sizeof(record);
  const auto start = std::chrono::steady_clock::now();
  while (send(mFd, record, size, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) die("bare send");
  }
  for (;;) {
    const ssize_t n = recv(mFd, record, sizeof(record), 0);
    if (n >= 0) break;
    if (errno != EINTR) die("bare recv");
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace morvik::bench
