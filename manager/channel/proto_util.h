#pragma once

#include <google/protobuf/message_lite.h>

#include <morvik/Comm.h>
#include <morvik/HardwareBuffer.h>
#include <morvik/Message.h>

namespace morvik {

// Sends `proto` as one message on `channel`: serialised into a buffer of
// exactly its size, which is released after the send. `buffer` (may be null)
// travels as the message's DMA transfer. Returns -ENOMEM (-12) if the buffer
// cannot be allocated, -EINVAL (-22) if serialisation fails, else the result
// of Comm::Send.
int SendProto(Comm* comm, int channel, const google::protobuf::MessageLite& proto,
              const HardwareBuffer* buffer);

// Parses the payload of `message` into `proto`; false if it does not parse.
bool MessageToProto(const Message& message, google::protobuf::MessageLite* proto);

}  // namespace morvik
