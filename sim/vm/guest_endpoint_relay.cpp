#include "sim/vm/guest_endpoint_relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/vm/transfer_memfd.h"

namespace morvik::vm {
namespace {

using nimbari::base::UniqueFd;

// How long a session waits for the daemon's endpoint: longer than init's
// longest delay between two starts of the daemon.
constexpr auto kDaemonWait = std::chrono::seconds(60);
// How long a departed peer's last records may wait for the daemon to take them.
constexpr auto kTakeWait = std::chrono::seconds(10);
constexpr auto kReceivePoll = std::chrono::milliseconds(200);

}  // namespace

GuestEndpointRelay::GuestEndpointRelay(int portFd, std::string daemonSocket)
    : mPortFd(portFd), mPort(portFd), mDaemonSocket(std::move(daemonSocket)) {}

GuestEndpointRelay::~GuestEndpointRelay() { closeSession(); }

int GuestEndpointRelay::run() {
  if (const int r = mPort.sendFrame(FrameType::kHello, 0); r != 0) return r;
  for (;;) {
    FrameHeader frame;
    if (const int r = mPort.readFrame(&frame); r != 0) return r;
    switch (frame.type) {
      case FrameType::kConnect:
        closeSession();
        openSession(frame.session);
        break;
      case FrameType::kDisconnect:
        if (frame.session == mSession) closeSession();
        break;
      case FrameType::kRecord:
        if (const int r = forwardRecord(frame.session); r != 0) return r;
        break;
      default:
        std::fprintf(stderr, "morvik-vm-guest: unknown frame type %u\n",
                     static_cast<unsigned>(frame.type));
        return -EPROTO;
    }
  }
}

void GuestEndpointRelay::openSession(uint32_t session) {
  if (mDaemon.connectPath(mDaemonSocket, kDaemonWait) != 0) {
    // The peer learns that nobody serves the endpoint.
    mPort.sendFrame(FrameType::kDisconnect, session);
    return;
  }
  mSession = session;
  mClosing = false;
  mUpstream = std::thread(&GuestEndpointRelay::carryDaemonRecords, this, session);
}

void GuestEndpointRelay::closeSession() {
  if (mDaemon.isConnected()) {
    // A peer that hung up right after sending still has its records
    // delivered, as on the device.
    mDaemon.waitUntilTaken(peer::LinkPeer::Clock::now() + kTakeWait);
    mClosing = true;
    shutdown(mDaemon.fd(), SHUT_RDWR);
  }
  if (mUpstream.joinable()) mUpstream.join();
  mDaemon.close();
  mSession = 0;
}

int GuestEndpointRelay::forwardRecord(uint32_t session) {
  RecordHeader header;
  if (const int r = mPort.readRecordHeader(&header); r != 0) return r;
  std::vector<uint8_t> payload(header.payloadSize);
  if (const int r = mPort.readExact(payload.data(), payload.size()); r != 0) return r;
  UniqueFd transfer;
  if (header.dmaSize != 0) {
    const int r = receiveTransfer(&mPort, header.dmaSize, &transfer);
    if (r == -EPIPE) return r;
    if (r != 0) {
      // No memfd for the transfer: the daemon must not get a record without
      // it, so the peer is disconnected as if the record broke the rules.
      std::fprintf(stderr, "morvik-vm-guest: no memfd for a transfer: %s\n", strerror(-r));
      if (session == mSession) {
        closeSession();
        mPort.sendFrame(FrameType::kDisconnect, session);
      }
      return 0;
    }
  }
  if (session != mSession || !mDaemon.isConnected()) return 0;  // that peer is gone
  mDaemon.send(header.channel, payload.data(), payload.size(), transfer.valid() ? transfer.get() : -1,
               header.dmaSize);
  return 0;
}

void GuestEndpointRelay::carryDaemonRecords(uint32_t session) {
  for (;;) {
    peer::LinkRecord record;
    const int r = mDaemon.receive(&record, kReceivePoll);
    if (r == -ETIMEDOUT && !mClosing) continue;
    if (r != 0) break;
    RecordHeader header;
    header.channel = record.channel;
    header.payloadSize = static_cast<uint32_t>(record.payload.size());
    header.dmaSize = record.dmaSize;
    if (mPort.sendRecord(session, header, record.payload.data(), record.dmaFd.get()) != 0) break;
  }
  // The daemon closed the connection (or the host asked for it): either way
  // the peer of this session is done.
  mPort.sendFrame(FrameType::kDisconnect, session);
}

}  // namespace morvik::vm
