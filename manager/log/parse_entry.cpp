#include "log/parse_entry.h"

#include <cstring>

ParsedEntry parseEntry(const char* payload, unsigned short length) {
  if (length == 0) return {0, "", ""};
  const char* tag = payload + 1;
  const size_t tagLength = strnlen(tag, length - 1u);
  // The message starts after the tag's NUL, but never past the terminator at
  // payload[length]: a tag without a NUL would otherwise point one beyond it.
  const char* end = payload + length;
  const char* message = tag + tagLength + 1;
  if (message > end) message = end;
  return {static_cast<unsigned char>(payload[0]), tag, message};
}
