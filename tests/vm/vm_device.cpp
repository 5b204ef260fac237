/*
 * Drives an emulated test device through an external runner program: construction runs its create
 * step and keeps the printed root path, destruction runs its destroy step, and boot starts its run
 * step as a long-lived process with output files under that root. File reads, writes, existence
 * checks and program runs go over the control socket under the root through one request helper.
 * That helper throws only when the socket call fails; guest-side failures come back as a status.
 */
#include "vm_device.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/vm/control_client.h"

extern char** environ;

namespace morvik::vmtest {
namespace {

using vm::ControlOp;
using vm::ControlResult;

// Runs the runner with args to its end and returns its standard output.
std::string runRunner(const std::string& stateDir, const std::vector<std::string>& args) {
  // The process id and this counter keep successive runs' files apart, such as "-4321-1" and then
  // "-4321-2".
  static int runs = 0;
  const std::string base = stateDir + "/morvik-vm-runner-" + std::to_string(getpid()) + "-" +
                           std::to_string(++runs);
  std::vector<std::string> command = {VmDevice::runnerPath()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** var = environ; *var; ++var) env.emplace_back(*var);
  auto runner = sim::SimProcess::start(command, env, base + ".out", base + ".err", base + ".info");
  const std::optional<int> status = runner->wait(std::chrono::minutes(5));
  std::string output = runner->out();
  const std::string errors = runner->err();
  // The process object is released before its three files are removed, so no run leaves files in
  // the state directory.
  runner.reset();
  for (const char* suffix : {".out", ".err", ".info"}) unlink((base + suffix).c_str());
  // A timeout leaves status empty, which also compares unequal to 0 and throws.
  if (status != 0) throw std::runtime_error("morvik-vm " + args[0] + " failed: " + errors);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

ControlResult request(const std::string& socket, ControlOp op, const std::string& arg,
                      const std::string& data = "", uint32_t mode = 0) {
  ControlResult result;
  const int r = vm::controlRequest(socket, op, mode, arg, data, &result);
  // A nonzero result is a negated errno, flipped back for strerror.
  if (r != 0) throw std::runtime_error("the guest's control port failed: " + std::string(strerror(-r)));
  return result;
}

}  // namespace

VmDevice::VmDevice() : mRoot(runRunner(tempDir(), {"create", "--no-build"})) {
  if (mRoot.empty()) throw std::runtime_error("the runner made no device");
}

VmDevice::~VmDevice() {
  try {
    runRunner(tempDir(), {"destroy", mRoot});
  } catch (const std::exception&) {
    // Nothing sensible to do in a destructor; the device stays behind.
  }
}

std::unique_ptr<sim::SimProcess> VmDevice::boot(const std::string& program,
                                                const std::vector<std::string>& env) {
  // Each boot gets its own numbered files, such as boot-1.out and then boot-2.out.
  const std::string base = mRoot + "/.vm/boot-" + std::to_string(++mBoots);
  std::vector<std::string> command = {runnerPath(), "run", "--root", mRoot, "--info-file",
                                      base + ".info"};
  for (const auto& var : env) {
    command.push_back("--env");
    command.push_back(var);
  }
  // This marks the end of the runner's options, so the program path is never read as one.
  command.push_back("--");
  command.push_back(program);
  std::vector<std::string> hostEnv;
  for (char** var = environ; *var; ++var) hostEnv.emplace_back(*var);
  return sim::SimProcess::start(command, hostEnv, base + ".out", base + ".err", base + ".info");
}

std::optional<std::string> VmDevice::readFile(const std::string& guestPath) const {
  ControlResult result = request(controlSocket(), ControlOp::kRead, guestPath);
  // Any nonzero guest status, not only a missing file, yields no value.
  if (result.status != 0) return std::nullopt;
  return std::move(result.out);
}

void VmDevice::writeFile(const std::string& guestPath, const std::string& content, mode_t mode) {
  const ControlResult result = request(controlSocket(), ControlOp::kWrite, guestPath, content, mode);
  if (result.status != 0) {
    throw std::runtime_error("cannot write " + guestPath + ": " + strerror(result.status));
  }
}

bool VmDevice::exists(const std::string& guestPath) const {
  return request(controlSocket(), ControlOp::kExists, guestPath).status == 0;
}

sim::RunResult VmDevice::run(const std::vector<std::string>& argv) {
  std::string args;
  // Each argument ends with a NUL, so {"/bin/killall","morvikmanager"} becomes
  // "/bin/killall\0morvikmanager\0".
  for (const auto& arg : argv) args.append(arg).push_back('\0');
  ControlResult result = request(controlSocket(), ControlOp::kExec, args);
  sim::RunResult run;
  run.finished = true;
  run.status = result.status;
  run.out = std::move(result.out);
  run.err = std::move(result.err);
  return run;
}

std::string VmDevice::runnerPath() { return MORVIK_VM_RUNNER; }

}  // namespace morvik::vmtest
