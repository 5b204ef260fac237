// The log buffer of the co-processor: forwards each entry to the application
// processor, or prints it.
//
// Dropping and buffering: entries below the minimum priority (5, "WARN", at
// start) are dropped. In forwarding mode (0) each entry is sent at once as
// one 4096-byte record on LOG_CHANNEL of LOG_ENDPOINT; the send blocks while
// the peer does not read, and an entry whose send fails is lost after one
// line "Could not send log errno N." on standard error. In printing mode each
// entry becomes one text line, flushed at once: mode 1 writes to the file
// named by the environment variable LOG_FILE (opened once, truncated, at
// construction) or, without it, to the standard streams; any other mode
// writes to standard error above priority 5 and to standard output
// otherwise. Nothing is kept or retried, and nothing goes through the
// platform logger.
//
// The application processor sets the mode and the minimum priority with an
// 8-byte control message on LOG_CONTROL_CHANNEL (int32 mode, int32 minimum
// priority, little-endian). The buffer starts in mode 0 when the endpoint
// opened and in mode 1 otherwise.
#pragma once

#include <morvik/Comm.h>
#include <morvik/Message.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "channel/function_handler.h"
#include "log/log_buffer_interface.h"
#include "log/log_record.h"

namespace nimbari::MorvikLog {

class LogBufferMorvik : public LogBufferInterface {
 public:
  // Opens LOG_ENDPOINT (three tries), opens the LOG_FILE file if one is
  // named, and starts receiving control messages. Never fails: without the
  // endpoint the buffer prints.
  LogBufferMorvik();
  // Closes the endpoint (waiting for a running control message), then the
  // file.
  ~LogBufferMorvik() override;

  // Called on the listener thread. `payload` as LogBufferInterface says; more
  // than 4070 bytes are cut when forwarded. Returns `length` when the entry
  // was printed or handed to the channel (also when the send failed), 0 when
  // it was dropped (no payload, or below the minimum priority).
  int log(log_id id, log_time realtime, unsigned int uid, int pid, int tid, const char* payload,
          unsigned short length) override;

  // Applies one control message; the endpoint's control handler calls it on
  // the channel's thread. Messages whose status is not 0, whose payload is
  // missing or not exactly 8 bytes are ignored. Takes effect between two
  // entries, never inside one.
  void onControlMessage(const morvik::Message& message);

 private:
  void print(log_time realtime, int priority, int pid, int tid, const char* payload,
             unsigned short length);
  void forward(log_id id, log_time realtime, unsigned int uid, int pid, int tid,
               const char* payload, unsigned short length);

  std::unique_ptr<morvik::Comm> mComm;
  int32_t mMinPriority = 5;
  // Guards the mode, the minimum priority, the streams, the record and the
  // sending, so that entries leave in the order they were taken.
  std::mutex mMutex;
  int32_t mOutputMode = 0;
  FILE* mLogFile = nullptr;  // owned
  std::unique_ptr<morvik::FunctionHandler> mControlHandler;
  LogRecord mRecord;  // the record being sent; reused for every entry
};

}  // namespace nimbari::MorvikLog
