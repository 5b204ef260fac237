/*
 * Bridges protobuf and channel messages. SendProto serialises into a heap buffer of exactly the
 * message's size and hands it to Comm::Send. MessageToProto parses a received payload, refusing
 * sizes the int-based parser cannot take.
 */
#include "channel/proto_util.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>

namespace morvik {

int SendProto(Comm* comm, int channel, const google::protobuf::MessageLite& proto,
              const HardwareBuffer* buffer) {
  const size_t size = proto.ByteSizeLong();
  // The runtime serialises at most INT_MAX bytes into an array.
  if (size > INT_MAX) return -EINVAL;
  // Nothrow, so a failed allocation yields -ENOMEM instead of throwing.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  if (!bytes) return -ENOMEM;
  if (!proto.SerializeToArray(bytes.get(), static_cast<int>(size))) return -EINVAL;
  return comm->Send(channel, bytes.get(), size, buffer, -1);
}

bool MessageToProto(const Message& message, google::protobuf::MessageLite* proto) {
  if (proto == nullptr || message.GetPayloadSize() > INT_MAX) return false;
  return proto->ParseFromArray(message.GetPayload(), static_cast<int>(message.GetPayloadSize()));
}

}  // namespace morvik
