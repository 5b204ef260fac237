/*
 * Wraps a LinkPeer connection with a reader thread that routes each received record by channel: to
 * a sink from setSink, called on the reader thread, or else to a per-channel queue that next()
 * pops under mMutex. connect() resets the shared queue state before starting readLoop. close()
 * shuts the socket down so the blocked receive returns, then joins the reader. The reader's first
 * receive error clears mReading and wakes waiters, so next() stops waiting, though records already
 * queued are still handed out.
 */
#include "channel_peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace morvik::soak {

using peer::LinkPeer;
using peer::LinkRecord;

ChannelPeer::ChannelPeer(std::string linkDir, int endpoint)
    : mLinkDir(std::move(linkDir)), mEndpoint(endpoint) {}

ChannelPeer::~ChannelPeer() { close(); }

void ChannelPeer::setSink(uint32_t channel, Sink sink) { mSinks[channel] = std::move(sink); }

int ChannelPeer::connect(std::chrono::milliseconds timeout) {
  // Any earlier connection and reader are ended first, so a reconnect never leaves two readers on
  // mPeer.
  close();
  if (int r = mPeer.connect(mEndpoint, timeout, mLinkDir); r != 0) return r;
  {
    // The state is reset before the thread starts, so next() cannot see mReading false left over
    // from an earlier ended reader.
    std::lock_guard<std::mutex> lock(mMutex);
    mQueues.clear();
    mReading = true;
    mReaderResult = 0;
  }
  mReader = std::thread([this] { readLoop(); });
  return 0;
}

void ChannelPeer::close() {
  if (mReader.joinable()) {
    // Ends the reader's wait at once; the daemon sees the peer go.
    shutdown(mPeer.fd(), SHUT_RDWR);
    mReader.join();
  }
  mPeer.close();
  std::lock_guard<std::mutex> lock(mMutex);
  mQueues.clear();
  mReading = false;
  mReaderResult = 0;
}

int ChannelPeer::send(uint32_t channel, const std::string& payload, int dmaFd, uint64_t dmaSize) {
  return mPeer.send(channel, payload.data(), payload.size(), dmaFd, dmaSize);
}

int ChannelPeer::sendProto(uint32_t channel, const google::protobuf::MessageLite& message,
                           int dmaFd, uint64_t dmaSize) {
  return send(channel, message.SerializeAsString(), dmaFd, dmaSize);
}

int ChannelPeer::waitUntilTaken(std::chrono::milliseconds timeout) {
  return mPeer.waitUntilTaken(LinkPeer::Clock::now() + timeout);
}

std::optional<LinkRecord> ChannelPeer::next(uint32_t channel, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  auto& queue = mQueues[channel];
  // mQueues[channel] creates an empty queue for a channel not yet seen.
  mArrived.wait_for(lock, timeout, [&] { return !queue.empty() || !mReading; });
  if (queue.empty()) return std::nullopt;
  LinkRecord record = std::move(queue.front());
  queue.pop_front();
  return record;
}

int ChannelPeer::readerResult() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReaderResult;
}

void ChannelPeer::readLoop() {
  for (;;) {
    LinkRecord record;
    // A long deadline: close() ends the wait by shutting the socket down.
    const int r = mPeer.receive(&record, std::chrono::hours(24));
    // A timeout only restarts the wait; any other nonzero result, such as -ECONNRESET, ends the
    // reader.
    if (r == -ETIMEDOUT) continue;
    if (r != 0) {
      std::lock_guard<std::mutex> lock(mMutex);
      mReading = false;
      mReaderResult = r;
      mArrived.notify_all();
      return;
    }
    // mSinks is read without the lock, and sinks run without mMutex held.
    const auto sink = mSinks.find(record.channel);
    if (sink != mSinks.end()) {
      sink->second(record);
      continue;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mQueues[record.channel].push_back(std::move(record));
    mArrived.notify_all();
  }
}

}  // namespace morvik::soak
