// The guest's side of the control port (see control_protocol.h): serves one
// request after another for as long as the guest runs. While no host client
// is connected the port reads as closed, and the server waits for the next.
#ifndef MORVIK_SIM_VM_GUEST_CONTROL_H
#define MORVIK_SIM_VM_GUEST_CONTROL_H

#include <string>
#include <vector>

#include "sim/vm/control_protocol.h"

namespace morvik::vm {

class GuestControl {
 public:
  explicit GuestControl(int portFd) : mPortFd(portFd) {}
  GuestControl(const GuestControl&) = delete;
  GuestControl& operator=(const GuestControl&) = delete;

  // Never returns.
  [[noreturn]] void run();

 private:
  struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
  };

  Outcome serve(const ControlRequest& request, const std::string& arg, const std::string& data);
  static Outcome runProgram(const std::vector<std::string>& argv);

  int mPortFd;
};

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_GUEST_CONTROL_H
