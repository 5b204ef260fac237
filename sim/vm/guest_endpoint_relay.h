// The guest's half of one link endpoint: frames from the emulator's serial
// port become a connection to the daemon's endpoint socket, and the daemon's
// records go back the same way.
//
// Each host session gets a daemon connection of its own, opened when the
// session starts (waiting for the daemon while init restarts it) and closed
// when the host reports the peer gone, once the daemon has taken every
// record of it: the daemon sees each peer connect and disconnect as the
// device's link shows them. A transfer that arrives in-band is handed over
// as a sealed memfd, as the link delivers it on the device. When the daemon
// closes the connection, the host is told, and it disconnects the peer.
//
// run() reads the port on the calling thread; one more thread per session
// carries the daemon's records. Not copyable.
#ifndef MORVIK_SIM_VM_GUEST_ENDPOINT_RELAY_H
#define MORVIK_SIM_VM_GUEST_ENDPOINT_RELAY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <nimbari-base/unique_fd.h>
#include <peer/link_peer.h>

#include "sim/vm/port_stream.h"

namespace morvik::vm {

class GuestEndpointRelay {
 public:
  GuestEndpointRelay(int portFd, std::string daemonSocket);
  ~GuestEndpointRelay();
  GuestEndpointRelay(const GuestEndpointRelay&) = delete;
  GuestEndpointRelay& operator=(const GuestEndpointRelay&) = delete;

  // Serves the port until it fails; returns the negative errno.
  int run();

 private:
  void openSession(uint32_t session);
  void closeSession();
  int forwardRecord(uint32_t session);
  void carryDaemonRecords(uint32_t session);

  nimbari::base::UniqueFd mPortFd;
  PortStream mPort;
  std::string mDaemonSocket;
  uint32_t mSession = 0;  // 0: no daemon connection
  peer::LinkPeer mDaemon;
  std::atomic<bool> mClosing{false};
  std::thread mUpstream;
};

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_GUEST_ENDPOINT_RELAY_H
