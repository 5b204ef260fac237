#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <morvik/Message.h>

#include "peer_connection.h"

namespace morvik {

// A received message and the connection it came from, which its handler's
// answers go back to. The connection stays open while the message waits.
struct QueuedMessage {
  std::unique_ptr<Message> message;
  std::shared_ptr<PeerConnection> origin;
};

// The thread of one channel: delivers the channel's messages one at a time,
// in the order they were pushed. The queue is bounded so that a peer that
// floods one channel is slowed down instead of filling memory with payloads
// and descriptors. Not copyable.
class ChannelWorker {
 public:
  using Deliver = std::function<void(QueuedMessage)>;

  ChannelWorker(Deliver deliver, size_t capacity);
  // Stops and joins the thread: a delivery in progress finishes, messages
  // still queued are dropped. Must not run on the worker's own thread.
  ~ChannelWorker();

  ChannelWorker(const ChannelWorker&) = delete;
  ChannelWorker& operator=(const ChannelWorker&) = delete;

  // Queues `message`, waiting while the queue is full. Returns false (and
  // drops the message) once stop was called.
  bool push(QueuedMessage message);
  // No delivery starts after this; wakes a waiting push. Thread-safe.
  void stop();

 private:
  void run();

  const Deliver mDeliver;
  const size_t mCapacity;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<QueuedMessage> mQueue;
  bool mStopping = false;
  std::thread mThread;  // last, so that it starts after everything it uses
};

}  // namespace morvik
