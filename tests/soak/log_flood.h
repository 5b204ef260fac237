// The log part of the soak: floods the daemon's log-writer socket from
// several writer programs in the device and checks what comes back on the
// log endpoint.
//
// An entry is accepted when a writer's blocking send took it; each writer
// prints how many it sent (soak_log_writer). Every accepted entry must come
// back exactly once, in its writer's order. Between bursts the log peer now
// and then hangs up and connects again, but only once everything accepted
// so far has come back: entries the daemon takes while no peer is connected
// are lost by design.
//
// Threads: connect(), burst(), run() and waitForAll() on one driver thread;
// records are counted on the peer's reader thread. counts() anywhere.
#ifndef MORVIK_TESTS_SOAK_LOG_FLOOD_H
#define MORVIK_TESTS_SOAK_LOG_FLOOD_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "channel_peer.h"
#include "soak_context.h"
#include "soak_random.h"

namespace morvik::soak {

class LogFlood {
 public:
  struct Counts {
    long accepted = 0;    // entries the writers' sends took
    long received = 0;    // writer entries that came back
    long misordered = 0;  // came back out of order, twice, or unannounced
    long others = 0;      // records of other programs (the services)
    long bursts = 0;
    long reconnects = 0;
  };

  LogFlood(SoakContext* context, Random random, std::string writerProgram);

  // Connects and asks for every entry to be forwarded. False on failure
  // (reported).
  bool connect();
  // Runs one burst of writers to their end. False on failure (reported).
  bool burst();
  // Bursts and reconnections until the deadline or a failure.
  void run(SoakContext::Clock::time_point deadline);
  // Waits until every accepted entry has come back.
  bool waitForAll(std::chrono::milliseconds timeout);
  Counts counts();

 private:
  bool reconnect();
  void onRecord(const peer::LinkRecord& record);

  SoakContext* const mContext;
  Random mRandom;
  const std::string mWriter;
  ChannelPeer mPeer;

  std::mutex mMutex;
  long mBurst = 0;  // the next burst's number; guarded by mMutex
  std::condition_variable mChanged;
  Counts mCounts;  // guarded by mMutex
  // (burst, writer) -> the sequence number expected next; guarded by mMutex.
  std::map<std::pair<long, long>, long> mNext;
};

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_LOG_FLOOD_H
