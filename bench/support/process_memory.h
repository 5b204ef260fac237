// A process's memory as /proc/<pid>/smaps_rollup tells it, and a sampler
// that records the largest values seen while something runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

namespace morvik::bench {

// Kilobytes, as smaps_rollup counts them.
struct MemoryUse {
  long rssKb = 0;
  long anonymousKb = 0;     // anonymous pages: what a second copy would add
  long privateDirtyKb = 0;  // also counts shared-memory pages only this process maps
  long sharedKb = 0;        // Shared_Clean + Shared_Dirty
};

// The current figures; all 0 when the file cannot be read.
MemoryUse readMemoryUse(pid_t pid);

// Samples a process every millisecond on a thread of its own from
// construction until stop(), keeping the maxima of each figure.
class MemoryPeakSampler {
 public:
  explicit MemoryPeakSampler(pid_t pid);
  ~MemoryPeakSampler();
  MemoryPeakSampler(const MemoryPeakSampler&) = delete;
  MemoryPeakSampler& operator=(const MemoryPeakSampler&) = delete;

  // Stops sampling and returns the maxima; later calls return the same.
  MemoryUse stop();
  // How many samples were taken; read it after stop().
  int samples() const { return mSamples; }

 private:
  void run();

  pid_t mPid;
  std::atomic<bool> mStop{false};
  MemoryUse mPeak;
  int mSamples = 0;
  std::thread mThread;
};

}  // namespace morvik::bench
