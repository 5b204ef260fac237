/*
 * Packs the request and answer headers into 20-byte little-endian layouts and back. op, mode and
 * argSize take 4 bytes each at offsets 0, 4 and 8, and dataSize takes 8 bytes at 12. status takes
 * 4 bytes, followed by outSize and errSize at 8 bytes each.
 */
#include "sim/vm/control_protocol.h"

#include "little_endian.h"

namespace morvik::vm {

void ControlRequest::encode(uint8_t* out) const {
  putLe(out, static_cast<uint32_t>(op), 4);
  putLe(out + 4, mode, 4);
  putLe(out + 8, argSize, 4);
  putLe(out + 12, dataSize, 8);
}

ControlRequest ControlRequest::decode(const uint8_t* in) {
  ControlRequest request;
  request.op = static_cast<ControlOp>(getLe(in, 4));
  request.mode = static_cast<uint32_t>(getLe(in + 4, 4));
  request.argSize = static_cast<uint32_t>(getLe(in + 8, 4));
  request.dataSize = getLe(in + 12, 8);
  return request;
}

void ControlAnswer::encode(uint8_t* out) const {
  putLe(out, static_cast<uint32_t>(status), 4);
  putLe(out + 4, outSize, 8);
  putLe(out + 12, errSize, 8);
}

ControlAnswer ControlAnswer::decode(const uint8_t* in) {
  ControlAnswer answer;
  // Going through uint32_t restores negative statuses, so -1 round-trips.
  answer.status = static_cast<int32_t>(static_cast<uint32_t>(getLe(in, 4)));
  answer.outSize = getLe(in + 4, 8);
  answer.errSize = getLe(in + 12, 8);
  return answer;
}

}  // namespace morvik::vm
