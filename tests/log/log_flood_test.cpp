// Under a flood from several writer processes, every entry the listener took
// reaches the peer, in each writer's order.
#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_ids.h"
#include "log/log_buffer_morvik.h"
#include "log/log_listener.h"
#include "log/testing/log_link.h"
#include "sim/wait_until.h"

// Declared so that posix_spawn hands the writers this process's environment, including the
// variables the test sets.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using morvik::peer::LinkPeer;
using morvik::peer::LinkRecord;

// Sanitizers slow every step down; the thread sanitizer most.
#if defined(__SANITIZE_THREAD__)
constexpr long kEntriesPerWriter = 5000;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kEntriesPerWriter = 10000;
#else
constexpr long kEntriesPerWriter = 50000;
#endif
// Normally 4 × 50000 gives 200000 entries in all; the product is taken as long.
constexpr int kWriters = 4;

// Counts the entries the listener hands on and the ones the buffer took.
class CountingBuffer : public LogBufferInterface {
 public:
  // Keeps the inner buffer without owning it, so the buffer must outlive this wrapper.
  explicit CountingBuffer(LogBufferInterface* inner) : mInner(inner) {}
  int log(log_id id, log_time realtime, unsigned int uid, int pid, int tid, const char* payload,
          unsigned short length) override {
    // Forwards first, so a result above zero counts as taken and any other result counts only as
    // handed.
    const int result = mInner->log(id, realtime, uid, pid, tid, payload, length);
    ++handed;
    if (result > 0) ++taken;
    return result;
  }
  // Atomic because the listener's thread adds to these while the test thread reads them.
  std::atomic<long> handed{0};
  std::atomic<long> taken{0};

 private:
  LogBufferInterface* mInner;
};

// Returns -1 if posix_spawn fails. The argument strings stay alive until the call returns.
pid_t spawnWriter(const std::string& socket, int writer, long count) {
  const std::string id = std::to_string(writer);
  const std::string n = std::to_string(count);
  const char* argv[] = {LOG_FLOOD_WRITER, socket.c_str(), id.c_str(), n.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, LOG_FLOOD_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  return pid;
}

// The writers are separate processes, so entries reach the listener through the real socket in the
// temporary directory.
TEST(LogFloodTest, EveryEntryTheListenerTookReachesThePeerInWriterOrder) {
  nimbari::testing::ScopedTempDir dir;
  setenv("MORVIK_LINK_DIR", dir.path().c_str(), 1);
  setenv("NIMBARI_SOCKET_DIR", dir.path().c_str(), 1);
  unsetenv("NIMBARI_SOCKET_logdw");
  unsetenv("LOG_FILE");

  nimbari::MorvikLog::LogBufferMorvik buffer;
  CountingBuffer counting(&buffer);
  LinkPeer peer;
  // The forwarding to the peer is connected before the listener starts taking entries.
  ASSERT_TRUE(morvik::testing::connectForwarding(&buffer, &peer, dir.path()));

  LogListener listener(&counting);
  ASSERT_EQ(listener.startListener(64), 0);

  // The reader takes records as fast as they come and checks each writer's
  // sequence as it goes.
  const long total = kWriters * kEntriesPerWriter;
  std::atomic<long> received{0};
  // next[w] holds the sequence expected next from writer w. Only the reader touches it and
  // outOfOrder until the join.
  std::vector<long> next(kWriters, 0);
  long outOfOrder = 0;
  std::atomic<bool> giveUp{false};
  std::thread reader([&] {
    while (received.load() < total && !giveUp.load()) {
      LinkRecord r;
      // The one-second timeout lets the loop see giveUp at least once a second.
      const int result = peer.receive(&r, 1s);
      if (result == -ETIMEDOUT) continue;
      if (result != 0) return;
      const char* message = reinterpret_cast<const char*>(r.payload.data()) + 26 + 7;
      int writer = -1;
      long sequence = -1;
      // The range checks run first, so a bad writer number never indexes next. The expected value
      // advances even on a mismatch: a writer sending 0, 1, 3 is counted once at 3, and next
      // becomes 4.
      if (sscanf(message, "%d %ld", &writer, &sequence) != 2 || writer < 0 || writer >= kWriters ||
          sequence != next[writer]++) {
        ++outOfOrder;
      }
      ++received;
    }
  });

  // Timing starts before the spawns, so the rate includes process start-up.
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawnWriter(dir.path() + "/logdw", w, kEntriesPerWriter));
    ASSERT_GT(writers.back(), 0);
  }
  for (pid_t pid : writers) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed to send";
  }
  // Every writer sent all its entries with blocking sends: the socket took
  // them all, and all must arrive.
  EXPECT_TRUE(morvik::sim::waitUntil([&] { return received.load() >= total; }, 30s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Set only after the wait ends, so a short stream still lets the reader leave; the join makes
  // next and outOfOrder safe to read.
  giveUp = true;
  reader.join();

  EXPECT_EQ(counting.handed.load(), total);
  EXPECT_EQ(counting.taken.load(), total);
  EXPECT_EQ(received.load(), total);
  EXPECT_EQ(outOfOrder, 0);
  for (long n : next) EXPECT_EQ(n, kEntriesPerWriter);
  // For example, 200000 entries in 4 seconds give 50000.
  RecordProperty("entries_per_second", std::to_string(static_cast<long>(total / seconds)));

  // Unset so that later tests in this process do not see the temporary directory.
  unsetenv("MORVIK_LINK_DIR");
  unsetenv("NIMBARI_SOCKET_DIR");
}

}  // namespace
