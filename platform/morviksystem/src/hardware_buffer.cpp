#include <morvik/HardwareBuffer.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "retry.h"

namespace morvik {
namespace {

constexpr int kReserveProt = PROT_READ | PROT_WRITE;
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Rounds up to whole pages; 0 when that overflows.
size_t wholePages(uint64_t size) {
  const size_t page = pageSize();
  if (size > std::numeric_limits<size_t>::max() - (page - 1)) return 0;
  return static_cast<size_t>((size + page - 1) / page * page);
}

// A file that cannot shrink can be mapped without the risk of SIGBUS when
// the sender truncates it later.
bool cannotShrink(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) != 0;
}

}  // namespace

std::unique_ptr<HardwareBuffer> HardwareBuffer::Allocate(size_t size, int flags) {
  if (flags != 0) return nullptr;
  const size_t reserved = wholePages(size == 0 ? 1 : size);
  if (reserved == 0) return nullptr;
  void* data = mmap(nullptr, reserved, kReserveProt, kReserveFlags, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  return std::unique_ptr<HardwareBuffer>(new HardwareBuffer(data, size, reserved));
}

HardwareBuffer::HardwareBuffer(void* data, size_t size, size_t reserved)
    : mData(data), mSize(size), mReserved(reserved) {}

HardwareBuffer::~HardwareBuffer() { munmap(mData, mReserved); }

void* HardwareBuffer::GetData() { return mData; }

const void* HardwareBuffer::GetData() const { return mData; }

size_t HardwareBuffer::GetSize() const { return mSize; }

int HardwareBuffer::LoadFrom(int fd, uint64_t size) {
  if (fd < 0 || size > mSize) return -EINVAL;
  if (size == 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (static_cast<uint64_t>(st.st_size) < size) return -EIO;
  if (cannotShrink(fd)) {
    // Whole pages of the file replace the same pages of the reservation; the
    // last page may show file bytes beyond `size`, which lie inside the
    // reservation and are the sender's own.
    //
    // The pages are entered all at once (MAP_POPULATE) instead of one fault
    // at a time as the buffer is read: on a virtual machine those faults
    // cost more than copying the bytes. Populating a writable private
    // mapping would copy every page, so it is populated read-only and made
    // writable afterwards; a page still becomes the buffer's own copy only
    // when it is first written.
    void* mapped =
        mmap(mData, wholePages(size), PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
    if (mapped != MAP_FAILED && mprotect(mData, wholePages(size), kReserveProt) == 0) return 0;
    // A failed fixed mapping may have punched a hole, and a read-only one
    // cannot be copied into: restore the reservation.
    if (mmap(mData, wholePages(size), kReserveProt, kReserveFlags | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
      return -errno;
    }
  }
  return copyFrom(fd, size);
}

int HardwareBuffer::copyFrom(int fd, uint64_t size) {
  auto* out = static_cast<uint8_t*>(mData);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = retryOnEintr([&] {
      return pread(fd, out + done, static_cast<size_t>(size - done), static_cast<off_t>(done));
    });
    if (n < 0) return -errno;
    if (n == 0) return -EIO;  // the sender shrank the file under us
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace morvik
