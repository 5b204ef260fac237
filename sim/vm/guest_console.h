// The guest's serial console on the host: copies everything the guest
// prints (kernel lines, init, the daemon's standard streams) to a host
// descriptor, and wakes the guest from suspend.
//
// The guest's driver module prints "morvik-vm: suspending" when the guest
// goes to sleep and "morvik-vm: resumed" when it is back. Nothing the link
// carries wakes a sleeping guest; the serial port can, by one byte written to
// it. And the guest's serial-port driver drops what it received but had not
// handed on when the guest goes to sleep, so nothing may reach the guest's
// ports from the moment it starts going to sleep until it is back.
//
// Every record therefore passes beforeSend() on its way to the guest: after
// a suspend request it waits for the guest to go to sleep (or for the sleep
// not to come within a few seconds: the suspend failed); while the guest
// sleeps it writes the wake-up byte (again every 100 ms until the guest
// reports back) and waits for the resume. The time from the first byte to
// the resume line is printed as "morvik-vm: resumed N.NNN ms after the
// wake-up".
//
// Thread-safe; run() is the console thread. Not copyable.
#ifndef MORVIK_SIM_VM_GUEST_CONSOLE_H
#define MORVIK_SIM_VM_GUEST_CONSOLE_H

#include <chrono>
#include <condition_variable>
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

  // A record is about to go to the guest: returns when the guest is awake.
  void beforeSend();
  // A suspend request went to the guest.
  void suspendRequested();
  // True when the guest is awake and no suspend is under way: a frame that
  // should not wake the guest may go now.
  bool awake();

 private:
  using Clock = std::chrono::steady_clock;
  void onLine(const std::string& line);
  void sendWakeByteLocked();

  int mConsoleFd;
  int mOutputFd;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mClosed = false;
  bool mSuspendPending = false;  // requested, not yet seen going to sleep
  bool mAsleep = false;
  bool mWakeWanted = false;  // a record waits for the guest
  Clock::time_point mSuspendRequestedAt;
  Clock::time_point mFirstWake;
  Clock::time_point mLastWake;
  std::string mLine;
};

}  // namespace morvik::vm

#endif  // MORVIK_SIM_VM_GUEST_CONSOLE_H
