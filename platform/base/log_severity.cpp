/*
 * Reads the minimum log severity from NIMBARI_LOG_LEVEL by matching it, ignoring letter case,
 * against six names (INFO when unset or unmatched), and decides per message whether to write it,
 * letting FATAL through whatever the minimum is.
 */
#include <nimbari-base/log_severity.h>

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace nimbari::base {

LogSeverity GetMinimumLogSeverity() {
  static constexpr struct {
    const char* name;
    LogSeverity severity;
  } kNames[] = {
      {"verbose", VERBOSE}, {"debug", DEBUG}, {"info", INFO},
      {"warning", WARNING}, {"error", ERROR}, {"fatal", FATAL},
  };
  // Saved and restored because the logging macros call this before every message, and getenv or
  // strcasecmp must not leave a changed errno for the caller.
  const int savedErrno = errno;
  LogSeverity result = INFO;
  if (const char* level = std::getenv("NIMBARI_LOG_LEVEL")) {
    for (const auto& entry : kNames) {
      if (strcasecmp(level, entry.name) == 0) {
        result = entry.severity;
        break;
      }
    }
  }
  errno = savedErrno;
  return result;
}

bool ShouldLog(LogSeverity severity) {
  return severity >= FATAL || severity >= GetMinimumLogSeverity();
}

}  // namespace nimbari::base
