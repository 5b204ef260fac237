/*
 * Turns the level property into a level, and a level into a file logging mask. readLogLevel
 * rejects level 0, text without digits (which converts to 0) and overflowing text.
 */
#include "qlog_level.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <nimbari-util/properties.h>

#include "qlog_trace.h"

namespace QlogDetail {

bool readLogLevel(const char* tag, unsigned long* level) {
  char text[256] = {};
  property_get(kLevelProperty, text, "");
  if (text[0] == '\0') {
    *level = 2;
    return true;
  }
  errno = 0;
  unsigned long value = strtoul(text, nullptr, 0);
  // strtoul reports overflow as ULONG_MAX with ERANGE.
  if (value == ULONG_MAX && errno == ERANGE) {
    QLOG_ERROR(tag, "Fail to convert ril_log_enabled setting %s", text);
    return false;
  }
  *level = value;
  return value != 0;
}

int maskForLevel(unsigned long level) {
  switch (level) {
    case 2:
      return 0x3E;
    case 3:
      return 0x3F;
    default:
      return 0x3C;
  }
}

}  // namespace QlogDetail
