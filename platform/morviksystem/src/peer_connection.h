#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <morvik/Message.h>

#include "record_header.h"
#include "unique_fd.h"

namespace morvik {

// The connection to the one peer an endpoint serves. One reader thread
// receives; any thread may send (writes are serialised). The descriptor is
// closed when the last owner lets go, so a sender can never write to a
// descriptor number that was reused. Not copyable.
class PeerConnection {
 public:
  enum class Received {
    kMessage,    // *message holds the record
    kClosed,     // the peer went away
    kMalformed,  // the record broke the rules; it was dropped, descriptors closed
    kCancelled,  // the wake descriptor became readable
    kFailed,     // the socket failed
  };

  explicit PeerConnection(UniqueFd fd);

  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Waits for the next record. Reader thread only.
  Received receive(int wakeFd, std::unique_ptr<Message>* message);

  // Sends one record; `dmaFd` (not taken over) is attached when >= 0.
  // Returns 0, -EPIPE when the peer is gone or the connection was shut down,
  // or another negative errno. Never raises SIGPIPE. Thread-safe.
  int send(const RecordHeader& header, const void* payload, int dmaFd);

  // Ends both directions: the reader and blocked senders return at once.
  // Thread-safe.
  void shutdown();

 private:
  UniqueFd mFd;
  std::mutex mSendMutex;
  std::vector<uint8_t> mReceiveBuffer;  // reader thread only
};

}  // namespace morvik
