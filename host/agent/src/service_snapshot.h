// What the agent has seen of the daemon's services: those reported started
// and not yet reported ended, with since when, and the last few exits.
// Services started before the agent connected are unknown to it; those of
// a daemon that restarted are no longer watched by anyone, so a restart
// clears the running set.
//
// Times are milliseconds of the real-time clock. Not synchronised: the
// agent's thread only.
#ifndef MORVIK_HOST_AGENT_SERVICE_SNAPSHOT_H
#define MORVIK_HOST_AGENT_SERVICE_SNAPSHOT_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace morvik::agent {

class ServiceSnapshot {
 public:
  static constexpr size_t kExitsKept = 10;

  explicit ServiceSnapshot(int64_t sinceMs) : mSinceMs(sinceMs) {}

  void started(int service, int64_t atMs);
  void exited(int service, int exitCode, int64_t atMs);
  void daemonRestarted(int64_t atMs);

  // The snapshot as the lines of the agent protocol's kSnapshot record.
  std::string text() const;

 private:
  struct Exit {
    int service;
    int exitCode;
    int64_t atMs;
  };

  int64_t mSinceMs;
  int64_t mRestartMs = 0;
  std::map<int, int64_t> mRunning;  // service → started at
  std::deque<Exit> mExits;          // oldest first
};

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_SERVICE_SNAPSHOT_H
