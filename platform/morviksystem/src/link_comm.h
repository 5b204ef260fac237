#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <morvik/Comm.h>

#include "channel_worker.h"
#include "link_listener.h"
#include "peer_connection.h"
#include "unique_fd.h"

namespace morvik {

// The Comm of this machine: an endpoint is a listening seqpacket socket,
// records follow RecordHeader, and each channel's handler runs on a
// ChannelWorker of its own.
//
// Threads: the serving loop (a background thread after Open, the caller's
// thread in OpenPersistent) accepts one peer at a time, reads its records
// until it disconnects (also those it sent just before closing) and queues
// each on its channel's worker together with the peer's connection. A
// malformed record disconnects the peer. A handler's Send on its own channel
// answers the connection its message came from: once that peer is gone the
// answer fails with -EPIPE, and it never reaches a later peer. Other sends go
// to the current peer. Close wakes the loop through an eventfd, shuts the
// peer's socket down (which also releases blocked senders) and joins every
// thread.
class LinkComm : public Comm {
 public:
  LinkComm() = default;
  ~LinkComm() override;

  int Open(int endpoint) override;
  int OpenPersistent(int endpoint, bool persistent) override;
  void Close() override;
  int StartReceiving() override;
  int Send(int channel, const HardwareBuffer* buffer, int fd) override;
  int Send(int channel, const void* payload, size_t size, const HardwareBuffer* buffer,
           int fd) override;
  int ReceiveDma(const Message& message, HardwareBuffer* buffer) override;
  void RegisterHandler(int channel, Handler* handler) override;

 private:
  // Binds the endpoint and sets up the session state.
  int bindEndpoint(int endpoint, bool receiving);
  // The serving loop; returns a negative errno, -ECANCELED after Close.
  int serve();
  void servePeer(const std::shared_ptr<PeerConnection>& peer, int wakeFd);
  // Queues a message on its channel's worker; false once stopping.
  bool dispatch(QueuedMessage message);
  // Runs on a channel's worker.
  void deliver(QueuedMessage message);
  // Where a Send on `channel` from this thread goes: the connection of the
  // message a handler of that channel is handling, else the current peer.
  std::shared_ptr<PeerConnection> destination(int channel);
  // Stops the workers and releases the session; after the loop has ended.
  void teardown();

  // Serialises Open, OpenPersistent's set-up and Close; guards mServeThread.
  std::mutex mLifecycleMutex;
  std::thread mServeThread;  // runs serve() after Open

  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;  // a session exists: from binding until teardown ends
  bool mStopping = false;
  bool mReceiving = false;
  // Set at binding, released by teardown; the serving loop uses them
  // without the lock in between.
  std::unique_ptr<LinkListener> mListener;
  UniqueFd mWake;
  std::shared_ptr<PeerConnection> mPeer;
  std::map<int, std::unique_ptr<ChannelWorker>> mWorkers;

  std::mutex mHandlersMutex;
  std::map<int, Handler*> mHandlers;
};

}  // namespace morvik
