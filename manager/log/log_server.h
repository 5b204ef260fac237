// The log thread of the daemon: owns the forwarding buffer and runs the
// log-writer socket listener for the life of the process.
#pragma once

#include <memory>

#include "log/log_buffer_interface.h"

namespace nimbari::MorvikLog {

class LogServer {
 public:
  // Creates the forwarding buffer, which opens the log endpoint.
  LogServer();
  ~LogServer();

  LogServer(const LogServer&) = delete;
  LogServer& operator=(const LogServer&) = delete;

  // The body of the log thread: starts the listener, then waits in pause()
  // for ever. Returns only when the listener cannot start (no socket); from
  // then on no entries are collected.
  void run();

 private:
  std::unique_ptr<LogBufferInterface> mLogBuffer;
};

}  // namespace nimbari::MorvikLog
