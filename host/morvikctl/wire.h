// The link's numbers and record layouts under morvikctl's own name.
#ifndef MORVIK_HOST_MORVIKCTL_WIRE_H
#define MORVIK_HOST_MORVIKCTL_WIRE_H

#include <peer/link_wire.h>

namespace morvik::ctl {
namespace wire = peer::wire;
}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_WIRE_H
