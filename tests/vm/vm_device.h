// The emulated co-processor for tests: a device made by sim/morvik-vm
// (from the prepared cache: run "sim/morvik-vm prepare" first), booted with
// the daemon under the guest's init, its link directory on the host, and its
// files and programs reached over the guest's control port.
//
// Ownership: the object owns the device directory and removes it on
// destruction; destroy the SimProcess of the guest before it. One thread at
// a time. Setup failures throw std::runtime_error.
#ifndef MORVIK_TESTS_VM_VM_DEVICE_H
#define MORVIK_TESTS_VM_VM_DEVICE_H

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "sim/sim_process.h"

namespace morvik::vmtest {

class VmDevice {
 public:
  VmDevice();
  ~VmDevice();
  VmDevice(const VmDevice&) = delete;
  VmDevice& operator=(const VmDevice&) = delete;

  const std::string& root() const { return mRoot; }
  // Host path of the link directory, where endpoint-N appear.
  std::string linkDir() const { return mRoot + "/dev/socket/morvik"; }

  // Boots the guest; its init starts `program` (a guest path) and starts it
  // again whenever it exits. env entries are "NAME=VALUE". The process's
  // standard error carries the guest's console.
  std::unique_ptr<sim::SimProcess> boot(const std::string& program = "/system/bin/morvikmanager",
                                        const std::vector<std::string>& env = {});

  // Guest files, kernel attributes among them. A failure to reach the guest
  // throws.
  std::optional<std::string> readFile(const std::string& guestPath) const;
  void writeFile(const std::string& guestPath, const std::string& content, mode_t mode = 0644);
  bool exists(const std::string& guestPath) const;
  // Runs a guest program to its end.
  sim::RunResult run(const std::vector<std::string>& argv);

  static std::string runnerPath();

 private:
  std::string controlSocket() const { return mRoot + "/.vm/control.sock"; }

  std::string mRoot;
  int mBoots = 0;
};

}  // namespace morvik::vmtest

#endif  // MORVIK_TESTS_VM_VM_DEVICE_H
