// One message of the stream logger; used through the macros of logging.h.
#ifndef NIMBARI_BASE_LOG_MESSAGE_H
#define NIMBARI_BASE_LOG_MESSAGE_H

#include <nimbari-base/log_severity.h>

#include <ostream>
#include <sstream>

namespace nimbari::base {

// Collects the text of one message and writes it as one line on standard
// error when destroyed (at the end of the logging statement), then aborts if
// the severity is FATAL. errno is saved at construction and restored after the
// write, so logging never changes it. A null tag prints as an empty tag.
class LogMessage {
 public:
  static constexpr int kNoErrno = -1;

  // With errorNumber other than kNoErrno the line ends with ": " and the
  // system's text for that error number.
  LogMessage(LogSeverity severity, const char* tag, int errorNumber);
  ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return mStream; }

 private:
  const LogSeverity mSeverity;
  const char* const mTag;
  const int mErrorNumber;
  const int mSavedErrno;
  std::ostringstream mStream;
};

// Turns "stream << ..." into a void expression so that the logging macros
// can be the arm of a conditional expression (no dangling-else hazards).
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace nimbari::base

#endif  // NIMBARI_BASE_LOG_MESSAGE_H
