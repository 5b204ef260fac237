/*
 * Adapts a std::function into a channel Handler; OnReceive calls it, when set, with the received
 * message.
 */
#include "channel/function_handler.h"

#include <utility>

namespace morvik {

FunctionHandler::FunctionHandler(Function function) : mFunction(std::move(function)) {}

FunctionHandler::~FunctionHandler() = default;

void FunctionHandler::OnReceive(std::unique_ptr<Message> message, Comm* /*comm*/) {
  if (mFunction) mFunction(*message);
}

}  // namespace morvik
