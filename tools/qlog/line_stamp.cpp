/*
 * Caches the local date and time text of the last second seen, so that per line only the
 * milliseconds are formatted, either by direct byte copies or, when the stamp does not fit or msec
 * is out of range, through snprintf.
 */
#include "line_stamp.h"

#include <stdio.h>
#include <string.h>

namespace QlogDetail {

void LineStamp::update(const struct timeval& now) {
  if (now.tv_sec == mSecond) return;
  time_t second = now.tv_sec;
  mLocal = localtime(&second);
  mLength = mLocal != nullptr ? strftime(mText, sizeof mText, "%m-%d %T", mLocal) : 0;
  mText[mLength] = '\0';  // strftime leaves the text undefined when it fails
  mSecond = second;
}

size_t LineStamp::format(char* out, size_t capacity, int msec) const {
  // The direct path needs mLength plus 6 bytes (".000 " with its NUL): text of 14 needs capacity
  // 20. Smaller capacity, or msec outside 0..999, goes to snprintf, whose truncated length strnlen
  // measures.
  if (mLength + sizeof ".000 " > capacity || msec < 0 || msec > 999) {
    int written = snprintf(out, capacity, "%s.%03d ", mText, msec);
    return written < 0 ? 0 : strnlen(out, capacity);
  }
  memcpy(out, mText, mLength);
  char* tail = out + mLength;
  tail[0] = '.';
  tail[1] = static_cast<char>('0' + msec / 100);
  tail[2] = static_cast<char>('0' + msec / 10 % 10);
  tail[3] = static_cast<char>('0' + msec % 10);
  tail[4] = ' ';
  tail[5] = '\0';
  return mLength + 5;
}

}  // namespace QlogDetail
