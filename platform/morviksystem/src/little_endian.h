// Little-endian field access for the fixed layouts of the link's records
// (and of the relays that carry them), independent of the host's byte order.
#ifndef MORVIK_MORVIKSYSTEM_LITTLE_ENDIAN_H
#define MORVIK_MORVIKSYSTEM_LITTLE_ENDIAN_H

#include <cstdint>

namespace morvik {

// Writes the low `bytes` bytes of `value` to `out`, least significant first.
inline void putLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads `bytes` bytes at `in`, least significant first.
inline uint64_t getLe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

}  // namespace morvik

#endif  // MORVIK_MORVIKSYSTEM_LITTLE_ENDIAN_H
