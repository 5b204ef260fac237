/*
 * Keeps the running set as a map keyed by service number, so a second start of one service only
 * moves its time, and a short history of exits; text() prints both as lines.
 */
#include "service_snapshot.h"

namespace morvik::agent {

void ServiceSnapshot::started(int service, int64_t atMs) { mRunning[service] = atMs; }

void ServiceSnapshot::exited(int service, int exitCode, int64_t atMs) {
  mRunning.erase(service);
  mExits.push_back({service, exitCode, atMs});
  // At most kExitsKept (10) exits stay: the eleventh drops the oldest from the front.
  if (mExits.size() > kExitsKept) mExits.pop_front();
}

void ServiceSnapshot::daemonRestarted(int64_t atMs) {
  mRunning.clear();
  mRestartMs = atMs;
}

std::string ServiceSnapshot::text() const {
  std::string text = "since " + std::to_string(mSinceMs) + "\n";
  // A restart time of 0 stands for none seen, so no restart line is printed.
  if (mRestartMs != 0) text += "restart " + std::to_string(mRestartMs) + "\n";
  for (const auto& [service, since] : mRunning) {
    text += "running " + std::to_string(service) + " " + std::to_string(since) + "\n";
  }
  for (const Exit& exit : mExits) {
    text += "exited " + std::to_string(exit.service) + " " + std::to_string(exit.exitCode) + " " +
            std::to_string(exit.atMs) + "\n";
  }
  return text;
}

}  // namespace morvik::agent
