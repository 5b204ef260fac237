// What the log-writer socket listener hands its entries to.
//
// An entry reaches a buffer only after the listener has checked it (size,
// log id, sender); the buffer may still drop it by its own rules. Nothing
// here buffers or retries: an entry is taken or lost within one `log` call.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The log id of an entry (the first byte of the log-writer datagram). Values
// 0..6 are accepted; the listener drops every other value before `log`.
enum log_id : uint8_t {
  LOG_ID_MIN = 0,
  LOG_ID_MAIN = 0,
  LOG_ID_RADIO = 1,
  LOG_ID_EVENTS = 2,
  LOG_ID_SYSTEM = 3,
  LOG_ID_CRASH = 4,
  LOG_ID_STATS = 5,
  LOG_ID_SECURITY = 6,
  LOG_ID_MAX = 7,  // first value that is not a log id
};

// The real-time stamp the writer put in the entry's header.
struct log_time {
  uint32_t tv_sec;
  uint32_t tv_nsec;
};

// Abstract log buffer. The listener calls every operation on its single
// listener thread; an implementation that is also touched by other threads
// synchronises itself.
class LogBufferInterface {
 public:
  virtual ~LogBufferInterface();

  LogBufferInterface(const LogBufferInterface&) = delete;
  LogBufferInterface& operator=(const LogBufferInterface&) = delete;

  // Takes one entry. `payload` holds `length` bytes (priority byte, tag, NUL,
  // message, NUL) and is valid only during the call; the byte at
  // payload[length] is readable and NUL, so a cut entry still ends in a
  // terminated string. Returns above 0 when the entry was taken, 0 when it
  // was dropped.
  virtual int log(log_id id, log_time realtime, unsigned int uid, int pid, int tid,
                  const char* payload, unsigned short length) = 0;

  // The real user id of process `pid` (1036 when unknown); by default
  // nimbari::pidToUid.
  virtual uid_t pidToUid(int pid);
  // The process that thread `tid` belongs to (`tid` itself when unknown); by
  // default nimbari::tidToPid.
  virtual pid_t tidToPid(int tid);

 protected:
  LogBufferInterface() = default;
};
