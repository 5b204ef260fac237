// The agent's connection to one endpoint of the daemon, and the requests
// of commands on their way to it.
//
// Requests wait in one queue per channel and leave in arrival order, at
// most kWindow of a channel in flight at the daemon: the daemon queues a
// bounded number of records per channel, and a full queue would hold back
// its other channels too. A request with an answer stays in flight until
// the answer came; one without, until the daemon has read it from the
// connection (nothing of ours left queued in the socket). Answers of one
// channel come in request order, so each channel keeps the commands that
// wait for one in a FIFO.
//
// Owned and used by the agent's one thread; not copyable.
#ifndef MORVIK_HOST_AGENT_ENDPOINT_LINK_H
#define MORVIK_HOST_AGENT_ENDPOINT_LINK_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <peer/link_peer.h>

#include "link_request.h"

namespace morvik::agent {

class EndpointLink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kWindow = 4;

  // What the agent learns about a request that left or ended.
  struct Event {
    uint64_t client;
    uint32_t channel;
    LinkRequest::Kind kind;
    int service;
  };

  EndpointLink(std::string linkDir, int endpoint);
  EndpointLink(const EndpointLink&) = delete;
  EndpointLink& operator=(const EndpointLink&) = delete;

  int endpoint() const { return mEndpoint; }
  const std::string& path() const { return mPath; }
  bool connected() const { return mPeer.isConnected(); }
  peer::LinkPeer& peer() { return mPeer; }

  // Connects when not connected and the retry pause has passed; true when
  // connected afterwards. `eager`: someone waits, retry sooner.
  bool tryConnect(Clock::time_point now, bool eager);
  // Why there is no daemon to talk to, for a command's error line.
  std::string absentReason() const;

  void enqueue(LinkRequest request);
  bool hasQueued() const;
  // Sends what the windows allow. Returns the requests that left.
  std::vector<Event> pump();
  // True when a send found no room and the link waits to be writable.
  bool wantsWrite() const { return mBlocked; }

  // The command an answer on `channel` belongs to: the oldest one waiting
  // there. Nothing when none waits.
  std::optional<uint64_t> takeAnswerRecipient(uint32_t channel);
  // Requests without an answer that the daemon has now read; they leave
  // the windows. Polls the connection's send queue.
  std::vector<Event> collectTaken();
  bool waitsForTaken() const { return !mUntaken.empty(); }

  // Closes the connection: every request in flight is returned (the agent
  // tells their commands); queued ones stay for the next connection.
  std::vector<Event> dropConnection(Clock::time_point now);
  // Queued requests whose wait for a daemon ran out.
  std::vector<Event> expireWaiting(Clock::time_point now);
  // Takes every queued request out (the agent is stopping).
  std::vector<Event> dropQueued();
  bool waitsForAnswers() const;
  // Forgets the queued requests of a command that left.
  void forgetClient(uint64_t client);

 private:
  struct ChannelState {
    std::deque<LinkRequest> queue;
    std::deque<uint64_t> awaitingAnswer;  // clients, oldest first
    int inFlight = 0;
  };

  std::string mPath;
  int mEndpoint;
  peer::LinkPeer mPeer;
  std::map<uint32_t, ChannelState> mChannels;
  std::vector<Event> mUntaken;  // sent, not yet read by the daemon
  bool mBlocked = false;
  Clock::time_point mLastAttempt;
};

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_ENDPOINT_LINK_H
