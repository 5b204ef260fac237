// The two halves of an endpoint's relay joined by a socket pair in place of
// the emulator's serial port: a peer on the host's endpoint socket, a
// stand-in daemon listening where the guest relay looks for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>
#include <peer/memfd.h>

#include "sim/vm/guest_console.h"
#include "sim/vm/guest_endpoint_relay.h"
#include "sim/vm/host_endpoint_relay.h"

namespace morvik::vm {
namespace {

using namespace std::chrono_literals;
using nimbari::base::UniqueFd;
using peer::LinkPeer;
using peer::LinkRecord;

constexpr auto kTimeout = 10s;
constexpr int kEndpoint = 6;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in morvik-vm-host: a port whose other end is gone fails a write
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(mDir.path().empty());
    const std::string daemonPath = mDir.path() + "/daemon-endpoint";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", daemonPath.c_str());
    mDaemonListener.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(mDaemonListener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              0);
    ASSERT_EQ(listen(mDaemonListener.get(), 4), 0);

    int port[2], console[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, port), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, console), 0);
    mConsoleGuestEnd.reset(console[1]);
    // The host relay's threads run for the life of the process, so the relay
    // and its console are left to them; the end of the port ends the thread
    // that reads it.
    auto* hostConsole = new GuestConsole(console[0], open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto* host = new HostEndpointRelay(kEndpoint, port[0], mDir.path() + "/endpoint-6", hostConsole);
    host->start();
    mGuestPort = port[1];
    mGuest = std::make_unique<GuestEndpointRelay>(port[1], daemonPath);
    mGuestThread = std::thread([this] { mGuest->run(); });
  }

  void TearDown() override {
    shutdown(mGuestPort, SHUT_RDWR);  // the guest relay's port reads as closed
    mGuestThread.join();
  }

  int connectPeer(LinkPeer* peer) { return peer->connect(kEndpoint, kTimeout, mDir.path()); }

  // The daemon's side of the next session the guest relay opens.
  std::unique_ptr<PeerConnection> acceptSession() {
    pollfd ready = {mDaemonListener.get(), POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return nullptr;
    return std::make_unique<PeerConnection>(
        UniqueFd(accept4(mDaemonListener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

  PeerConnection::Received receive(PeerConnection* session, std::unique_ptr<Message>* message) {
    return session->receive(mNeverWakes.get(), message);
  }

  nimbari::testing::ScopedTempDir mDir;
  UniqueFd mDaemonListener;
  UniqueFd mConsoleGuestEnd;
  UniqueFd mNeverWakes{eventfd(0, EFD_CLOEXEC)};
  int mGuestPort = -1;
  std::unique_ptr<GuestEndpointRelay> mGuest;
  std::thread mGuestThread;
};

TEST_F(RelayTest, RecordsAndTransfersCrossBothWays) {
  LinkPeer peer;
  ASSERT_EQ(connectPeer(&peer), 0);
  std::string blob(5u << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 1021);
  UniqueFd transfer;
  ASSERT_EQ(peer::makeMemfd(blob.data(), blob.size(), &transfer), 0);
  const std::string request = "push request";
  ASSERT_EQ(peer.send(5, request.data(), request.size(), transfer.get(), blob.size()), 0);

  auto session = acceptSession();
  ASSERT_TRUE(session);
  std::unique_ptr<Message> message;
  ASSERT_EQ(receive(session.get(), &message), PeerConnection::Received::kMessage);
  EXPECT_EQ(message->GetChannelId(), 5);
  EXPECT_EQ(std::string(static_cast<const char*>(message->GetPayload()), message->GetPayloadSize()),
            request);
  ASSERT_EQ(message->GetDmaBufferSize(), blob.size());
  // The daemon gets what the link delivers on the device: a sealed memfd.
  const int seals = fcntl(message->GetDmaFd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK), F_SEAL_WRITE | F_SEAL_SHRINK);
  std::string received(blob.size(), '\0');
  ASSERT_EQ(pread(message->GetDmaFd(), received.data(), received.size(), 0),
            static_cast<ssize_t>(received.size()));
  EXPECT_TRUE(received == blob);

  RecordHeader answer;
  answer.channel = 5;
  answer.payloadSize = 2;
  ASSERT_EQ(session->send(answer, "ok", -1), 0);
  LinkRecord record;
  ASSERT_EQ(peer.receive(&record, kTimeout), 0);
  EXPECT_EQ(record.channel, 5u);
  EXPECT_EQ(std::string(record.payload.begin(), record.payload.end()), "ok");
}

TEST_F(RelayTest, APeerThatLeavesHasItsRecordsDeliveredThenItsDisconnect) {
  {
    LinkPeer peer;
    ASSERT_EQ(connectPeer(&peer), 0);
    for (uint32_t channel = 1; channel <= 3; ++channel) {
      ASSERT_EQ(peer.send(channel, "x", 1), 0);
    }
  }
  auto session = acceptSession();
  ASSERT_TRUE(session);
  for (int channel = 1; channel <= 3; ++channel) {
    std::unique_ptr<Message> message;
    ASSERT_EQ(receive(session.get(), &message), PeerConnection::Received::kMessage);
    EXPECT_EQ(message->GetChannelId(), channel);
  }
  std::unique_ptr<Message> message;
  EXPECT_EQ(receive(session.get(), &message), PeerConnection::Received::kClosed);
}

TEST_F(RelayTest, ARecordThatBreaksTheRulesDisconnectsItsPeerOnly) {
  LinkPeer bad;
  ASSERT_EQ(connectPeer(&bad), 0);
  const uint8_t shortRecord[5] = {4, 0, 0, 0, 0};
  ASSERT_EQ(bad.sendRaw(shortRecord, sizeof(shortRecord)), 0);
  LinkRecord record;
  EXPECT_EQ(bad.receive(&record, kTimeout), -ECONNRESET);
  // The daemon saw that peer come and go without a record.
  auto first = acceptSession();
  ASSERT_TRUE(first);
  std::unique_ptr<Message> message;
  EXPECT_EQ(receive(first.get(), &message), PeerConnection::Received::kClosed);

  LinkPeer good;
  ASSERT_EQ(connectPeer(&good), 0);
  ASSERT_EQ(good.send(4, nullptr, 0), 0);
  auto second = acceptSession();
  ASSERT_TRUE(second);
  ASSERT_EQ(receive(second.get(), &message), PeerConnection::Received::kMessage);
  EXPECT_EQ(message->GetChannelId(), 4);
}

TEST_F(RelayTest, TheDaemonClosingItsSideDisconnectsThePeer) {
  LinkPeer peer;
  ASSERT_EQ(connectPeer(&peer), 0);
  ASSERT_EQ(peer.send(4, nullptr, 0), 0);
  auto session = acceptSession();
  ASSERT_TRUE(session);
  session.reset();
  LinkRecord record;
  EXPECT_EQ(peer.receive(&record, kTimeout), -ECONNRESET);
}

}  // namespace
}  // namespace morvik::vm
