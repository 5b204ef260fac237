// The C entry points of the log library.
#include <nimbari/log.h>

#include <nimbari-base/properties.h>

#include <cstdarg>
#include <cstdio>

#include "log_writer.h"

namespace {

// Formats into a stack buffer the size of one payload; WriteEntry cuts again so that the whole
// payload, tag included, fits.
int VPrint(int bufID, int prio, const char* tag, const char* fmt, va_list args) {
  char message[NIMBARI_LOG_MAX_PAYLOAD];
  // A null format logs an empty message instead of passing null to vsnprintf.
  if (fmt == nullptr) fmt = "";
  // vsnprintf always NUL-terminates within the buffer, so a long message stops at 4067 characters.
  vsnprintf(message, sizeof(message), fmt, args);  // cuts long messages
  return nimbari::log::WriteEntry(bufID, prio, tag, message);
}

}  // namespace

extern "C" int __nimbari_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int result = VPrint(NIMBARI_LOG_ID_MAIN, prio, tag, fmt, args);
  va_end(args);
  return result;
}

extern "C" int __nimbari_log_buf_print(int bufID, int prio, const char* tag, const char* fmt,
                                       ...) {
  va_list args;
  va_start(args, fmt);
  const int result = VPrint(bufID, prio, tag, fmt, args);
  va_end(args);
  return result;
}

extern "C" int __nimbari_log_buf_write(int bufID, int prio, const char* tag, const char* msg) {
  return nimbari::log::WriteEntry(bufID, prio, tag, msg);
}

extern "C" int __nimbari_log_security(void) {
  // Only the exact string "1" counts; "true", "0" or an unset property all give 0.
  return nimbari::base::GetProperty("persist.log.security", "") == "1" ? 1 : 0;
}
