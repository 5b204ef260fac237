// morvik-agent's core: the one owner of a link directory's three endpoint
// connections, serving any number of commands on its own socket.
//
// Each request of a command goes to the daemon in arrival order, and its
// answer back to that command. Status reports go to the command whose
// start or stop they answer (matched per service, in request order) and to
// every watcher; log records to every follower whose minimum priority they
// reach. While any follower runs the daemon forwards at the lowest minimum
// any follower asked for; when the last one leaves, the output the daemon
// had before comes back (for forwarding, which then reaches nobody: a
// minimum no entry reaches, so that the daemon drops entries at once). When the daemon's link goes down, every request
// in flight gets an error, and the agent connects again as soon as the
// daemon is back. A command that leaves at any moment changes nothing for
// the daemon: what would have gone to it is discarded.
//
// run() is the agent's one thread; requestStop() may be called from any
// thread or a signal handler. Not copyable.
#ifndef MORVIK_HOST_AGENT_AGENT_H
#define MORVIK_HOST_AGENT_AGENT_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <peer/link_peer.h>

#include "client_connection.h"
#include "endpoint_link.h"
#include "service_snapshot.h"

namespace morvik::agent {

class Agent {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a stopping agent waits for answers still due from the daemon:
  // leaving before them would make the daemon's answers fail.
  static constexpr std::chrono::seconds kDrainLimit{10};

  // `listener`: the agent's listening socket (seqpacket); `socketPath` is
  // only reported.
  Agent(std::string linkDir, peer::UniqueFd listener, std::string socketPath);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Serves until requestStop(), a command's stop request, or the link
  // directory's removal. Returns 0.
  int run();
  void requestStop();
  // After run(): it ended because the link directory was removed.
  bool linkDirectoryGone() const { return mLinkDirGone; }

 private:
  using Pair = std::pair<int32_t, int32_t>;  // log output mode, minimum priority

  EndpointLink& link(int endpoint);
  void acceptClients();
  void readClient(ClientConnection& client);
  void handleRecord(ClientConnection& client, peer::LinkRecord& record);
  void handleLinkRequest(ClientConnection& client, peer::LinkRecord& record);
  void readLink(EndpointLink& link);
  void handleDaemonRecord(EndpointLink& link, peer::LinkRecord& record);
  void handleStatusReport(const peer::LinkRecord& record);
  void linkDown(EndpointLink& link);
  void requestsSent(EndpointLink& link, const std::vector<EndpointLink::Event>& events);
  void requestsTaken(EndpointLink& link, const std::vector<EndpointLink::Event>& events);
  // Sends the log control the followers and the base setting call for,
  // when it differs from the one in force. `client` hears when it leaves.
  void applyLogControl(uint64_t client, bool always);
  std::optional<Pair> wantedLogControl() const;
  void clientLeft(uint64_t id);
  ClientConnection* client(uint64_t id);
  void sendError(uint64_t client, uint32_t kind, uint32_t channel, const std::string& text);
  void beginStop(uint64_t requester);
  bool drained() const;
  std::string infoText() const;

  std::string mLinkDir;
  std::string mSocketPath;
  peer::UniqueFd mListener;
  peer::UniqueFd mWakeFd;  // eventfd: requestStop()
  std::vector<std::unique_ptr<EndpointLink>> mLinks;
  std::map<uint64_t, std::unique_ptr<ClientConnection>> mClients;
  uint64_t mNextClient = 1;
  ServiceSnapshot mSnapshot;
  std::map<int, std::vector<uint64_t>> mPendingStarts;  // service → commands, oldest first
  std::map<int, std::vector<uint64_t>> mPendingStops;
  std::map<uint64_t, bool> mFollowers;  // client → its control record has left
  std::optional<Pair> mBaseLogControl;  // set by a command, in force without followers
  std::optional<Pair> mAppliedLogControl;
  uint64_t mForwarded = 0;  // commands' requests sent to the daemon
  uint64_t mDelivered = 0;  // records of the daemon handed to a command
  bool mStopping = false;
  bool mLinkDirGone = false;
  std::vector<uint64_t> mStopRequesters;
  Clock::time_point mStopDeadline;
};

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_AGENT_H
