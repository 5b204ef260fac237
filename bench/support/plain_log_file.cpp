/*
 * Keeps a fully buffered append stream and counts the bytes fprintf reports. Once the count passes
 * the limit, it renames the file to its _old name and opens a fresh one. The mutex covers the
 * write, the count and the rotation together.
 */
#include "support/plain_log_file.h"

#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <utility>

namespace morvik::bench {

PlainLogFile::PlainLogFile(std::string path, size_t rotateBytes)
    : mPath(std::move(path)), mOld(mPath + "_old"), mRotateBytes(rotateBytes) {
  open();
}

PlainLogFile::~PlainLogFile() {
  if (mFp != nullptr) fclose(mFp);
}

void PlainLogFile::write(const char* stamp, const char* message) {
  std::lock_guard<std::mutex> hold(mLock);
  const int n = fprintf(mFp, "%s %s\n", stamp, message);
  if (n > 0) mSize += static_cast<size_t>(n);
  // Rotation follows the line that crosses the limit, so a file can end one line longer than
  // rotateBytes; rename replaces any earlier _old file.
  if (mSize > mRotateBytes) {
    fclose(mFp);
    rename(mPath.c_str(), mOld.c_str());
    open();
  }
}

void PlainLogFile::open() {
  mFp = fopen(mPath.c_str(), "a");
  if (mFp == nullptr) {
    perror(mPath.c_str());
    exit(1);
  }
  setvbuf(mFp, mBuffer, _IOFBF, sizeof mBuffer);
  // The count restarts at 0 even when "a" appends to an existing file, so it counts only the bytes
  // written since this open.
  mSize = 0;
}

void formatLineStamp(char* out, size_t capacity) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  const size_t n = strftime(out, capacity, "%m-%d %T", &local);
  // Appends the milliseconds: tv_usec 123456 gives ".123 ".
  snprintf(out + n, capacity - n, ".%03d ", static_cast<int>(now.tv_usec / 1000));
}

}  // namespace morvik::bench
