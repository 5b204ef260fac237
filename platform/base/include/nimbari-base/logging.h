// Stream logging and aborting checks.
//
//   #define LOG_TAG "MyModule"   // before the include, in each .cpp
//   #include <nimbari-base/logging.h>
//   LOG(INFO) << "started " << count;
//   PLOG(ERROR) << "open " << path;      // appends ": " and the errno text
//   CHECK(ptr != nullptr) << "why";      // "Check failed: ptr != nullptr why"
//   CHECK_EQ(a, b) << "why";             // "Check failed: a == b (a=1, b=2) why"
//
// Each message becomes one line on standard error, written with a single
// write(): time, pid, tid, severity letter, tag, text. A message below the
// minimum severity (environment NIMBARI_LOG_LEVEL: verbose, debug, info,
// warning, error or fatal; default info) is not built at all: its stream
// operands are never evaluated. FATAL messages, failed checks included, are
// always written and then abort the process. Logging never changes errno.
// Everything here may be used from any thread.
#ifndef NIMBARI_BASE_LOGGING_H
#define NIMBARI_BASE_LOGGING_H

#include <nimbari-base/check_op.h>
#include <nimbari-base/log_message.h>
#include <nimbari-base/log_severity.h>

#include <cerrno>

#define LOG(severity)                                                        \
  !::nimbari::base::ShouldLog(::nimbari::base::severity)                     \
      ? (void)0                                                              \
      : ::nimbari::base::LogMessageVoidify() &                               \
            ::nimbari::base::LogMessage(::nimbari::base::severity, LOG_TAG,  \
                                        ::nimbari::base::LogMessage::kNoErrno) \
                .stream()

// Like LOG, and the line ends with ": " and the text of errno as it stood
// when the statement began.
#define PLOG(severity)                                                       \
  !::nimbari::base::ShouldLog(::nimbari::base::severity)                     \
      ? (void)0                                                              \
      : ::nimbari::base::LogMessageVoidify() &                               \
            ::nimbari::base::LogMessage(::nimbari::base::severity, LOG_TAG,  \
                                        errno)                               \
                .stream()

#define CHECK(condition)                                                     \
  (condition) ? (void)0                                                      \
              : ::nimbari::base::LogMessageVoidify() &                       \
                    ::nimbari::base::LogMessage(::nimbari::base::FATAL,      \
                                                LOG_TAG,                     \
                                                ::nimbari::base::LogMessage::kNoErrno) \
                            .stream()                                        \
                        << "Check failed: " #condition " "

// Each operand is evaluated exactly once. Integers and unscoped enums are
// compared by value whatever their signedness, so mixing them is safe and
// compiles without warnings. The loop body runs at most once: it aborts.
#define NIMBARI_CHECK_OP(name, op, a, b)                                     \
  while (::std::unique_ptr<::std::string> nimbari_check_failure_ =           \
             ::nimbari::base::internal::Check##name((a), (b),                \
                                                    #a " " #op " " #b, #a, #b)) \
  ::nimbari::base::LogMessage(::nimbari::base::FATAL, LOG_TAG,               \
                              ::nimbari::base::LogMessage::kNoErrno)         \
          .stream()                                                          \
      << "Check failed: " << *nimbari_check_failure_

#define CHECK_EQ(a, b) NIMBARI_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) NIMBARI_CHECK_OP(NE, !=, a, b)
#define CHECK_LT(a, b) NIMBARI_CHECK_OP(LT, <, a, b)
#define CHECK_LE(a, b) NIMBARI_CHECK_OP(LE, <=, a, b)
#define CHECK_GT(a, b) NIMBARI_CHECK_OP(GT, >, a, b)
#define CHECK_GE(a, b) NIMBARI_CHECK_OP(GE, >=, a, b)

#endif  // NIMBARI_BASE_LOGGING_H
