// Log streams of libril_qlog: opened for appending with permission bits
// 0664 and fully buffered through a 1024-byte buffer that the library owns
// (stdio would pick its own size when asked for 1024 bytes without a buffer).
//
// The library remembers which streams it gave a buffer, so preparing a
// stream twice is harmless. When a client closes such a stream itself, the
// buffer stays allocated until a later stream at the same address takes it.
#ifndef QLOG_QLOG_STREAM_H
#define QLOG_QLOG_STREAM_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

namespace QlogDetail {

constexpr size_t kStreamBufferBytes = 1024;
constexpr mode_t kLogFileMode = 0664;

// Opens path in mode "a" (created if absent), sets its permission bits to
// 0664 and makes the stream fully buffered with 1024 bytes. Returns null
// (errno set) when path is null or cannot be opened.
FILE* openLogStream(const char* path);

// Makes fp fully buffered with a 1024-byte library buffer unless the library
// did so before. Does nothing for a null stream.
void useFullBuffering(FILE* fp);

// Closes fp (flushing it) and releases the library's buffer of it.
void closeLogStream(FILE* fp);

}  // namespace QlogDetail

#endif  // QLOG_QLOG_STREAM_H
