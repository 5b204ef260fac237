#pragma once

#include <memory>

#include <morvik/Message.h>

namespace morvik {

class Comm;

// Receives the messages of one channel. The channel library calls OnReceive
// on the channel's own thread, one message at a time in arrival order;
// handlers of different channels may run at the same time. The handler owns
// `message`; `comm` is the channel object that received it.
class Handler {
 public:
  virtual ~Handler();
  virtual void OnReceive(std::unique_ptr<Message> message, Comm* comm) = 0;
};

}  // namespace morvik
