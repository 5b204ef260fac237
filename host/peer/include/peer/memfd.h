#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <peer/unique_fd.h>

namespace morvik::peer {

// DMA transfers leave the application processor as memfds. These helpers
// make one sealed against shrinking, growing and writing, so that the
// receiver may map it in place without fearing that it changes under it.
// Each returns 0 and sets `*out`, or a negative errno.

// A memfd holding a copy of `size` bytes at `data`.
int makeMemfd(const void* data, size_t size, UniqueFd* out);

// A memfd holding a copy of the regular file at `path`; `*size` receives
// its length. The file is read to its end, not to the size it claims, so
// that files of the kernel's virtual file systems (which claim 0 bytes)
// copy whole. The copy is made in the kernel where it can be
// (copy_file_range, then sendfile), with plain reads and writes as the last
// resort. -EFBIG when the file holds more than `limit` bytes (a file that
// claims more is refused before anything is copied); -EINVAL for anything
// but a regular file. `progress`, when given, hears the bytes copied so
// far after each step.
int makeMemfdFromFile(const std::string& path, UniqueFd* out, uint64_t* size,
                      uint64_t limit = UINT64_MAX,
                      const std::function<void(uint64_t)>& progress = nullptr);

}  // namespace morvik::peer
