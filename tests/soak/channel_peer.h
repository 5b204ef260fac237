// One endpoint of the daemon as the application processor sees it: a link
// connection with a reader thread that sorts the records it receives by
// channel, so that a test can send on one thread while answers, status
// reports and log records arrive in any order.
//
// Records of a channel that has a sink are handed to the sink on the reader
// thread as they arrive; the others wait in a queue per channel until next()
// takes them. When the connection ends on the daemon's side the reader
// stops, and next() fails at once from then on.
//
// Ownership: owns the connection and the reader thread; close() or the
// destructor shuts the connection down and joins the thread. Not copyable.
// One thread at a time calls the member functions; sinks run on the reader.
#ifndef MORVIK_TESTS_SOAK_CHANNEL_PEER_H
#define MORVIK_TESTS_SOAK_CHANNEL_PEER_H

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <peer/link_peer.h>

namespace morvik::soak {

class ChannelPeer {
 public:
  using Sink = std::function<void(const peer::LinkRecord&)>;

  ChannelPeer(std::string linkDir, int endpoint);
  ~ChannelPeer();
  ChannelPeer(const ChannelPeer&) = delete;
  ChannelPeer& operator=(const ChannelPeer&) = delete;

  // Records of `channel` go to `sink` from the next connect() on.
  void setSink(uint32_t channel, Sink sink);

  // Connects (waiting up to `timeout` for the endpoint) and starts the
  // reader. 0 or a negative errno.
  int connect(std::chrono::milliseconds timeout);
  // Hangs up and joins the reader; queued records are dropped.
  void close();
  bool connected() const { return mPeer.isConnected(); }

  // 0 or a negative errno, as LinkPeer::send.
  int send(uint32_t channel, const std::string& payload, int dmaFd = -1, uint64_t dmaSize = 0);
  int sendProto(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd = -1,
                uint64_t dmaSize = 0);
  // As LinkPeer::waitUntilTaken.
  int waitUntilTaken(std::chrono::milliseconds timeout);

  // The oldest queued record of `channel`, waiting up to `timeout`; nothing
  // at the deadline or once the connection has ended.
  std::optional<peer::LinkRecord> next(uint32_t channel, std::chrono::milliseconds timeout);
  // next() parsed as `Proto`; nothing when no record came or it did not parse.
  template <typename Proto>
  std::optional<Proto> nextProto(uint32_t channel, std::chrono::milliseconds timeout) {
    auto record = next(channel, timeout);
    Proto message;
    if (!record || !message.ParseFromArray(record->payload.data(),
                                           static_cast<int>(record->payload.size()))) {
      return std::nullopt;
    }
    return message;
  }

  // Why the reader stopped: 0 while it runs or after close(), else the
  // receive error (-ECONNRESET when the daemon's side went away).
  int readerResult();

 private:
  void readLoop();

  const std::string mLinkDir;
  const int mEndpoint;
  peer::LinkPeer mPeer;
  std::map<uint32_t, Sink> mSinks;  // changed only while no reader runs
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::map<uint32_t, std::deque<peer::LinkRecord>> mQueues;  // guarded by mMutex
  bool mReading = false;                                      // guarded by mMutex
  int mReaderResult = 0;                                      // guarded by mMutex
  std::thread mReader;
};

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_CHANNEL_PEER_H
