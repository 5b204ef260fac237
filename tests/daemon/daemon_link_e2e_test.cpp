// The daemon's side of the link with peers that come and go: every request
// a peer sent is carried out, also when it closed right after sending; an
// answer goes to the connection of its request or nowhere, and a failed
// answer ends the daemon, which the device then restarts; a flood held
// behind a busy handler holds its peer back instead of piling up in the
// daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <peer/link_peer.h>
#include <peer/memfd.h>
#include <peer/unique_fd.h>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"
#include "sim/sim_device.h"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using peer::LinkPeer;
using peer::LinkRecord;
using peer::UniqueFd;
using sim::SimDevice;
using sim::SimProcess;
using sim::waitUntil;
namespace fs = std::filesystem;
namespace proto = ::MorvikManagerService;

constexpr auto kTimeout = 30s;

// The failure line of an answer that found its peer gone.
std::string failedAnswer(const std::string& expression) {
  return " F MorvikManagerServer: Check failed: " + expression + " == 0 (" + expression +
         "=-32, 0=0) ";
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

int openDescriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

class DaemonLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mDaemon) {
      EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("runtime error")));
    }
  }

  void connect(LinkPeer& peer) {
    ASSERT_EQ(peer.connect(MANAGER_ENDPOINT, kTimeout, mDevice.linkDir()), 0) << mDaemon->err();
  }

  // A FIFO at /data/services/1/<name>: a push into it waits in the daemon
  // until the test opens the other end.
  std::string makeFifo(const std::string& name) {
    const std::string path = mDevice.hostPath("/data/services/1/" + name);
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  static int sendPush(LinkPeer& peer, const std::string& path, const std::string& content) {
    proto::PushFileRequest request;
    request.set_file_mode(0644);
    request.set_file_size(content.size());
    request.set_file_path(path);
    UniqueFd memfd;
    if (int r = peer::makeMemfd(content.data(), content.size(), &memfd); r != 0) return r;
    const std::string bytes = request.SerializeAsString();
    return peer.send(PUSH_FILE, bytes.data(), bytes.size(), memfd.get(), content.size());
  }

  static int sendStart(LinkPeer& peer, proto::Service service) {
    proto::StartServiceRequest request;
    request.set_service(service);
    const std::string bytes = request.SerializeAsString();
    return peer.send(START_SERVICE, bytes.data(), bytes.size());
  }

  // Opens the FIFO's reading end, which lets a waiting push go on, and reads
  // what the push wrote.
  static std::string drainFifo(const std::string& path, size_t size) {
    UniqueFd reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::string content;
    char buffer[256];
    while (reader.valid() && content.size() < size) {
      pollfd readable = {reader.get(), POLLIN, 0};
      if (poll(&readable, 1, 30'000) != 1) break;
      const ssize_t n = read(reader.get(), buffer, sizeof(buffer));
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
    return content;
  }

  SimDevice mDevice;
  std::unique_ptr<SimProcess> mDaemon;
};

TEST_F(DaemonLinkTest, EveryStartRequestOfPeersThatCloseRightAfterSendingIsHandled) {
  constexpr int kPeers = 100;
  mDaemon = mDevice.spawn({MORVIKMANAGER});
  for (int i = 0; i < kPeers; ++i) {
    LinkPeer peer;
    connect(peer);
    // A service that is not there: each request handled logs one line.
    ASSERT_EQ(sendStart(peer, proto::SERVICE_PLOVER), 0);
  }
  // One channel's requests are handled in order: once the report of a last
  // request (for another service) is back, every earlier one was handled.
  LinkPeer last;
  connect(last);
  ASSERT_EQ(sendStart(last, proto::SERVICE_SISKIN), 0);
  bool reported = false;
  LinkRecord record;
  while (!reported && last.receive(&record, kTimeout) == 0) {
    proto::ServiceStatusResponse report;
    ASSERT_TRUE(report.ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size())));
    EXPECT_EQ(report.error(), proto::ERROR_SERVICE_NOT_FOUND);
    reported = report.service() == proto::SERVICE_SISKIN;
  }
  ASSERT_TRUE(reported) << mDaemon->err();
  EXPECT_EQ(countOf(mDaemon->err(), "Morvik service not found at: \"/data/services/4/"), kPeers);
  EXPECT_TRUE(mDaemon->running());
}

TEST_F(DaemonLinkTest, AnAnswerForAPeerThatLeftNeverReachesTheNextPeerAndTheDeviceRestartsTheDaemon) {
  mDaemon = mDevice.spawnRestarting({MORVIKMANAGER});
  const pid_t first = mDaemon->pid();
  ASSERT_GT(first, 0);
  const std::string fifo = makeFifo("pipe");

  // A's push waits for the FIFO's reader; A does not wait for its answer.
  LinkPeer a;
  connect(a);
  ASSERT_EQ(sendPush(a, "pipe", "abc"), 0);
  a.close();
  // B, served after A, only pings.
  LinkPeer b;
  connect(b);
  ASSERT_EQ(b.send(WATCHDOG, nullptr, 0), 0);
  LinkRecord record;
  ASSERT_EQ(b.receive(&record, kTimeout), 0) << mDaemon->err();
  EXPECT_EQ(record.channel, static_cast<uint32_t>(WATCHDOG));

  EXPECT_EQ(drainFifo(fifo, 3), "abc");
  // A's answer cannot be sent: the daemon ends, and B gets nothing but that.
  const int received = b.receive(&record, kTimeout);
  EXPECT_EQ(received, -ECONNRESET) << "B received a record on channel " << record.channel;
  const std::string pushCheck = "morvik::SendProto(mComm.get(), PUSH_FILE, response, nullptr)";
  EXPECT_TRUE(waitUntil(
      [&] { return mDaemon->err().find(failedAnswer(pushCheck)) != std::string::npos; }, kTimeout))
      << mDaemon->err();

  // The device's init starts it again, and it serves.
  const pid_t second = mDaemon->waitForRestart(first, kTimeout);
  ASSERT_GT(second, 0) << mDaemon->err();
  EXPECT_THAT(mDaemon->err(), HasSubstr("morvik-sim: morvikmanager exited with status 134 "
                                        "(signal 6); restarting in 0 s\n"));
  LinkPeer c;
  connect(c);
  ASSERT_EQ(c.send(WATCHDOG, nullptr, 0), 0);
  ASSERT_EQ(c.receive(&record, kTimeout), 0) << mDaemon->err();
  EXPECT_EQ(record.channel, static_cast<uint32_t>(WATCHDOG));
}

TEST_F(DaemonLinkTest, PushesFloodedBehindAWaitingPushHoldThePeerBackAndFewDescriptorsOpen) {
  // Far more than a channel's queue holds: were the queue unbounded, the
  // daemon would take them all, with a descriptor each.
  constexpr int kFlood = 2000;
  constexpr int kQueueBound = 64;
  mDaemon = mDevice.spawn({MORVIKMANAGER});
  const std::string fifo = makeFifo("pipe");
  LinkPeer peer;
  connect(peer);
  ASSERT_EQ(peer.send(WATCHDOG, nullptr, 0), 0);
  LinkRecord record;
  ASSERT_EQ(peer.receive(&record, kTimeout), 0) << mDaemon->err();
  const int descriptorsBefore = openDescriptors(mDaemon->pid());

  ASSERT_EQ(sendPush(peer, "pipe", "abc"), 0);
  ASSERT_EQ(fcntl(peer.fd(), F_SETFL, O_NONBLOCK), 0);
  int flooded = 0;
  bool heldBack = false;
  while (flooded < kFlood && !heldBack) {
    const int r = sendPush(peer, "flood", "x");
    if (r == 0) {
      ++flooded;
    } else {
      ASSERT_EQ(r, -EAGAIN);
      // Held back: the socket stays full for as long as the push waits.
      pollfd writable = {peer.fd(), POLLOUT, 0};
      heldBack = poll(&writable, 1, 500) == 0;
    }
  }
  ASSERT_TRUE(heldBack) << flooded << " pushes taken without pause";
  EXPECT_LE(openDescriptors(mDaemon->pid()), descriptorsBefore + kQueueBound + 4);

  // Once the first push is written, every push is answered and done.
  ASSERT_EQ(fcntl(peer.fd(), F_SETFL, 0), 0);
  EXPECT_EQ(drainFifo(fifo, 3), "abc");
  for (int i = 0; i <= flooded; ++i) {
    ASSERT_EQ(peer.receive(&record, kTimeout), 0) << i << " of " << flooded + 1;
    proto::PushFileResponse answer;
    ASSERT_TRUE(answer.ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size())));
    EXPECT_EQ(answer.error(), proto::ERROR_NONE) << answer.file_path();
  }
  EXPECT_EQ(mDevice.readFile("/data/services/1/flood").value_or(""), "x");
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(mDaemon->pid()) <= descriptorsBefore; },
                        kTimeout))
      << openDescriptors(mDaemon->pid()) - descriptorsBefore << " descriptors more than before";
}

}  // namespace
}  // namespace morvik
