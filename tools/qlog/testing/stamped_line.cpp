/*
 * Checks a line character by character against a fixed stamp shape and, on a match, splits it into
 * the stamp without its blanks and the message after them.
 */
#include "stamped_line.h"

#include <ctype.h>

bool splitStampedLine(const std::string& line, std::string* stamp, std::string* message) {
  static const char kShape[] = "dd-dd dd:dd:dd.ddd  ";  // d: a digit
  const size_t length = sizeof kShape - 1;
  if (line.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  // "01-02 03:04:05.678   x" is rejected here because a third blank follows the two.
  if (line.size() > length && line[length] == ' ') return false;  // a third blank
  *stamp = line.substr(0, length - 2);
  *message = line.substr(length);
  return true;
}
