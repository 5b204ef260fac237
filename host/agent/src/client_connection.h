// One command connected to the agent, and what the agent still has to
// hand it.
//
// Records that do not fit into the socket wait in a queue of their own, so
// that a command that reads slowly never stalls the agent. Answers are
// always kept; log records only up to kLogQueueLimit, beyond which they
// are dropped and counted, and the count reaches the follower as a
// kDropped record at the place of the gap. The agent discards the queue
// when the command leaves.
//
// Owned and used by the agent's one thread; not copyable.
#ifndef MORVIK_HOST_AGENT_CLIENT_CONNECTION_H
#define MORVIK_HOST_AGENT_CLIENT_CONNECTION_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include <peer/link_peer.h>

namespace morvik::agent {

class ClientConnection {
 public:
  static constexpr size_t kLogQueueLimit = 1024;

  ClientConnection(uint64_t id, peer::UniqueFd fd);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  uint64_t id() const { return mId; }
  peer::LinkPeer& peer() { return mPeer; }
  bool gone() const { return mGone; }
  void markGone() { mGone = true; }

  // Hands a record to the command, now or once its socket has room.
  void send(uint32_t channel, const std::vector<uint8_t>& payload);
  // A log record for a follower: dropped and counted when its queue is full.
  void sendLog(uint32_t channel, const std::vector<uint8_t>& payload);
  // Sends queued records while the socket takes them.
  void flush();
  bool wantsWrite() const { return !mQueue.empty() && !mGone; }
  // Nothing left to hand over.
  bool idle() const { return mQueue.empty(); }

  // The command's settings.
  std::chrono::milliseconds connectWait{0};
  bool watcher = false;
  bool follower = false;
  int minPriority = 0;
  bool closeWhenIdle = false;  // end the connection once everything is out

 private:
  struct Outgoing {
    uint32_t channel;
    std::vector<uint8_t> payload;
    bool log;
  };

  bool trySend(const Outgoing& record);

  uint64_t mId;
  peer::LinkPeer mPeer;
  std::deque<Outgoing> mQueue;
  size_t mQueuedLogs = 0;
  uint64_t mDropped = 0;
  bool mGone = false;
};

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_CLIENT_CONNECTION_H
