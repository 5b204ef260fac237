#pragma once

#include <cstdint>
#include <mutex>

namespace morvik {

// Puts the co-processor's clocks into one of a few fixed operating modes by
// writing decimal values into kernel control files: the CPU, IPU and LPDDR
// frequency files, the IPU clock-gating switch, the PCIe link's power-mode
// file and, for the bypass mode only, the sys200 switch.
//
// Every value is written as one 32-byte buffer (decimal text, then zero bytes)
// through MorvikFileUtil::writeBufferToFile. Lines are logged with the tag
// "MorvikClockControl", each starting with the operation's name.
//
// setMode is serialised by the object's own lock and may be called from any
// thread. The gating and frequency operations take no lock and keep no state:
// callers other than setMode must serialise them themselves. Not copyable.
class MorvikClockControl {
 public:
  // The same numbers as the ClockMode of the manager messages, so a request's
  // value can be passed straight through (also an out-of-range one).
  enum ClockMode : int32_t {
    BYPASS = 0,
    LOWER = 1,
    MEDIUM_LOW = 2,
    MEDIUM_HIGH = 3,
    FUNCTIONAL = 4,
    UNKNOWN = 5,
  };

  // Selects a frequency file and its table of accepted frequencies.
  enum Subsystem : int32_t {
    CPU = 0,
    IPU = 1,
    LPDDR = 2,
  };

  // The current mode starts as UNKNOWN; no file is touched.
  MorvikClockControl() = default;
  MorvikClockControl(const MorvikClockControl&) = delete;
  MorvikClockControl& operator=(const MorvikClockControl&) = delete;

  // Applies `mode` unless it is the mode last applied (then nothing is logged
  // or written). Every write of the mode is attempted even when an earlier one
  // fails; failures only show in the log. Returns 0 for every mode 0..5 and
  // records it as current; -22 for any other value, keeping the current mode.
  int setMode(ClockMode mode);

  // Writes 1 (enable) or 0 to the IPU clock-gating switch. Returns 0 or the
  // write's error number.
  static int setIpuClockGating(bool enable);

  // Writes 5 (enable) or 1 to the PCIe link's power-mode file. Returns 0 or
  // the write's error number.
  static int setAxiClockGating(bool enable);

  // CPU and IPU: writes the first table frequency not below `frequency`.
  // LPDDR: writes the table index of exactly `frequency`. Returns 0, -22 for an
  // invalid subsystem or a frequency the table cannot serve (nothing written),
  // or the write's error number.
  int setFrequency(Subsystem subsystem, int frequency);

 private:
  std::mutex mLock;
  ClockMode mCurrentMode = UNKNOWN;
};

}  // namespace morvik
