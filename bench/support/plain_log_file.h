// The fprintf floor for the radio log library's benchmarks: one stream with
// the same 1024-byte full buffering, rotated into one "_old" file at the
// same size, written with one fprintf per line of an already stamped line
// (no clock, no local-time conversion). Thread safe (one mutex), not
// copyable. A file that cannot be opened ends the process with a message.
#pragma once

#include <stdio.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace morvik::bench {

class PlainLogFile {
 public:
  PlainLogFile(std::string path, size_t rotateBytes);
  ~PlainLogFile();
  PlainLogFile(const PlainLogFile&) = delete;
  PlainLogFile& operator=(const PlainLogFile&) = delete;

  // Writes "<stamp> <message>\n".
  void write(const char* stamp, const char* message);

 private:
  void open();

  const std::string mPath;
  const std::string mOld;
  const size_t mRotateBytes;
  std::mutex mLock;
  FILE* mFp = nullptr;
  size_t mSize = 0;
  char mBuffer[1024];
};

// "MM-DD hh:mm:ss.mmm " of now, as the radio log library stamps a line;
// `out` must hold 25 bytes.
void formatLineStamp(char* out, size_t capacity);

}  // namespace morvik::bench
