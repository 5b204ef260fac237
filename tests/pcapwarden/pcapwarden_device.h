// A simulated device prepared for running pcapwarden: a log receiver bound
// before anything starts, the record directory of the tcpdump stand-in, and
// helpers to read what the stand-in recorded.
#ifndef MORVIK_TESTS_PCAPWARDEN_DEVICE_H
#define MORVIK_TESTS_PCAPWARDEN_DEVICE_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace morvik::pcapwarden_test {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kTimeout = 20s;

// The files of one capture flavour, as device paths.
struct Flavour {
  const char* start;
  const char* stop;
  const char* lockFile;
  const char* pidFile;
};
extern const Flavour kAlwaysOn;
extern const Flavour kOnDemand;

extern const char kOutputDirProperty[];
extern const char kStandInPath[];
extern const char kFallbackPath[];

// Holds an exclusive flock on a device file from the host, as a running
// capture would. Released on destruction.
class HeldLock {
 public:
  explicit HeldLock(const std::string& hostPath);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int mFd;
};

class PcapwardenDevice {
 public:
  explicit PcapwardenDevice(const sim::SimDeviceOptions& options = noSampleServices());

  static sim::SimDeviceOptions noSampleServices();

  sim::SimDevice& device() { return mDevice; }

  // Installs the stand-in at a device path (default /system/bin/tcpdump).
  void installStandIn(const std::string& devicePath = kStandInPath);

  // Runs pcapwarden with args to its end.
  sim::RunResult run(const std::vector<std::string>& args);
  // Starts pcapwarden with args and leaves it running.
  std::unique_ptr<sim::SimProcess> start(const std::vector<std::string>& args);

  // Argument vectors recorded by stand-ins, by process id.
  std::map<pid_t, std::vector<std::string>> captures();
  // Waits until a stand-in whose id is not in known has recorded itself.
  std::optional<pid_t> waitForNewCapture(const std::vector<pid_t>& known = {});
  // Waits for the stand-in pid to be stopped; returns the signal's sender.
  std::optional<pid_t> waitForStop(pid_t pid);

  // Messages pcapwarden logged since the last call. Each must be a main
  // buffer entry at error priority with its tag; anything else fails the test.
  std::vector<std::string> messages();

  // The pid file of a flavour, or nothing when it does not exist.
  std::optional<std::string> pidFile(const Flavour& flavour) const;

  // True when a process of that id waits for an flock (per /proc/locks).
  static bool waitsForLock(pid_t pid);

 private:
  sim::SimDevice mDevice;
  std::unique_ptr<sim::LogReceiver> mLogs;
};

}  // namespace morvik::pcapwarden_test

#endif  // MORVIK_TESTS_PCAPWARDEN_DEVICE_H
