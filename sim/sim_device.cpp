/*
 * Implements the simulated device on top of an external runner program. The constructor asks the
 * runner to "create" a device root and keeps the path it prints, and the destructor asks it to
 * "destroy" that path. Spawning builds a runner "run" command line from the device options, binds
 * and environment, then hands it to SimProcess together with per-run output and info files. The
 * file, permission and signal methods work on host paths under the root, except that each one
 * first checks emulated() and, when that is true, forwards to its guest counterpart. Properties
 * are plain files, so they follow the same file path.
 */
#include "sim/sim_device.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The process environment, declared by POSIX but not by any header included here;
// currentEnvironment copies it so the runner inherits the caller's variables.
extern char** environ;

namespace morvik::sim {

namespace {

namespace fs = std::filesystem;

// Runs a runner sub-command on the host and returns its standard output.
std::string runRunner(const std::vector<std::string>& args) {
  // Each word is wrapped in single quotes so that popen's shell keeps a path containing spaces as
  // one argument.
  std::string command = "'" + SimDevice::runnerPath() + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // A failure to start (-1), a death by signal and a non-zero exit all throw, so callers only ever
  // see the output of a successful command.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + command);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  // environ ends with a null pointer.
  for (char** var = environ; *var; ++var) env.emplace_back(*var);
  return env;
}

}  // namespace

// The default options turn sample services on and leave the private network, private pids and the
// tmpfs off.
SimDevice::SimDevice() : SimDevice(SimDeviceOptions{}) {}

SimDevice::SimDevice(const SimDeviceOptions& options) : mOptions(options) {
  std::vector<std::string> args = {"create"};
  // An empty sample service path leaves the flag out, so the root is created without the sample
  // service.
  if (options.sampleServices && !sampleServicePath().empty()) {
    args.push_back("--sample-service");
    args.push_back(sampleServicePath());
  }
  // The device is never left half made: empty output or a path that is not a directory throws
  // before construction finishes.
  mRoot = runRunner(args);
  if (mRoot.empty() || !fs::is_directory(mRoot)) {
    throw std::runtime_error("the runner made no device root");
  }
}

SimDevice::~SimDevice() {
  try {
    // The same path that "create" printed is handed back. Any failure is swallowed, because a
    // destructor must not throw.
    runRunner({"destroy", mRoot});
  } catch (const std::exception&) {
    // Nothing sensible to do in a destructor; the root stays behind.
  }
}

std::string SimDevice::hostPath(const std::string& devicePath) const {
  // A relative path gets a separator ("data/x" becomes "<root>/data/x"), while an absolute one is
  // appended as it is ("/data/x" also becomes "<root>/data/x"). An empty path gives "<root>/".
  if (devicePath.empty() || devicePath[0] != '/') return mRoot + "/" + devicePath;
  return mRoot + devicePath;
}

std::unique_ptr<SimProcess> SimDevice::spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env,
                                             const std::vector<Bind>& binds) {
  // Both spawn variants go through start; the restarting variant takes no binds.
  return start(argv, env, binds, false);
}

std::unique_ptr<SimProcess> SimDevice::spawnRestarting(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& env) {
  return start(argv, env, {}, true);
}

std::unique_ptr<SimProcess> SimDevice::start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env,
                                             const std::vector<Bind>& binds, bool restarting) {
  // An empty argv is rejected before the counter moves, so it uses up no run number.
  if (argv.empty()) throw std::runtime_error("spawn: empty command");
  // The counter is pre-incremented per device, so the first run uses "<root>/.sim/run-1" and the
  // third uses run-3, each with its own .out, .err and .info files.
  const std::string base = mRoot + "/.sim/run-" + std::to_string(++mRunCount);
  std::vector<std::string> command = {runnerPath(), "run", "--root", mRoot, "--info-file",
                                      base + ".info"};
  if (mOptions.privateNetwork) {
    command.push_back("--net");
    command.push_back("none");
  }
  if (mOptions.privatePids) {
    command.push_back("--pid");
    command.push_back("private");
  }
  if (mOptions.servicesTmpfsBytes != 0) {
    command.push_back("--services-tmpfs");
    command.push_back(std::to_string(mOptions.servicesTmpfsBytes));
  }
  for (const auto& bind : binds) {
    command.push_back(bind.readOnly ? "--ro-bind" : "--bind");
    command.push_back(bind.hostPath + ":" + bind.devicePath);
  }
  for (const auto& var : env) {
    command.push_back("--env");
    command.push_back(var);
  }
  if (restarting) command.push_back("--restart");
  // "--" ends the runner's own options, so program arguments that begin with '-' reach the
  // program.
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  // The runner itself gets the host environment; the caller's env entries travel as --env flags
  // and are applied inside the device.
  return SimProcess::start(command, currentEnvironment(), base + ".out", base + ".err",
                           base + ".info", restarting);
}

RunResult SimDevice::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  // On the emulated device the guest request has no deadline, so timeout is not used there.
  if (emulated()) return runInGuest(argv, env);
  auto process = spawn(argv, env);
  RunResult result;
  if (auto status = process->wait(timeout)) {
    result.finished = true;
    result.status = *status;
  } else {
    // After a timeout the whole group is killed. A program that still does not end within 30 s is
    // reported with status -1.
    process->killGroup(SIGKILL);
    result.status = process->wait(std::chrono::seconds(30)).value_or(-1);
  }
  // Output is collected only after the process has ended, so it holds everything the program
  // wrote.
  result.out = process->out();
  result.err = process->err();
  return result;
}

void SimDevice::installProgram(const std::string& hostBinary, const std::string& devicePath) {
  if (emulated()) return installGuestProgram(hostBinary, devicePath);
  const fs::path target = hostPath(devicePath);
  fs::create_directories(target.parent_path());
  // The copy overwrites an existing file so a program can be installed again; the mode is then set
  // to 0755 whatever the source's mode was.
  fs::copy_file(hostBinary, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
}

void SimDevice::writeFile(const std::string& devicePath, const std::string& content, mode_t mode) {
  if (emulated()) return writeGuestFile(devicePath, content, mode);
  const fs::path target = hostPath(devicePath);
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream is closed before it is checked, so a failure to flush is caught too. The mode is
  // applied only after the write, so a read-only mode such as 0444 cannot block it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target.string());
  fs::permissions(target, fs::perms(mode));
}

std::optional<std::string> SimDevice::readFile(const std::string& devicePath) const {
  if (emulated()) return readGuestFile(devicePath);
  std::ifstream in(hostPath(devicePath), std::ios::binary);
  // A missing or unreadable file gives nullopt rather than an empty string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SimDevice::exists(const std::string& devicePath) const {
  if (emulated()) return guestPathExists(devicePath);
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as existing, unlike
  // permissions(), which uses stat.
  return lstat(hostPath(devicePath).c_str(), &st) == 0;
}

void SimDevice::removeFile(const std::string& devicePath) {
  if (emulated()) return removeGuestFile(devicePath);
  std::error_code ignored;
  // Errors are ignored, so removing a missing path is a no-op; fs::remove deletes only a file or
  // an empty directory.
  fs::remove(hostPath(devicePath), ignored);
}

std::optional<mode_t> SimDevice::permissions(const std::string& devicePath) const {
  if (emulated()) return guestPermissions(devicePath);
  struct stat st;
  if (stat(hostPath(devicePath).c_str(), &st) != 0) return std::nullopt;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
  // regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

std::optional<std::vector<std::string>> SimDevice::listDirectory(
    const std::string& devicePath) const {
  if (emulated()) return listGuestDirectory(devicePath);
  std::error_code error;
  // The error_code overload turns a missing path into false instead of an exception.
  if (!fs::is_directory(hostPath(devicePath), error)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(hostPath(devicePath))) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator yields entries in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool SimDevice::signal(pid_t pid, int sig) {
  if (emulated()) return signalGuest(pid, sig);
  // The id goes straight to the host's kill; any errno, such as ESRCH or EPERM, gives false.
  return ::kill(pid, sig) == 0;
}

void SimDevice::setProperty(const std::string& key, const std::string& value) {
  // Each key is one file written with mode 0644 and no added newline, so property() returns
  // exactly what was set.
  writeFile("/data/property/" + key, value);
}

std::optional<std::string> SimDevice::property(const std::string& key) const {
  return readFile("/data/property/" + key);
}

std::unique_ptr<LogReceiver> SimDevice::listenLogs() {
  return std::make_unique<LogReceiver>(socketDir() + "/logdw");
}

// The choice is made on every call from the environment; both macros are paths fixed at build
// time.
std::string SimDevice::runnerPath() { return emulated() ? MORVIK_VM_RUNNER : MORVIK_SIM_RUNNER; }

std::string SimDevice::sampleServicePath() {
  return emulated() ? guestSampleServicePath() : MORVIK_SIM_SAMPLE_SERVICE;
}

}  // namespace morvik::sim
