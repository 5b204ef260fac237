/*
 * Copies a transfer from the stream into a new memfd in chunks of at most 1 MiB, then seals it so
 * its contents and size can no longer change.
 */
#include "sim/vm/transfer_memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace morvik::vm {

int receiveTransfer(PortStream* port, uint64_t size, nimbari::base::UniqueFd* out) {
  nimbari::base::UniqueFd fd(memfd_create("morvik-dma", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) {
    const int error = errno;
    // The bytes are drained anyway so the next frame is read from its start; a stream error
    // outranks the memfd's errno.
    const int r = port->skip(size);
    return r != 0 ? r : -error;
  }
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
  uint64_t done = 0;
  int failure = 0;
  while (done < size) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, chunk.size()));
    if (const int r = port->readExact(chunk.data(), n); r != 0) return r;
    // After a failed write the loop keeps reading to stay in step but stops writing, and the first
    // failure is returned.
    if (failure == 0) failure = writeFully(fd.get(), chunk.data(), n);
    done += n;
  }
  if (failure != 0) return failure;
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return -errno;
  }
  *out = std::move(fd);
  return 0;
}

}  // namespace morvik::vm
