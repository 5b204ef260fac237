// Severities of the stream logger and the minimum-severity query.
#ifndef NIMBARI_BASE_LOG_SEVERITY_H
#define NIMBARI_BASE_LOG_SEVERITY_H

namespace nimbari::base {

enum LogSeverity { VERBOSE, DEBUG, INFO, WARNING, ERROR, FATAL };

// The minimum severity from the environment variable NIMBARI_LOG_LEVEL
// (verbose, debug, info, warning, error or fatal, in any letter case); INFO
// when it is unset or holds anything else. Read on every call, so a change of
// the environment takes effect at once. Leaves errno unchanged.
LogSeverity GetMinimumLogSeverity();

// Whether a message of this severity is written. FATAL is always written.
bool ShouldLog(LogSeverity severity);

}  // namespace nimbari::base

#endif  // NIMBARI_BASE_LOG_SEVERITY_H
