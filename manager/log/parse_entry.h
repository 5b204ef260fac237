// Splits the payload of a text log entry into its priority, tag and message.
#pragma once

// Pointers into the payload that was split; valid as long as it is.
struct ParsedEntry {
  int priority;         // payload byte 0, unsigned
  const char* tag;      // NUL-terminated
  const char* message;  // NUL-terminated
};

// `payload` holds `length` bytes followed by a NUL at payload[length] (the
// listener's terminator). A tag without a NUL inside the payload, or a tag
// that fills the payload, leaves the message at that terminator: an empty
// message. A length of 0 gives priority 0 and an empty tag and message.
ParsedEntry parseEntry(const char* payload, unsigned short length);
