#include "log/log_server.h"

#include <unistd.h>

#include <cerrno>

#include "log/log_buffer_morvik.h"
#include "log/log_listener.h"

namespace nimbari::MorvikLog {
namespace {

constexpr int kListenerBacklog = 64;

}  // namespace

LogServer::LogServer() : mLogBuffer(std::make_unique<LogBufferMorvik>()) {}

LogServer::~LogServer() = default;

void LogServer::run() {
  auto listener = std::make_unique<LogListener>(mLogBuffer.get());
  if (listener->startListener(kListenerBacklog) != 0) return;
  // The listener thread does the work; this thread only keeps it alive.
  while (pause() == -1 && errno == EINTR) {
  }
}

}  // namespace nimbari::MorvikLog
