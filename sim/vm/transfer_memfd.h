// DMA transfers cross the emulator's serial ports in-band; each side turns
// them back into what the link carries: a memfd sealed against any change.
#ifndef MORVIK_SIM_VM_TRANSFER_MEMFD_H
#define MORVIK_SIM_VM_TRANSFER_MEMFD_H

#include <cstdint>

#include <nimbari-base/unique_fd.h>

#include "sim/vm/port_stream.h"

namespace morvik::vm {

// Reads `size` bytes from the stream into a new sealed memfd. Returns 0 and
// sets `*out`, or a negative errno: -EPIPE when the stream ended, another one
// when the memfd failed, in which case the bytes were still consumed and the
// stream stays in step.
int receiveTransfer(PortStream* port, uint64_t size, nimbari::base::UniqueFd* out);

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_TRANSFER_MEMFD_H
