/*
 * Runs one thread per worker that pops messages from a bounded deque and passes each to the
 * deliver callback with the lock released. push and the thread wake each other through one
 * condition variable.
 */
#include "channel_worker.h"

#include <utility>

namespace morvik {

ChannelWorker::ChannelWorker(Deliver deliver, size_t capacity)
    : mDeliver(std::move(deliver)), mCapacity(capacity), mThread([this] { run(); }) {}

ChannelWorker::~ChannelWorker() {
  stop();
  mThread.join();
}

bool ChannelWorker::push(QueuedMessage message) {
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return mStopping || mQueue.size() < mCapacity; });
  if (mStopping) return false;
  mQueue.push_back(std::move(message));
  mChanged.notify_all();
  return true;
}

void ChannelWorker::stop() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopping = true;
  mChanged.notify_all();
}

void ChannelWorker::run() {
  for (;;) {
    QueuedMessage message;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait(lock, [this] { return mStopping || !mQueue.empty(); });
      // Checked before the queue, so messages still queued when stop is called are dropped, not
      // delivered.
      if (mStopping) return;
      message = std::move(mQueue.front());
      mQueue.pop_front();
      mChanged.notify_all();
    }
    mDeliver(std::move(message));
  }
}

}  // namespace morvik
