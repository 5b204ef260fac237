#include <peer/memfd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace morvik::peer {
namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

int createMemfd(UniqueFd* out) {
  out->reset(memfd_create("morvik-dma", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  return out->valid() ? 0 : -errno;
}

int writeAll(int fd, const uint8_t* data, size_t size) {
  while (size != 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Copies `in` from its current offset to its end onto the end of `out`;
// `*done` counts the bytes. Each step is bounded so that progress shows.
// The kernel copies only up to the size the file claims: for files of
// virtual file systems it may report the end at once, so the rest (all of
// such a file) is read plainly until read() says it ended.
int copyToEnd(int in, int out, uint64_t claimed, uint64_t limit, uint64_t* done,
              const std::function<void(uint64_t)>& progress) {
  constexpr size_t kStep = 64u << 20;
  bool kernelCopy = true;
  bool sendfileCopy = true;
  std::vector<uint8_t> chunk;
  for (;;) {
    // One byte beyond the limit tells a file of exactly `limit` bytes from
    // a larger one.
    const size_t want = limit - *done >= kStep ? kStep : static_cast<size_t>(limit - *done + 1);
    ssize_t n = -1;
    if (*done >= claimed) kernelCopy = sendfileCopy = false;
    if (kernelCopy) {
      n = copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n < 0 && errno != EINTR) kernelCopy = false;  // not supported here
    } else if (sendfileCopy) {
      n = sendfile(out, in, nullptr, want);
      if (n < 0 && errno != EINTR) sendfileCopy = false;
    } else {
      chunk.resize(1 << 20);
      n = read(in, chunk.data(), std::min(want, chunk.size()));
      if (n > 0) {
        if (int r = writeAll(out, chunk.data(), static_cast<size_t>(n)); r != 0) return r;
      } else if (n < 0 && errno != EINTR) {
        return -errno;
      }
    }
    if (n == 0) return 0;
    if (n > 0) {
      *done += static_cast<uint64_t>(n);
      if (*done > limit) return -EFBIG;
      if (progress) progress(*done);
    }
  }
}

}  // namespace

int makeMemfd(const void* data, size_t size, UniqueFd* out) {
  UniqueFd fd;
  if (int r = createMemfd(&fd); r != 0) return r;
  if (int r = writeAll(fd.get(), static_cast<const uint8_t*>(data), size); r != 0) return r;
  if (fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return -errno;
  *out = std::move(fd);
  return 0;
}

int makeMemfdFromFile(const std::string& path, UniqueFd* out, uint64_t* size, uint64_t limit,
                      const std::function<void(uint64_t)>& progress) {
  UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return -errno;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (static_cast<uint64_t>(st.st_size) > limit) return -EFBIG;
  UniqueFd fd;
  if (int r = createMemfd(&fd); r != 0) return r;
  uint64_t length = 0;
  if (int r = copyToEnd(in.get(), fd.get(), static_cast<uint64_t>(st.st_size), limit, &length, progress); r != 0) return r;
  if (fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return -errno;
  *out = std::move(fd);
  *size = length;
  return 0;
}

}  // namespace morvik::peer
