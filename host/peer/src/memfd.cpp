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

// Copies `size` bytes from the start of `in` to the current end of `out`.
int copyFile(int in, int out, uint64_t size) {
  uint64_t done = 0;
  bool kernelCopy = true;
  bool sendfileCopy = true;
  std::vector<uint8_t> chunk;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
    ssize_t n = -1;
    if (kernelCopy) {
      loff_t offset = static_cast<loff_t>(done);
      n = copy_file_range(in, &offset, out, nullptr, want, 0);
      if (n < 0 && errno != EINTR) kernelCopy = false;  // not supported here
    } else if (sendfileCopy) {
      off_t offset = static_cast<off_t>(done);
      n = sendfile(out, in, &offset, want);
      if (n < 0 && errno != EINTR) sendfileCopy = false;
    } else {
      chunk.resize(1 << 20);
      n = pread(in, chunk.data(), std::min(want, chunk.size()), static_cast<off_t>(done));
      if (n > 0) {
        if (int r = writeAll(out, chunk.data(), static_cast<size_t>(n)); r != 0) return r;
      } else if (n < 0 && errno != EINTR) {
        return -errno;
      }
    }
    if (n == 0) return -EIO;  // the file shrank while being copied
    if (n > 0) done += static_cast<uint64_t>(n);
  }
  return 0;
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

int makeMemfdFromFile(const std::string& path, UniqueFd* out, uint64_t* size) {
  UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return -errno;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  UniqueFd fd;
  if (int r = createMemfd(&fd); r != 0) return r;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (int r = copyFile(in.get(), fd.get(), length); r != 0) return r;
  if (fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return -errno;
  *out = std::move(fd);
  *size = length;
  return 0;
}

}  // namespace morvik::peer
