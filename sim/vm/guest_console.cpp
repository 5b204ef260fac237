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

}  // namespace

void GuestConsole::run() {
  char buffer[4096];
  for (;;) {
    pollfd fd = {mConsoleFd, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(kWakeRepeat.count()));
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) {
      const ssize_t n = read(mConsoleFd, buffer, sizeof(buffer));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      if (n > 0) {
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
    if (mAsleep && mWakeWanted && Clock::now() - mLastWake >= kWakeRepeat) sendWakeByteLocked();
  }
}

void GuestConsole::wake(bool suspendRequest) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSentSinceSuspend = !suspendRequest;
  if (mAsleep && !mWakeWanted) {
    mWakeWanted = true;
    mFirstWake = Clock::now();
    sendWakeByteLocked();
  }
}

void GuestConsole::onLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (line.find(kSuspending) != std::string::npos) {
    mAsleep = true;
    if (mSentSinceSuspend) {
      mWakeWanted = true;
      mFirstWake = Clock::now();
      sendWakeByteLocked();
    }
  } else if (line.find(kResumed) != std::string::npos) {
    if (mWakeWanted) {
      const std::chrono::duration<double, std::milli> took = Clock::now() - mFirstWake;
      char text[96];
      const int n = std::snprintf(text, sizeof(text),
                                  "morvik-vm: resumed %.3f ms after the wake-up\n", took.count());
      writeFully(mOutputFd, text, static_cast<size_t>(n));
    }
    mAsleep = false;
    mWakeWanted = false;
  }
}

void GuestConsole::sendWakeByteLocked() {
  mLastWake = Clock::now();
  const char wakeByte = '\n';
  writeFully(mConsoleFd, &wakeByte, 1);
}

}  // namespace morvik::vm
