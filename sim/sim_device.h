// A simulated device for tests: a fresh device root in a temporary directory
// and the runner (sim/morvik-sim) that starts programs inside it.
//
// Inside the device the fixed paths of the system (/data/..., /system/bin,
// /sys/..., /dev/socket) are the root's directories; the build tree is
// visible at its own path, so built programs run as they are. The device
// shares the host's process ids; the socket directory is shared with the
// host, so host-side code reaches the link endpoints and the log-writer
// socket through linkDir() and socketDir().
//
// Ownership: the object owns the root and removes it on destruction. It does
// not own the processes it spawns: destroy every SimProcess before its
// SimDevice (declare the device first). One thread at a time.
// Setup failures throw std::runtime_error.
#ifndef MORVIK_SIM_SIM_DEVICE_H
#define MORVIK_SIM_SIM_DEVICE_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/log_receiver.h"
#include "sim/sim_process.h"
#include "sim/wait_until.h"

namespace morvik::sim {

struct SimDeviceOptions {
  // Runs every program of the device in the device's own network namespace
  // (loopback only) instead of the host's network.
  bool privateNetwork = false;
  // Installs the sample service under the built-in service names of
  // /system/bin (each one logs "started" and waits for SIGTERM unless a
  // "<program>.conf" file beside it says otherwise).
  bool sampleServices = true;
  // Runs every program of the device as process 1 of a pid namespace of
  // its own (one per run): a program may then signal "every process" or
  // process 1 without reaching anything outside its run. Process ids of
  // different runs then no longer agree, and pid() stays the host's id.
  bool privatePids = false;
  // Non-zero: every program of the device runs with an empty tmpfs of at
  // most this many bytes at /data/services, a disk that fills up. Each run
  // (a program and its children) has a tmpfs of its own, which hostPath()
  // does not reach: the host sees it through /proc/<pid>/root.
  size_t servicesTmpfsBytes = 0;
};

// The end of a program run to completion.
struct RunResult {
  bool finished = false;  // false: still running at the deadline, then killed
  int status = -1;        // exit status, or 128+N for signal N
  std::string out;
  std::string err;
};

// A host path bound into the device for one run.
struct Bind {
  std::string hostPath;
  std::string devicePath;
  bool readOnly = false;
};

class SimDevice {
 public:
  SimDevice();
  explicit SimDevice(const SimDeviceOptions& options);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // The host directory of the device root.
  const std::string& root() const { return mRoot; }
  // The host path of a device path ("/data/services/1" → "<root>/data/services/1").
  std::string hostPath(const std::string& devicePath) const;
  // Host path of /dev/socket/morvik, where the link endpoints are.
  std::string linkDir() const { return hostPath("/dev/socket/morvik"); }
  // Host path of /dev/socket, where the log-writer socket "logdw" is.
  std::string socketDir() const { return hostPath("/dev/socket"); }

  // Starts argv inside the device. env entries are "NAME=VALUE" pairs set
  // for the program on top of the inherited environment.
  std::unique_ptr<SimProcess> spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env = {},
                                    const std::vector<Bind>& binds = {});
  // Starts argv inside the device the way the device's init starts the
  // daemon: started again each time it exits (the runner's restart mode,
  // whose lines about each restart go to the process's err()). Stop it by
  // destroying the SimProcess, or with SIGTERM to the runner.
  std::unique_ptr<SimProcess> spawnRestarting(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env = {});
  // Spawns argv and waits up to timeout for it; a program still running then
  // is killed and reported with finished = false.
  RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Copies a host program to a device path (directories made as needed).
  void installProgram(const std::string& hostBinary, const std::string& devicePath);
  // Writes a file at a device path (directories made as needed).
  void writeFile(const std::string& devicePath, const std::string& content, mode_t mode = 0644);
  // The contents of a device file; nothing when it cannot be read.
  std::optional<std::string> readFile(const std::string& devicePath) const;
  bool exists(const std::string& devicePath) const;
  void removeFile(const std::string& devicePath);
  // The permission bits (07777) of a device path, links followed; nothing
  // when it does not exist.
  std::optional<mode_t> permissions(const std::string& devicePath) const;
  // The names in a device directory, sorted, without "." and ".."; nothing
  // when the path is not a directory.
  std::optional<std::vector<std::string>> listDirectory(const std::string& devicePath) const;
  // Sends signal sig to a process of the device, by the id the device gave
  // it (a pid file written inside the device holds one): true when sent.
  bool signal(pid_t pid, int sig);

  // System properties of the device (files under /data/property).
  void setProperty(const std::string& key, const std::string& value);
  std::optional<std::string> property(const std::string& key) const;

  // A receiver bound at the device's /dev/socket/logdw. Make it before the
  // programs whose entries it should see start.
  std::unique_ptr<LogReceiver> listenLogs();

  // The runner script and the sample service program on the host (for the
  // emulated device, the guest's build of it: the cross build's, which a
  // test pushes into the guest to run there).
  static std::string runnerPath();
  static std::string sampleServicePath();

  // True when MORVIK_DEVICE is "vm": the device is then the emulated
  // co-processor (sim/morvik-vm, from its prepared cache). spawn() boots the
  // guest, whose init starts the program (a host build product stands for
  // the guest's cross-built program of the same name in /system/bin) and
  // starts it again when it exits; its err() carries the guest's console.
  // run() and the file functions reach the guest over its control port;
  // hostPath(), binds, listenLogs() and the device options have no guest
  // counterpart.
  static bool emulated();

 private:
  std::unique_ptr<SimProcess> start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    const std::vector<Bind>& binds, bool restarting);
  RunResult runInGuest(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) const;
  std::optional<std::string> readGuestFile(const std::string& devicePath) const;
  void writeGuestFile(const std::string& devicePath, const std::string& content, mode_t mode);
  bool guestPathExists(const std::string& devicePath) const;
  void removeGuestFile(const std::string& devicePath);
  std::optional<mode_t> guestPermissions(const std::string& devicePath) const;
  std::optional<std::vector<std::string>> listGuestDirectory(const std::string& devicePath) const;
  bool signalGuest(pid_t pid, int sig);
  static std::string guestSampleServicePath();
  void installGuestProgram(const std::string& hostBinary, const std::string& devicePath);

  SimDeviceOptions mOptions;
  std::string mRoot;
  int mRunCount = 0;
};

}  // namespace morvik::sim

#endif  // MORVIK_SIM_SIM_DEVICE_H
