// SimDevice on the emulated co-processor: files and programs of the guest,
// reached over its control port (sim/vm/control_client.h).
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/sim_device.h"
#include "sim/vm/control_client.h"

namespace morvik::sim {
namespace {

using vm::ControlOp;
using vm::ControlResult;

// Sends one operation to the guest's control socket under the root's .vm directory. A failure of
// the socket itself throws, with -r passed to strerror, while a failed operation comes back in
// result.status.
ControlResult request(const std::string& root, ControlOp op, const std::string& arg,
                      const std::string& data = "", uint32_t mode = 0) {
  ControlResult result;
  const int r = vm::controlRequest(root + "/.vm/control.sock", op, mode, arg, data, &result);
  if (r != 0) {
    throw std::runtime_error("the guest's control port failed: " + std::string(strerror(-r)));
  }
  return result;
}

// A program of the build tree stands for the guest's program of that name.
std::string guestProgram(const std::string& program) {
  // Paths already under /system/, /data/ or /bin/ are taken as guest paths and kept. Anything else
  // is mapped to /system/bin by base name: "build/sim/plover" becomes "/system/bin/plover".
  for (const char* prefix : {"/system/", "/data/", "/bin/"}) {
    if (program.rfind(prefix, 0) == 0) return program;
  }
  return "/system/bin/" + program.substr(program.rfind('/') + 1);
}

}  // namespace

bool SimDevice::emulated() {
  const char* device = std::getenv("MORVIK_DEVICE");
  // Only the exact value "vm" selects the guest; an unset variable or any other value means the
  // host simulation.
  return device != nullptr && std::strcmp(device, "vm") == 0;
}

RunResult SimDevice::runInGuest(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env) const {
  if (argv.empty()) throw std::runtime_error("run: empty command");
  std::string args;
  // The exec argument is a list in which every word ends with a NUL. With env {"A=1"} and argv
  // {"x","y"} it becomes "/bin/env\0A=1\0/system/bin/x\0y\0", so env sets the variables and then
  // runs the program.
  if (!env.empty()) args.append("/bin/env").push_back('\0');
  for (const auto& var : env) args.append(var).push_back('\0');
  args.append(guestProgram(argv[0])).push_back('\0');
  for (size_t i = 1; i < argv.size(); ++i) args.append(argv[i]).push_back('\0');
  ControlResult result = request(mRoot, ControlOp::kExec, args);
  RunResult run;
  // Always reported as finished, because the exec request has no deadline.
  run.finished = true;
  run.status = result.status;
  run.out = std::move(result.out);
  run.err = std::move(result.err);
  return run;
}

std::optional<std::string> SimDevice::readGuestFile(const std::string& devicePath) const {
  ControlResult result = request(mRoot, ControlOp::kRead, devicePath);
  // Any non-zero status, such as a missing file, gives nullopt.
  if (result.status != 0) return std::nullopt;
  return std::move(result.out);
}

void SimDevice::writeGuestFile(const std::string& devicePath, const std::string& content,
                               mode_t mode) {
  const ControlResult result = request(mRoot, ControlOp::kWrite, devicePath, content, mode);
  if (result.status != 0) {
    // The guest's status is read as an errno value for the message.
    throw std::runtime_error("cannot write " + devicePath + ": " + strerror(result.status));
  }
}

bool SimDevice::guestPathExists(const std::string& devicePath) const {
  return request(mRoot, ControlOp::kExists, devicePath).status == 0;
}

void SimDevice::removeGuestFile(const std::string& devicePath) {
  // The status is not checked, so removing a missing path does not throw; only a failed control
  // port does.
  request(mRoot, ControlOp::kRemove, devicePath);
}

// The cross build the guest's programs come from, where sim/morvik-vm takes
// them: $MORVIK_CROSS_BUILD_DIR, or build-aarch64 beside the runner's sim/.
std::string SimDevice::guestSampleServicePath() {
  const char* crossDir = std::getenv("MORVIK_CROSS_BUILD_DIR");
  std::string dir;
  // An empty variable counts as unset. Without it, a runner at "/src/sim/morvik-vm" gives
  // "/src/sim", then "/src/build-aarch64/sim/sample-service".
  if (crossDir != nullptr && *crossDir != '\0') {
    dir = crossDir;
  } else {
    const std::string runner = MORVIK_VM_RUNNER;
    const std::string simDir = runner.substr(0, runner.rfind('/'));
    dir = simDir.substr(0, simDir.rfind('/')) + "/build-aarch64";
  }
  return dir + "/sim/sample-service";
}

std::optional<mode_t> SimDevice::guestPermissions(const std::string& devicePath) const {
  const RunResult result = runInGuest({"/bin/stat", "-L", "-c", "%a", devicePath}, {});
  if (result.status != 0 || result.out.empty()) return std::nullopt;
  // "%a" prints the octal mode, such as "644\n"; stoul in base 8 stops at the newline and gives
  // 0644.
  return static_cast<mode_t>(std::stoul(result.out, nullptr, 8));
}

std::optional<std::vector<std::string>> SimDevice::listGuestDirectory(
    const std::string& devicePath) const {
  // One name a line, in the C locale's order, as the host's sort gives it.
  const RunResult result = runInGuest(
      {"/bin/sh", "-c", "test -d \"$1\" && cd \"$1\" && LC_ALL=C ls -A1", "sh", devicePath}, {});
  if (result.status != 0) return std::nullopt;
  std::vector<std::string> names;
  size_t begin = 0;
  // The output is split on newlines; the final newline ends the loop without an empty name, and an
  // empty directory gives an empty list.
  while (begin < result.out.size()) {
    const size_t end = result.out.find('\n', begin);
    names.push_back(result.out.substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return names;
}

bool SimDevice::signalGuest(pid_t pid, int sig) {
  // The result is true only when the guest's kill exits 0.
  return runInGuest({"/bin/kill", "-" + std::to_string(sig), std::to_string(pid)}, {}).status == 0;
}

void SimDevice::installGuestProgram(const std::string& hostBinary, const std::string& devicePath) {
  // The host binary is mapped to its guest program by guestProgram, then copied to devicePath with
  // its directories made and mode 755; both paths go in as arguments.
  const RunResult result =
      runInGuest({"/bin/sh", "-c", "mkdir -p \"$(dirname \"$2\")\" && cp \"$1\" \"$2\" && chmod 755 \"$2\"",
                  "sh", guestProgram(hostBinary), devicePath},
                 {});
  if (result.status != 0) {
    throw std::runtime_error("cannot install " + devicePath + ": " + result.err);
  }
}

}  // namespace morvik::sim
