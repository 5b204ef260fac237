// A log-writer socket for tests: binds a datagram socket at
// <temp dir>/logdw and points NIMBARI_SOCKET_DIR at that directory, so every
// entry the platform log library sends lands here. The previous value of
// NIMBARI_SOCKET_DIR comes back when the reader goes away.
//
// The kernel queues at most a handful of datagrams per socket (the
// net.unix.max_dgram_qlen sysctl, 10 by default) and the log library drops
// what does not fit. One library call may send more than that, so a test
// binary that links this reader sends through its own sendmsg(): when the
// queue is full it moves the queued entries into the reader and sends again.
// Only one reader may exist at a time.
#ifndef QLOG_TESTING_LOG_SOCKET_READER_H
#define QLOG_TESTING_LOG_SOCKET_READER_H

#include <string>
#include <vector>

#include "temp_dir.h"

struct LogEntry {
  int logId;
  int priority;
  std::string tag;
  std::string message;
};

class LogSocketReader {
 public:
  LogSocketReader();
  ~LogSocketReader();
  LogSocketReader(const LogSocketReader&) = delete;
  LogSocketReader& operator=(const LogSocketReader&) = delete;

  // Every entry queued so far, oldest first. The log library sends before
  // its call returns, so entries of finished calls are all here.
  std::vector<LogEntry> drain();

  // Moves queued datagrams into the reader; true if any were queued. Called
  // by the sendmsg() of the test binary when the queue is full.
  static bool pullActive();

 private:
  void pullLocked();

  TempDir mDir;
  int mFd = -1;
  std::vector<LogEntry> mEntries;
  std::string mSavedDir;
  bool mHadSavedDir = false;
};

#endif  // QLOG_TESTING_LOG_SOCKET_READER_H
