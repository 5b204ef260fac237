// The host's side of the control port: one request, its answer. Requests of
// several host processes are serialised by a lock file beside the socket,
// since the port serves one client at a time.
#ifndef MORVIK_SIM_VM_CONTROL_CLIENT_H
#define MORVIK_SIM_VM_CONTROL_CLIENT_H

#include <string>

#include "sim/vm/control_protocol.h"

namespace morvik::vm {

struct ControlResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Sends one request to the control socket at `socketPath`. Returns 0 with
// `*result` filled, or a negative errno when the guest could not be reached:
// -ETIMEDOUT when it did not answer within a minute (a suspended guest does
// not, until a link request wakes it).
int controlRequest(const std::string& socketPath, ControlOp op, uint32_t mode,
                   const std::string& arg, const std::string& data, ControlResult* result);

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_CONTROL_CLIENT_H
