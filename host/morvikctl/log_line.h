// Turns a forwarded log record (4096 bytes from the log endpoint) into one
// text line:
//
//   2024-05-01 12:00:00.123456789 INFO pid 812 tid 812 merlin_server: started
//
// The time is the entry's real-time stamp in local time; the priority is
// named, or given as a number when it has no name. A payload without a
// terminating NUL is read to its end; trailing newlines of the message are
// dropped so that every entry stays one line. Pure function; any thread.
#ifndef MORVIK_HOST_MORVIKCTL_LOG_LINE_H
#define MORVIK_HOST_MORVIKCTL_LOG_LINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace morvik::ctl {

// The line (without a newline), or nothing when the record is not exactly
// 4096 bytes or its payload length is 0 or larger than the record holds.
std::optional<std::string> formatLogRecord(const uint8_t* record, size_t size);

}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_LOG_LINE_H
