/*
 * Runs the console thread, which copies guest output to the host descriptor, splits it into lines
 * that drive the suspend state, and repeats the wake-up byte while a sender waits. Senders call
 * suspendRequested() and beforeSend(). All shared state is guarded by mMutex, and every change is
 * announced on mChanged.
 */
#include "sim/vm/guest_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim/vm/port_stream.h"

namespace morvik::vm {
namespace {

constexpr char kSuspending[] = "morvik-vm: suspending";
constexpr char kResumed[] = "morvik-vm: resumed";
constexpr auto kWakeRepeat = std::chrono::milliseconds(100);
// A suspend that has not begun by then failed (the daemon logs why).
constexpr auto kSuspendStart = std::chrono::seconds(3);

}  // namespace

void GuestConsole::run() {
  char buffer[4096];
  for (;;) {
    pollfd fd = {mConsoleFd, POLLIN, 0};
    // Polling with the 100 ms timeout lets the loop resend the wake byte even when the console is
    // silent.
    const int ready = poll(&fd, 1, static_cast<int>(kWakeRepeat.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t n = read(mConsoleFd, buffer, sizeof(buffer));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      if (n > 0) {
        // Output is copied before line parsing, so the raw stream keeps lines longer than the 4096
        // characters kept in mLine.
        writeFully(mOutputFd, buffer, static_cast<size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
          if (buffer[i] == '\n') {
            onLine(mLine);
            mLine.clear();
          } else if (mLine.size() < 4096) {
            mLine.push_back(buffer[i]);
          }
        }
      }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // While a record waits, a sleeping guest gets another wake byte at most every 100 ms.
    if (mAsleep && mWakeWanted && Clock::now() - mLastWake >= kWakeRepeat) sendWakeByteLocked();
  }
  // Without a console nothing can be waited for any more.
  std::lock_guard<std::mutex> lock(mMutex);
  mClosed = true;
  mChanged.notify_all();
}

void GuestConsole::beforeSend() {
  std::unique_lock<std::mutex> lock(mMutex);
  if (mSuspendPending) {
    // Waits up to three seconds from the request for the sleep line, then clears the flag either
    // way, treating a sleep that never began as a failed suspend.
    mChanged.wait_until(lock, mSuspendRequestedAt + kSuspendStart,
                        [this] { return mClosed || !mSuspendPending; });
    mSuspendPending = false;
  }
  if (!mAsleep || mClosed) return;
  // Only the first waiter sends the byte and starts the timer; later ones just wait while run()
  // repeats the byte.
  if (!mWakeWanted) {
    mWakeWanted = true;
    mFirstWake = Clock::now();
    sendWakeByteLocked();
  }
  mChanged.wait(lock, [this] { return mClosed || !mAsleep; });
}

void GuestConsole::suspendRequested() {
  std::lock_guard<std::mutex> lock(mMutex);
  mSuspendPending = true;
  mSuspendRequestedAt = Clock::now();
}

bool GuestConsole::awake() {
  std::lock_guard<std::mutex> lock(mMutex);
  return !mSuspendPending && !mAsleep;
}

void GuestConsole::onLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (line.find(kSuspending) != std::string::npos) {
    mSuspendPending = false;
    mAsleep = true;
    mChanged.notify_all();
  } else if (line.find(kResumed) != std::string::npos) {
    if (mWakeWanted) {
      // A resume is timed and printed only when a record woke the guest.
      const std::chrono::duration<double, std::milli> took = Clock::now() - mFirstWake;
      char text[96];
      const int n = std::snprintf(text, sizeof(text),
                                  "morvik-vm: resumed %.3f ms after the wake-up\n", took.count());
      writeFully(mOutputFd, text, static_cast<size_t>(n));
    }
    mAsleep = false;
    mWakeWanted = false;
    mChanged.notify_all();
  }
}

void GuestConsole::sendWakeByteLocked() {
  mLastWake = Clock::now();
  const char wakeByte = '\n';
  writeFully(mConsoleFd, &wakeByte, 1);
}

}  // namespace morvik::vm
