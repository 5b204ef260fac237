#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace morvik {

// A block of memory that receives DMA transfers.
//
// Allocate reserves address space only: pages that are never touched cost
// nothing, so a buffer for a large transfer is cheap until it is filled.
// A transfer whose file is sealed against shrinking is mapped in place over
// the reservation (copy-on-write), so its bytes are never copied again; any
// other file is copied in. Writing to the buffer never changes the sender's
// file. Not copyable; not safe for concurrent use.
class HardwareBuffer {
 public:
  // `flags` is reserved and must be 0. Returns null if `flags` is not 0 or
  // the address space cannot be reserved. A size of 0 gives a valid buffer
  // whose GetData is not null.
  static std::unique_ptr<HardwareBuffer> Allocate(size_t size, int flags);
  ~HardwareBuffer();

  HardwareBuffer(const HardwareBuffer&) = delete;
  HardwareBuffer& operator=(const HardwareBuffer&) = delete;

  void* GetData();
  const void* GetData() const;
  size_t GetSize() const;

  // Places the first `size` bytes of the regular file `fd` at the start of
  // the buffer. Does not take ownership of `fd`. Returns 0, -EINVAL if `size`
  // exceeds GetSize() or `fd` is negative, -EIO if the file holds fewer than
  // `size` bytes, or another negative errno. On failure the buffer's content
  // is unspecified but the buffer stays usable.
  int LoadFrom(int fd, uint64_t size);

 private:
  HardwareBuffer(void* data, size_t size, size_t reserved);

  int copyFrom(int fd, uint64_t size);

  void* mData;
  size_t mSize;
  size_t mReserved;  // length of the mapping, whole pages
};

}  // namespace morvik
