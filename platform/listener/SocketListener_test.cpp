/*
 * Drives SocketListener through a recording subclass. The listener thread records each message or
 * connection end under a mutex and signals a condition variable, while the test thread sends data
 * and then blocks in waitFor until the records match. The tests cover datagram delivery in order,
 * start and stop errors, a restart, and a listening seqpacket socket that echoes to two
 * connections and closes them when they end.
 */
#include <nimbari-listener/SocketListener.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Reads one message per callback; echoes it back on connections and reports
// false when a connection has ended.
class RecordingListener : public SocketListener {
 public:
  RecordingListener(int fd, bool listen) : SocketListener(fd, listen) {}
  ~RecordingListener() override { stopListener(); }

  // Waits (with a deadline) until the records satisfy done.
  template <typename Done>
  bool waitFor(Done done) {
    std::unique_lock<std::mutex> lock(mLock);
    // The predicate is checked again under the lock after each notify, and the call gives false
    // after 10 seconds, so a lost message fails the test instead of hanging it.
    return mChanged.wait_for(lock, 10s, [&] { return done(mMessages, mEnded); });
  }

 protected:
  bool onDataAvailable(SocketClient* client) override {
    char buffer[256];
    // One recv takes one datagram or seqpacket record; 0 means the peer closed and a negative
    // value a failure, and both are counted as an end.
    const ssize_t n = recv(client->getSocket(), buffer, sizeof(buffer), 0);
    std::lock_guard<std::mutex> guard(mLock);
    if (n <= 0) {
      ++mEnded;
    } else {
      mMessages.emplace_back(buffer, static_cast<size_t>(n));
      // MSG_DONTWAIT and MSG_NOSIGNAL keep the echo from blocking the listener thread or raising
      // SIGPIPE when the peer has already left.
      send(client->getSocket(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    mChanged.notify_all();
    // For an accepted connection false makes the listener close it; for the unlistened datagram
    // socket the result is ignored.
    return n > 0;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<std::string> mMessages;
  int mEnded = 0;
};

TEST(SocketListenerTest, CallsBackOncePerDatagramAndStopsCleanly) {
  int pair[2];
  // A datagram pair keeps message boundaries, so each of the 50 sends should give exactly one
  // callback.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    RecordingListener listener(pair[0], false);
    ASSERT_EQ(listener.startListener(64), 0);
    // The second start fails with EBUSY while the thread runs.
    EXPECT_EQ(listener.startListener(64), -1) << "already running";
    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i) {
      const std::string text = "entry " + std::to_string(i);
      ASSERT_EQ(send(pair[1], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    ASSERT_TRUE(listener.waitFor([](const auto& messages, int) {
      return messages.size() == kCount;
    }));
    // Datagrams on one socket arrive in send order, so record i must read "entry i".
    EXPECT_TRUE(listener.waitFor([](const auto& messages, int) {
      for (int i = 0; i < kCount; ++i) {
        if (messages[static_cast<size_t>(i)] != "entry " + std::to_string(i)) return false;
      }
      return true;
    }));
    EXPECT_EQ(listener.stopListener(), 0);
    // The second stop fails with EINVAL.
    EXPECT_EQ(listener.stopListener(), -1) << "already stopped";

    // Restarted, it serves again; the destructor stops it.
    ASSERT_EQ(listener.startListener(), 0);
    ASSERT_EQ(send(pair[1], "again", 5, 0), 5);
    EXPECT_TRUE(listener.waitFor([](const auto& messages, int) {
      return messages.size() == kCount + 1 && messages.back() == "again";
    }));
  }
  // Had the listener closed pair[0], this close would fail with EBADF.
  EXPECT_EQ(close(pair[0]), 0) << "the listener must not close the descriptor it was given";
  close(pair[1]);
}

TEST(SocketListenerTest, InvalidDescriptorDoesNotStart) {
  RecordingListener listener(-1, false);
  // A negative descriptor gives EBADF, and stopping a listener that never started gives EINVAL.
  EXPECT_EQ(listener.startListener(64), -1);
  EXPECT_EQ(listener.stopListener(), -1);
}

TEST(SocketListenerTest, ListeningSocketServesEachConnectionUntilItEnds) {
  const int server = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "nimbari-listener-test-" + std::to_string(getpid());
  // sun_path[0] stays 0 from the value-initialized address, which puts the name in the Linux
  // abstract namespace, so no file is made and nothing needs unlinking; the pid keeps concurrent
  // runs apart.
  memcpy(address.sun_path + 1, name.data(), name.size());
  // Abstract names are counted by length, so the length covers the leading NUL and the name but no
  // trailing NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), length), 0);

  RecordingListener listener(server, true);
  ASSERT_EQ(listener.startListener(4), 0);
  int clients[2];
  for (int i = 0; i < 2; ++i) {
    clients[i] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(clients[i], reinterpret_cast<sockaddr*>(&address), length), 0);
    const std::string text = "hello " + std::to_string(i);
    ASSERT_EQ(send(clients[i], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    pollfd p{clients[i], POLLIN, 0};
    // The echo, awaited for up to 10 seconds, shows that the connection was accepted and served.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char reply[64];
    EXPECT_EQ(std::string(reply, static_cast<size_t>(recv(clients[i], reply, sizeof(reply), 0))),
              text);
  }
  // Closing both clients makes recv return 0 on each accepted connection, so two ends are recorded
  // and both are closed.
  close(clients[0]);
  close(clients[1]);
  EXPECT_TRUE(listener.waitFor([](const auto&, int ended) { return ended == 2; }));
  EXPECT_EQ(listener.stopListener(), 0);
  close(server);
}

}  // namespace
