#pragma once

#include <functional>
#include <memory>

#include <morvik/Comm.h>
#include <morvik/Handler.h>
#include <morvik/Message.h>

namespace morvik {

// A channel handler made of a function object. The function sees the message
// only for the duration of the call; the message is freed when it returns.
// Runs on the channel library's thread for the channel.
class FunctionHandler : public Handler {
 public:
  using Function = std::function<void(const Message&)>;

  explicit FunctionHandler(Function function);
  ~FunctionHandler() override;

  FunctionHandler(const FunctionHandler&) = delete;
  FunctionHandler& operator=(const FunctionHandler&) = delete;

  // Calls the function with `message`; `comm` is not used.
  void OnReceive(std::unique_ptr<Message> message, Comm* comm) override;

 private:
  Function mFunction;
};

}  // namespace morvik
