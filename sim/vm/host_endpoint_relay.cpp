/*
 * Relays one link endpoint between host peers on a seqpacket socket and the guest's relay on a
 * serial port. start() detaches two threads that share mHello, mSession and mPeer under mMutex.
 * servePeers waits for the guest's hello, binds the socket, then serves accepted peers one at a
 * time, sending their records as frames tagged with a fresh session number. readPort reads frames
 * from the guest and hands each record to the current peer when its session matches. A hello or a
 * matching disconnect from the guest shuts that peer down, which ends servePeer's receive loop.
 */
#include "sim/vm/host_endpoint_relay.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/vm/transfer_memfd.h"

namespace morvik::vm {
namespace {

using nimbari::base::UniqueFd;

// The power endpoint's suspend channel: the record that puts the guest to
// sleep, after which nothing may reach it until it is asleep.
constexpr int kPowerEndpoint = 0;
constexpr uint32_t kSuspendChannel = 2;

}  // namespace

// The eventfd is never written here, so it never wakes PeerConnection::receive.
HostEndpointRelay::HostEndpointRelay(int endpoint, int portFd, std::string socketPath,
                                     GuestConsole* console)
    : mEndpoint(endpoint),
      mPortFd(portFd),
      mPort(portFd),
      mSocketPath(std::move(socketPath)),
      mConsole(console),
      mNeverWakes(eventfd(0, EFD_CLOEXEC)) {}

void HostEndpointRelay::start() {
  // Both threads are detached and use this, so the relay must stay alive for the rest of the
  // process.
  std::thread(&HostEndpointRelay::readPort, this).detach();
  std::thread(&HostEndpointRelay::servePeers, this).detach();
}

int HostEndpointRelay::listen() {
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", mSocketPath.c_str());
  // A socket file left at the path would make bind fail, so it is removed first.
  unlink(mSocketPath.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    std::fprintf(stderr, "morvik-vm: cannot listen at %s: %s\n", mSocketPath.c_str(),
                 strerror(errno));
    return -1;
  }
  // Ownership of the descriptor passes to the caller, which wraps it again.
  return fd.release();
}

void HostEndpointRelay::servePeers() {
  {
    std::unique_lock<std::mutex> lock(mMutex);
    // The socket is only bound after the guest's relay sent its hello.
    mGuestReady.wait(lock, [this] { return mHello; });
  }
  const UniqueFd listener(listen());
  if (!listener.valid()) return;
  for (;;) {
    UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) {
      // Only these errors are retried; any other ends the thread and leaves the socket unserved.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "morvik-vm: endpoint %d: accept failed: %s\n", mEndpoint,
                   strerror(errno));
      return;
    }
    servePeer(std::move(peer));
  }
}

void HostEndpointRelay::servePeer(UniqueFd peerFd) {
  auto peer = std::make_shared<PeerConnection>(std::move(peerFd));
  uint32_t session;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Sessions start at 1, because 0 means no peer: the first peer gets 1, the next 2.
    session = ++mLastSession;
    mSession = session;
    mPeer = peer;
  }
  mConsole->beforeSend();
  // A disconnect held back while the guest slept is sent before the next connect.
  if (mDeferredDisconnect != 0) {
    mPort.sendFrame(FrameType::kDisconnect, mDeferredDisconnect);
    mDeferredDisconnect = 0;
  }
  mPort.sendFrame(FrameType::kConnect, session);
  for (;;) {
    std::unique_ptr<Message> message;
    const PeerConnection::Received received = peer->receive(mNeverWakes.get(), &message);
    if (received == PeerConnection::Received::kMalformed) {
      std::fprintf(stderr,
                   "morvik-vm: endpoint %d: a record broke the link's rules; peer disconnected\n",
                   mEndpoint);
    }
    // Both a malformed record and the peer's end stop the loop, and either way the peer is
    // disconnected.
    if (received != PeerConnection::Received::kMessage) break;
    mConsole->beforeSend();
    if (mPort.sendRecord(session, *message) != 0) break;
    if (mEndpoint == kPowerEndpoint &&
        message->GetChannelId() == static_cast<int>(kSuspendChannel)) {
      mConsole->suspendRequested();
    }
  }
  disconnectPeer(session);
  // While the guest sleeps, a frame would wake it, so the disconnect waits for the next peer.
  if (mConsole->awake()) {
    mPort.sendFrame(FrameType::kDisconnect, session);
  } else {
    mDeferredDisconnect = session;
  }
}

void HostEndpointRelay::disconnectPeer(uint32_t session) {
  std::lock_guard<std::mutex> lock(mMutex);
  // The session check keeps a stale caller from dropping a newer peer.
  if (mSession != session || !mPeer) return;
  mPeer->shutdown();
  mPeer.reset();
  mSession = 0;
}

void HostEndpointRelay::readPort() {
  std::vector<uint8_t> payload;
  for (;;) {
    FrameHeader frame;
    if (mPort.readFrame(&frame) != 0) break;
    if (frame.type == FrameType::kHello) {
      std::lock_guard<std::mutex> lock(mMutex);
      // A relay that started again has no daemon connections left.
      if (mPeer) mPeer->shutdown();
      mHello = true;
      mGuestReady.notify_all();
      continue;
    }
    if (frame.type == FrameType::kDisconnect) {
      std::lock_guard<std::mutex> lock(mMutex);
      // servePeer sees its peer's end and reports the session over.
      if (mSession == frame.session && mPeer) mPeer->shutdown();
      continue;
    }
    // Any frame type other than hello, disconnect or record ends reading.
    if (frame.type != FrameType::kRecord) break;
    RecordHeader header;
    if (mPort.readRecordHeader(&header) != 0) break;
    payload.resize(header.payloadSize);
    if (mPort.readExact(payload.data(), payload.size()) != 0) break;
    UniqueFd transfer;
    // Only -EPIPE ends the loop; on any other failure the record still goes on, without a
    // descriptor.
    if (header.dmaSize != 0 && receiveTransfer(&mPort, header.dmaSize, &transfer) == -EPIPE) {
      break;
    }
    std::shared_ptr<PeerConnection> peer;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The peer is copied under the lock so the send runs outside it; a record for a past session
      // is dropped.
      if (mSession == frame.session) peer = mPeer;
    }
    if (peer) peer->send(header, payload.data(), transfer.valid() ? transfer.get() : -1);
  }
  std::fprintf(stderr, "morvik-vm: endpoint %d: the guest's port closed\n", mEndpoint);
}

}  // namespace morvik::vm
