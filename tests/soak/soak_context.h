// What the drivers of one soak share: the simulated device (whose own object
// is not thread-safe), the daemon's process id and the failure flag that
// makes every driver stop early.
//
// Thread-safe. Does not own the device, which must outlive it.
#ifndef MORVIK_TESTS_SOAK_SOAK_CONTEXT_H
#define MORVIK_TESTS_SOAK_SOAK_CONTEXT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace morvik::soak {

class SoakContext {
 public:
  using Clock = std::chrono::steady_clock;

  SoakContext(sim::SimDevice* device, pid_t daemon);
  SoakContext(const SoakContext&) = delete;
  SoakContext& operator=(const SoakContext&) = delete;

  std::unique_ptr<sim::SimProcess> spawn(const std::vector<std::string>& argv);
  // Runs argv in the device to its end; still running at the timeout, it is
  // killed and reported unfinished.
  sim::RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
  void writeFile(const std::string& devicePath, const std::string& content);
  std::string linkDir() const { return mLinkDir; }
  std::string hostPath(const std::string& devicePath) const;
  pid_t daemon() const { return mDaemon; }

  // Records a failure of the soak (a test failure with `why`) and tells the
  // drivers to stop.
  void fail(const std::string& why);
  bool failed() const { return mFailed.load(); }

 private:
  std::mutex mMutex;  // serialises the device's object
  sim::SimDevice* const mDevice;
  const pid_t mDaemon;
  const std::string mLinkDir;
  std::atomic<bool> mFailed{false};
};

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_SOAK_CONTEXT_H
