#pragma once

#include <cstddef>

#include "unique_fd.h"

namespace morvik {

// Copies `size` bytes into a new memfd sealed against any change, the form
// in which a DMA transfer leaves this side. Returns 0 and sets `*out`, or a
// negative errno.
int makeSealedMemfd(const void* data, size_t size, UniqueFd* out);

}  // namespace morvik
