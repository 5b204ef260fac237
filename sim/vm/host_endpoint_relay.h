// The host's half of one link endpoint: the seqpacket socket
// <link dir>/endpoint-N that application-processor peers connect to, carried
// over one serial port of the emulator to the relay in the guest.
//
// The socket is bound once the guest's relay reports in, so a peer that
// connects is served by a running guest. Peers are served one at a time, in
// the order they connected, as on the device. Each peer's records are checked
// against the link's rules here: a record that breaks them never crosses,
// and that peer is disconnected. Every record a peer sent before it hung up
// crosses before its disconnect does. Records the daemon sends for a peer
// that is gone are dropped; when the daemon closes its side, the peer is
// disconnected.
//
// start() runs two threads: one serves peers (peer to guest), one reads the
// port (guest to peer). Not copyable; the threads run for the life of the
// process.
#ifndef MORVIK_SIM_VM_HOST_ENDPOINT_RELAY_H
#define MORVIK_SIM_VM_HOST_ENDPOINT_RELAY_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nimbari-base/unique_fd.h>

#include "peer_connection.h"
#include "sim/vm/guest_console.h"
#include "sim/vm/port_stream.h"

namespace morvik::vm {

class HostEndpointRelay {
 public:
  HostEndpointRelay(int endpoint, int portFd, std::string socketPath, GuestConsole* console);
  HostEndpointRelay(const HostEndpointRelay&) = delete;
  HostEndpointRelay& operator=(const HostEndpointRelay&) = delete;

  void start();

 private:
  void servePeers();
  void readPort();
  int listen();
  void servePeer(nimbari::base::UniqueFd peer);
  void disconnectPeer(uint32_t session);

  const int mEndpoint;
  nimbari::base::UniqueFd mPortFd;
  PortStream mPort;
  const std::string mSocketPath;
  GuestConsole* mConsole;

  std::mutex mMutex;
  std::condition_variable mGuestReady;
  bool mHello = false;
  uint32_t mLastSession = 0;
  // A peer that left while the guest sleeps: its disconnect waits for the
  // guest to wake rather than waking it. Peer-serving thread only.
  uint32_t mDeferredDisconnect = 0;
  uint32_t mSession = 0;  // the peer being served; 0: none
  std::shared_ptr<PeerConnection> mPeer;  // its connection
  nimbari::base::UniqueFd mNeverWakes;     // PeerConnection::receive wants one
};

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_HOST_ENDPOINT_RELAY_H
