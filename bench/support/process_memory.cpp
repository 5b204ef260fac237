/*
 * Reads the summary lines of /proc/<pid>/smaps_rollup into a MemoryUse. A sampler thread repeats
 * that read about once a millisecond and keeps each field's maximum separately, until stop() sets
 * the flag and joins the thread. The peak fields may therefore come from different samples.
 */
#include "support/process_memory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace morvik::bench {

MemoryUse readMemoryUse(pid_t pid) {
  MemoryUse use;
  const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  FILE* file = fopen(path.c_str(), "re");
  // A process that has exited reads as all zeros, which never raises a maximum.
  if (file == nullptr) return use;
  char line[256];
  while (fgets(line, sizeof(line), file) != nullptr) {
    char name[64];
    long kb;
    // Lines that are not "Name: number kB" are skipped; the name is cut at 63 characters.
    if (sscanf(line, "%63[^:]: %ld kB", name, &kb) != 2) continue;
    if (strcmp(name, "Rss") == 0) use.rssKb = kb;
    if (strcmp(name, "Anonymous") == 0) use.anonymousKb = kb;
    if (strcmp(name, "Private_Dirty") == 0) use.privateDirtyKb = kb;
    // Both shared kinds add into sharedKb: 300 and 20 give 320.
    if (strcmp(name, "Shared_Clean") == 0 || strcmp(name, "Shared_Dirty") == 0) {
      use.sharedKb += kb;
    }
  }
  fclose(file);
  return use;
}

// mThread is the last member, so it starts only after mPid, mStop, mPeak and mSamples are
// initialised.
MemoryPeakSampler::MemoryPeakSampler(pid_t pid) : mPid(pid), mThread([this] { run(); }) {}

MemoryPeakSampler::~MemoryPeakSampler() { stop(); }

MemoryUse MemoryPeakSampler::stop() {
  mStop = true;
  if (mThread.joinable()) mThread.join();
  return mPeak;
}

void MemoryPeakSampler::run() {
  while (!mStop) {
    const MemoryUse now = readMemoryUse(mPid);
    mPeak.rssKb = std::max(mPeak.rssKb, now.rssKb);
    mPeak.anonymousKb = std::max(mPeak.anonymousKb, now.anonymousKb);
    mPeak.privateDirtyKb = std::max(mPeak.privateDirtyKb, now.privateDirtyKb);
    mPeak.sharedKb = std::max(mPeak.sharedKb, now.sharedKb);
    ++mSamples;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace morvik::bench
