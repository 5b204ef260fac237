// The guest's serial console on the host: copies everything the guest
// prints (kernel lines, init, the daemon's standard streams) to a host
// descriptor, and wakes the guest from suspend.
//
// The guest's driver module prints "morvik-vm: suspending" when the guest
// goes to sleep and "morvik-vm: resumed" when it is back. Nothing the link
// carries wakes a sleeping guest; the serial port can, by one byte written to
// it. wake() is called before each record goes to the guest: while the guest
// sleeps it writes that byte (again every 100 ms until the guest reports
// back) and, once the guest is back, prints the time from the first byte to
// the resume line as "morvik-vm: resumed N.NNN ms after the wake-up".
//
// A record that reaches the guest while it goes to sleep would wait for
// ever, so a record sent after the last suspend request and before the
// guest's "suspending" line counts as a wake-up request too.
//
// Thread-safe; run() is the console thread. Not copyable.
#ifndef MORVIK_SIM_VM_GUEST_CONSOLE_H
#define MORVIK_SIM_VM_GUEST_CONSOLE_H

#include <chrono>
#include <mutex>
#include <string>

namespace morvik::vm {

class GuestConsole {
 public:
  GuestConsole(int consoleFd, int outputFd) : mConsoleFd(consoleFd), mOutputFd(outputFd) {}
  GuestConsole(const GuestConsole&) = delete;
  GuestConsole& operator=(const GuestConsole&) = delete;

  // Copies the console until it closes.
  void run();

  // A record is about to go to the guest; suspendRequest marks the one that
  // puts it to sleep.
  void wake(bool suspendRequest);

 private:
  using Clock = std::chrono::steady_clock;
  void onLine(const std::string& line);
  void sendWakeByteLocked();

  int mConsoleFd;
  int mOutputFd;
  std::mutex mMutex;
  bool mAsleep = false;
  bool mWakeWanted = false;       // a record waits for the guest
  bool mSentSinceSuspend = false;  // records after the last suspend request
  Clock::time_point mFirstWake;
  Clock::time_point mLastWake;
  std::string mLine;
};

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_GUEST_CONSOLE_H
