// Message formatting shared by both faces of the library.
#ifndef QLOG_QLOG_FORMAT_H
#define QLOG_QLOG_FORMAT_H

#include <stdarg.h>
#include <stdio.h>

namespace QlogDetail {

// vsnprintf into buf when buf is not null and size is at least 1; a null
// format yields the empty string.
inline void formatMessage(char* buf, int size, const char* format, va_list args) {
  if (buf == nullptr || size < 1) return;
  if (format == nullptr) {
    buf[0] = '\0';
    return;
  }
  vsnprintf(buf, static_cast<size_t>(size), format, args);
}

}  // namespace QlogDetail

#endif  // QLOG_QLOG_FORMAT_H
