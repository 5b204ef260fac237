// A host-side reader of the device's log-writer socket.
//
// It binds a datagram socket at a path (normally <root>/dev/socket/logdw) and
// a background thread reads every datagram into memory as soon as it arrives,
// so that senders, which never block, drop nothing because of a slow test.
// Bind it before starting the programs whose entries a test wants to see.
//
// Entries are kept in arrival order. next() and waitFor() consume entries;
// all() and the count show everything received, consumed or not.
//
// Ownership: owns the socket, the thread and the socket file, which the
// destructor closes, joins and unlinks. Not copyable. Any thread may call the
// member functions.
#ifndef MORVIK_SIM_LOG_RECEIVER_H
#define MORVIK_SIM_LOG_RECEIVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvik::sim {

// One log-writer datagram, parsed.
struct LogEntry {
  int logId = 0;
  int tid = 0;
  uint32_t sec = 0;
  uint32_t nsec = 0;
  int priority = 0;
  std::string tag;
  std::string message;
};

class LogReceiver {
 public:
  // Binds at socketPath, replacing a stale socket file. Throws
  // std::runtime_error when the socket cannot be made.
  explicit LogReceiver(const std::string& socketPath);
  ~LogReceiver();
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;

  // Parses one datagram; nothing when it is shorter than a header and a
  // priority byte. A missing final NUL is tolerated.
  static std::optional<LogEntry> parse(const void* data, size_t size);

  // Takes the oldest unconsumed entry, waiting up to timeout for one.
  std::optional<LogEntry> next(std::chrono::milliseconds timeout);

  // Consumes entries up to and including the first that matches, waiting up
  // to timeout; nothing when no entry matched in time.
  std::optional<LogEntry> waitFor(const std::function<bool(const LogEntry&)>& match,
                                  std::chrono::milliseconds timeout);

  // Takes every unconsumed entry without waiting, including every datagram
  // already queued on the socket: after a sender has ended, all its entries
  // are there.
  std::vector<LogEntry> drain();

  // Every entry received so far, consumed or not.
  std::vector<LogEntry> all();

  const std::string& path() const { return mPath; }

 private:
  void readLoop();
  // Moves every queued datagram into mAll without blocking; mMutex held.
  void pumpLocked();

  std::string mPath;
  int mSocket = -1;
  int mStopPipe[2] = {-1, -1};
  std::mutex mMutex;  // guards the socket reads, mBuffer, mAll and mConsumed
  std::vector<unsigned char> mBuffer = std::vector<unsigned char>(1 << 16);
  std::condition_variable mArrived;
  std::vector<LogEntry> mAll;
  size_t mConsumed = 0;  // index in mAll of the oldest unconsumed entry
  std::thread mThread;
};

}  // namespace morvik::sim

#endif  // MORVIK_SIM_LOG_RECEIVER_H
