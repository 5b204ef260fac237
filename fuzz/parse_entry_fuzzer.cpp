// parseEntry on any payload: the tag and the message must lie inside the
// payload or on the NUL after it, end within that range, and the priority
// must be the first byte. AddressSanitizer catches any read past the NUL.
//
// Input: the payload (at most 65535 bytes are used).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "log/parse_entry.h"

using morvik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = size < 65535 ? size : 65535;
  // Exactly the payload and its NUL, so that any overrun is caught.
  std::vector<char> payload(data, data + length);
  payload.push_back('\0');
  const char* begin = payload.data();
  const char* end = begin + length;  // the NUL

  const ParsedEntry entry = parseEntry(begin, static_cast<unsigned short>(length));
  if (length == 0) {
    require(entry.priority == 0 && entry.tag[0] == '\0' && entry.message[0] == '\0',
            "an empty payload gives priority 0 and empty strings");
    return 0;
  }
  require(entry.priority == static_cast<uint8_t>(begin[0]), "priority is byte 0");
  require(entry.tag == begin + 1, "the tag starts after the priority");
  require(entry.message >= entry.tag && entry.message <= end, "the message lies in the payload");
  const size_t tagLength = strlen(entry.tag);
  const size_t messageLength = strlen(entry.message);
  require(entry.tag + tagLength <= end && entry.message + messageLength <= end,
          "both strings end within the payload");
  if (entry.tag + tagLength < end) {
    require(entry.message == entry.tag + tagLength + 1, "the message follows the tag's NUL");
  } else {
    require(entry.message == end, "a tag without a NUL leaves an empty message");
  }
  return 0;
}
