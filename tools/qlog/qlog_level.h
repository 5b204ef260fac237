// The file logging level from the property persist.vendor.radio.ril_log_enabled
// and the logging mask of a level.
#ifndef QLOG_QLOG_LEVEL_H
#define QLOG_QLOG_LEVEL_H

namespace QlogDetail {

constexpr const char* kLevelProperty = "persist.vendor.radio.ril_log_enabled";

// Reads the level: unset or empty is 2; otherwise the text converted with
// base detection (decimal, 0x hexadecimal, 0 octal; trailing text ignored).
// Returns false when the text overflows (an error message goes out under
// tag) or the level is 0 (silently).
bool readLogLevel(const char* tag, unsigned long* level);

// 1 -> 0x3C, 2 -> 0x3E, 3 -> 0x3F, any other non-zero level -> 0x3C.
int maskForLevel(unsigned long level);

}  // namespace QlogDetail

#endif  // QLOG_QLOG_LEVEL_H
