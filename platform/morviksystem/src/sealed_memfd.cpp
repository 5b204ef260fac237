/*
 * Builds the read-only form of a transfer. A memfd created with sealing allowed is filled, then
 * sealed against shrinking, growing, writing and any further sealing before it is handed out.
 */
#include "sealed_memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "retry.h"

namespace morvik {

int makeSealedMemfd(const void* data, size_t size, UniqueFd* out) {
  UniqueFd fd(memfd_create("morvik-dma", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return -errno;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // write may store fewer bytes than asked, so each pass resumes at done. A size of 0 skips the
  // loop and yields an empty sealed memfd.
  while (done < size) {
    const ssize_t n = retryOnEintr([&] { return write(fd.get(), bytes + done, size - done); });
    if (n < 0) return -errno;
    done += static_cast<size_t>(n);
  }
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return -errno;
  }
  *out = std::move(fd);
  return 0;
}

}  // namespace morvik
