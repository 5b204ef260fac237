// The log thread's body on a real log endpoint and log-writer socket in a
// temporary directory, with this process as the application processor and as
// the program that writes entries.
#include "log/log_server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "channel/channel_ids.h"
#include "log/testing/log_datagram.h"
#include "log/testing/log_link.h"

namespace nimbari::MorvikLog {
namespace {

using namespace std::chrono_literals;
using morvik::peer::LinkPeer;
using morvik::peer::LinkRecord;

constexpr auto kTimeout = 10s;

bool isSocket(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Where the log endpoint and the log-writer socket go.
void useDirectory(const std::string& linkDir, const std::string& socketDir) {
  setenv("MORVIK_LINK_DIR", linkDir.c_str(), 1);
  setenv("NIMBARI_SOCKET_DIR", socketDir.c_str(), 1);
  unsetenv("NIMBARI_SOCKET_logdw");
}

TEST(LogServerTest, RunReturnsWhenTheListenerCannotStart) {
  nimbari::testing::ScopedTempDir dir;
  useDirectory(dir.path(), dir.path() + "/missing");
  auto server = std::make_unique<LogServer>();
  // The forwarding buffer opened the log endpoint when the server was made.
  EXPECT_TRUE(isSocket(dir.path() + "/endpoint-8"));

  auto returned = std::make_shared<std::promise<void>>();
  std::future<void> done = returned->get_future();
  std::thread runner([server = server.get(), returned] {
    server->run();
    returned->set_value();
  });
  if (done.wait_for(kTimeout) != std::future_status::ready) {
    // run() waits for good: it and the server it uses stay until the
    // process ends.
    runner.detach();
    server.release();
    FAIL() << "run() did not return although the listener has no socket";
  }
  runner.join();
  EXPECT_FALSE(isSocket(dir.path() + "/missing/logdw"));
}

TEST(LogServerTest, RunForwardsEntriesOfTheLogWriterSocketAndNeverReturns) {
  nimbari::testing::ScopedTempDir dir;
  useDirectory(dir.path(), dir.path());
  // Like the daemon's, this server lives until the process ends: its run()
  // does not return.
  static LogServer* const server = new LogServer;
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([returned] {
    server->run();
    *returned = true;
  }).detach();

  LinkPeer peer;
  ASSERT_EQ(peer.connect(LOG_ENDPOINT, kTimeout, dir.path()), 0);
  const std::string payload = morvik::testing::logPayload(6, "server-test", "through run");
  morvik::testing::DatagramSender writer(dir.path() + "/logdw");
  // Entries are written until one arrives: the socket appears once run()
  // has started the listener, and the endpoint accepts the peer on its own
  // time (until then an entry is lost).
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  bool forwarded = false;
  while (!forwarded && std::chrono::steady_clock::now() < deadline) {
    if (writer.send(morvik::testing::logDatagram(0, 4321, payload)) < 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    LinkRecord record;
    while (!forwarded && peer.receive(&record, LinkPeer::Clock::now() + 100ms) == 0) {
      forwarded = record.channel == LOG_CHANNEL && morvik::testing::recordPayload(record) == payload;
    }
  }
  EXPECT_TRUE(forwarded) << "no entry came through the log-writer socket";
  EXPECT_FALSE(*returned) << "run() returned while its listener serves";
}

}  // namespace
}  // namespace nimbari::MorvikLog
