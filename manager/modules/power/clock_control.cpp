#define LOG_TAG "MorvikClockControl"

#include "modules/power/clock_control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include <nimbari-base/logging.h>

#include "shared/file_util.h"

namespace morvik {
namespace {

constexpr const char kCpuFreqPath[] = "/sys/kernel/kvo_freq_cool/cpu_freq";
constexpr const char kIpuFreqPath[] = "/sys/kernel/kvo_freq_cool/ipu_freq";
constexpr const char kLpddrFreqPath[] = "/sys/kernel/kvo_freq_cool/lpddr_freq";
constexpr const char kIpuClockGatingPath[] = "/sys/kernel/kvo_freq_cool/ipu_clock_gating";
constexpr const char kPciePowerModePath[] = "/sys/devices/platform/200000.pcie/power_mode";
constexpr const char kSys200Path[] = "/sys/kernel/kvo_freq_cool/sys200";

// Accepted frequencies, ascending; constant and shared by every instance.
constexpr int kCpuFrequencies[] = {200, 400, 600, 800, 950};
constexpr int kIpuFrequencies[] = {100, 200, 300, 400, 425};
// The LPDDR file takes the index of a frequency in this table.
constexpr int kLpddrFrequencies[] = {33, 400, 1600, 2400};

constexpr int kInvalid = -EINVAL;
// The kernel files are written with this mode argument; they already exist,
// so it never takes effect.
constexpr uint32_t kKernelFileMode = 2;
// Every kernel file receives one write of this many bytes.
constexpr int kValueBufferSize = 32;

struct ModeSetting {
  const char* text;  // logged after "setMode: "
  int lpddr;
  int cpu;
  int ipu;
};

// Indexed by ClockMode. BYPASS and UNKNOWN have their own write sequences.
constexpr ModeSetting kModeSettings[] = {
    {"Bypass Mode (1600/200/100)", 1600, 200, 100},
    {"Lower Mode (1600/200/200)", 1600, 200, 200},
    {"MediumLow Mode (1600/400/200)", 1600, 400, 200},
    {"MediumHigh Mode (1600/800/400)", 1600, 800, 400},
    {"Functional Mode (2400/950/425)", 2400, 950, 425},
    {"Set to unknown mode", 0, 0, 0},
};
static_assert(std::size(kModeSettings) == MorvikClockControl::UNKNOWN + 1);

constexpr int lpddrIndexOf(int frequency) {
  for (size_t i = 0; i < std::size(kLpddrFrequencies); ++i) {
    if (kLpddrFrequencies[i] == frequency) return static_cast<int>(i);
  }
  return -1;
}
constexpr int kBypassLpddrIndex = lpddrIndexOf(1600);
static_assert(kBypassLpddrIndex >= 0);

// Writes `value` as decimal text at the start of a zero-filled 32-byte buffer,
// all 32 bytes. Returns 0 or the file utilities' error result.
int writeValue(const char* path, int value) {
  char buffer[kValueBufferSize] = {};
  snprintf(buffer, sizeof(buffer), "%d", value);
  return MorvikFileUtil::writeBufferToFile(buffer, kValueBufferSize, path, kKernelFileMode);
}

// Writes the first table value not below `frequency`; -22 when the request is
// above the table.
template <size_t N>
int writeRoundedUp(const char* path, const int (&table)[N], int frequency) {
  const int* found = std::lower_bound(std::begin(table), std::end(table), frequency);
  if (found == std::end(table)) return kInvalid;
  return writeValue(path, *found);
}

}  // namespace

int MorvikClockControl::setMode(ClockMode mode) {
  std::lock_guard<std::mutex> guard(mLock);
  if (mode == mCurrentMode) return 0;
  if (mode < BYPASS || mode > UNKNOWN) {
    LOG(ERROR) << "setMode: Invalid operating mode " << mode;
    return kInvalid;
  }

  const ModeSetting& setting = kModeSettings[mode];
  LOG(INFO) << "setMode: " << setting.text;
  // Each write is attempted whatever the previous one returned; failures are
  // logged where they happen.
  switch (mode) {
    case BYPASS:
      setIpuClockGating(true);
      setAxiClockGating(false);
      // The memory index may only change once the sys200 switch is on.
      if (writeValue(kSys200Path, 1) == 0) writeValue(kLpddrFreqPath, kBypassLpddrIndex);
      break;
    case UNKNOWN:
      break;
    default:
      setIpuClockGating(false);
      setAxiClockGating(false);
      setFrequency(LPDDR, setting.lpddr);
      setFrequency(CPU, setting.cpu);
      setFrequency(IPU, setting.ipu);
      break;
  }
  mCurrentMode = mode;
  return 0;
}

int MorvikClockControl::setIpuClockGating(bool enable) {
  const int value = enable ? 1 : 0;
  LOG(INFO) << "setIpuClockGating: " << value;
  return writeValue(kIpuClockGatingPath, value);
}

int MorvikClockControl::setAxiClockGating(bool enable) {
  LOG(INFO) << "setAxiClockGating: " << (enable ? 1 : 0);
  return writeValue(kPciePowerModePath, enable ? 5 : 1);
}

int MorvikClockControl::setFrequency(Subsystem subsystem, int frequency) {
  int result;
  switch (subsystem) {
    case CPU:
      result = writeRoundedUp(kCpuFreqPath, kCpuFrequencies, frequency);
      break;
    case IPU:
      result = writeRoundedUp(kIpuFreqPath, kIpuFrequencies, frequency);
      break;
    case LPDDR: {
      const int* found =
          std::find(std::begin(kLpddrFrequencies), std::end(kLpddrFrequencies), frequency);
      result = found == std::end(kLpddrFrequencies)
                   ? kInvalid
                   : writeValue(kLpddrFreqPath,
                                static_cast<int>(found - std::begin(kLpddrFrequencies)));
      break;
    }
    default:
      LOG(ERROR) << "setFrequency: Invalid subsystem " << subsystem;
      return kInvalid;
  }
  if (result != 0) {
    LOG(ERROR) << "setFrequency: failed to set " << subsystem << " to " << frequency
               << " returned " << result;
  }
  return result;
}

}  // namespace morvik
