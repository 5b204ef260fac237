#include "pcapwarden_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace morvik::pcapwarden_test {

namespace fs = std::filesystem;

const Flavour kAlwaysOn = {"-sa", "-ka", "/data/vendor/pcapwarden/lock_file_always_on",
                           "/data/vendor/pcapwarden/pid_file_always_on"};
const Flavour kOnDemand = {"-so", "-ko", "/data/vendor/pcapwarden/lock_file_on_demand",
                           "/data/vendor/pcapwarden/pid_file_on_demand"};
const char kOutputDirProperty[] = "vendor.tcpdump.output.dir";
const char kStandInPath[] = "/system/bin/tcpdump";
const char kFallbackPath[] = "/system/xbin/tcpdump";

namespace {
const char kRecordDir[] = "/data/standin";
}  // namespace

HeldLock::HeldLock(const std::string& hostPath) {
  // O_CREAT makes the lock file when the test has not created it; a read-only descriptor is enough
  // for flock.
  mFd = open(hostPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0700);
  if (mFd < 0 || flock(mFd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + hostPath);
}

// Closing the only descriptor releases the flock, so a pcapwarden start blocked on it can go on.
HeldLock::~HeldLock() { close(mFd); }

sim::SimDeviceOptions PcapwardenDevice::noSampleServices() {
  sim::SimDeviceOptions options;
  options.sampleServices = false;
  return options;
}

PcapwardenDevice::PcapwardenDevice(const sim::SimDeviceOptions& options)
    : mDevice(options), mLogs(mDevice.listenLogs()) {
  fs::create_directories(mDevice.hostPath(kRecordDir));
}

void PcapwardenDevice::installStandIn(const std::string& devicePath) {
  mDevice.installProgram(TCPDUMP_STAND_IN, devicePath);
}

sim::RunResult PcapwardenDevice::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PCAPWARDEN_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return mDevice.run(argv, {}, kTimeout);
}

std::unique_ptr<sim::SimProcess> PcapwardenDevice::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PCAPWARDEN_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return mDevice.spawn(argv);
}

std::map<pid_t, std::vector<std::string>> PcapwardenDevice::captures() {
  std::map<pid_t, std::vector<std::string>> found;
  for (const auto& entry : fs::directory_iterator(mDevice.hostPath(kRecordDir))) {
    if (entry.path().extension() != ".args") continue;
    std::ifstream in(entry.path());
    std::vector<std::string> args;
    std::string line;
    while (std::getline(in, line)) args.push_back(line);
    found[std::stoi(entry.path().stem().string())] = args;
  }
  return found;
}

std::optional<pid_t> PcapwardenDevice::waitForNewCapture(const std::vector<pid_t>& known) {
  std::optional<pid_t> fresh;
  sim::waitUntil(
      [&] {
        // captures() is reread on every poll; in map order, the lowest id not in known is taken.
        for (const auto& [pid, args] : captures()) {
          if (std::find(known.begin(), known.end(), pid) == known.end()) {
            fresh = pid;
            return true;
          }
        }
        return false;
      },
      kTimeout);
  return fresh;
}

std::optional<pid_t> PcapwardenDevice::waitForStop(pid_t pid) {
  const std::string term = std::string(kRecordDir) + "/" + std::to_string(pid) + ".term";
  if (!sim::waitForPath(mDevice.hostPath(term), kTimeout)) return std::nullopt;
  return std::stoi(mDevice.readFile(term).value_or("0"));
}

std::vector<std::string> PcapwardenDevice::messages() {
  std::vector<std::string> found;
  for (const auto& entry : mLogs->drain()) {
    // EXPECT rather than ASSERT: a wrong tag, priority or buffer fails the test, but the message
    // is still collected for the caller's comparison.
    EXPECT_EQ(entry.tag, "PCAPWARDEN") << entry.message;
    EXPECT_EQ(entry.priority, 6) << entry.message;
    EXPECT_EQ(entry.logId, 0) << entry.message;
    found.push_back(entry.message);
  }
  return found;
}

std::optional<std::string> PcapwardenDevice::pidFile(const Flavour& flavour) const {
  return mDevice.readFile(flavour.pidFile);
}

bool PcapwardenDevice::waitsForLock(pid_t pid) {
  // Blocked requests are listed as "N: -> FLOCK ADVISORY WRITE <pid> ...".
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access;
    pid_t holder = 0;
    // A lock that is only held has no arrow, so its fields shift by one and fail the arrow test;
    // on a blocked line the sixth field is the waiting process.
    if (fields >> number >> arrow >> kind >> mode >> access >> holder && arrow == "->" &&
        kind == "FLOCK" && holder == pid) {
      return true;
    }
  }
  return false;
}

}  // namespace morvik::pcapwarden_test
