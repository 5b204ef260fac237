// The control port of the emulated device: the host reads, writes and
// removes guest files (real kernel attributes among them) and runs guest
// programs, one request at a time.
//
// Request: 20-byte little-endian header (u32 op, u32 mode, u32 arg_size,
// u64 data_size), then arg_size bytes of argument (a path, or the argv of a
// program as NUL-terminated strings) and data_size bytes of data (what to
// write). Answer: 20-byte header (i32 status, u64 out_size, u64 err_size)
// and the bytes. Status is 0 or an errno value for file operations, the
// exit status (128+N for signal N) for a program.
#ifndef MORVIK_SIM_VM_CONTROL_PROTOCOL_H
#define MORVIK_SIM_VM_CONTROL_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace morvik::vm {

enum class ControlOp : uint32_t {
  kRead = 1,    // out: the file's bytes
  kWrite = 2,   // creates parent directories; mode = permission bits
  kRemove = 3,  // a file or an empty directory
  kExists = 4,  // status 0 or ENOENT (links are not followed)
  kExec = 5,    // out, err: the program's streams
};

struct ControlRequest {
  static constexpr size_t kSize = 20;
  ControlOp op = ControlOp::kRead;
  uint32_t mode = 0;
  uint32_t argSize = 0;
  uint64_t dataSize = 0;
  void encode(uint8_t* out) const;
  static ControlRequest decode(const uint8_t* in);
};

struct ControlAnswer {
  static constexpr size_t kSize = 20;
  int32_t status = 0;
  uint64_t outSize = 0;
  uint64_t errSize = 0;
  void encode(uint8_t* out) const;
  static ControlAnswer decode(const uint8_t* in);
};

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_CONTROL_PROTOCOL_H
