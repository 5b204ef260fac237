#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <peer/unique_fd.h>

namespace morvik::peer {

// DMA transfers leave the application processor as memfds. These helpers
// make one sealed against shrinking, growing and writing, so that the
// receiver may map it in place without fearing that it changes under it.
// Each returns 0 and sets `*out`, or a negative errno.

// A memfd holding a copy of `size` bytes at `data`.
int makeMemfd(const void* data, size_t size, UniqueFd* out);

// A memfd holding a copy of the file at `path`; `*size` receives its length.
// The copy is made in the kernel where it can be (copy_file_range, then
// sendfile), with plain reads and writes as the last resort.
int makeMemfdFromFile(const std::string& path, UniqueFd* out, uint64_t* size);

}  // namespace morvik::peer
