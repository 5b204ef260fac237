// The time stamp at the head of each Qlog line: "%m-%d %T" of the local
// time, then "." and the milliseconds, then one blank.
//
// The local-time conversion and the date/time text are redone only when the
// second changes; per line only the milliseconds are formatted. The
// conversion is localtime's, which looks at the time zone again each time,
// so a zone change shows from the next second on. Not thread safe: the owner
// serialises calls (Qlog holds qlog_lock_mutex).
#ifndef QLOG_LINE_STAMP_H
#define QLOG_LINE_STAMP_H

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

namespace QlogDetail {

class LineStamp {
 public:
  static constexpr size_t kTextCapacity = 25;

  // Moves the stamp to time now; converts to local time when the second
  // differs from the last one.
  void update(const struct timeval& now);

  // Local time of the last conversion: localtime's shared result, valid
  // until the process converts again; null while the clock could not be
  // converted.
  struct tm* localTime() { return mLocal; }

  // "%m-%d %T" of the last update, NUL-terminated, and its length.
  const char* timeText() const { return mText; }
  size_t timeTextLength() const { return mLength; }

  // Writes "%s.%03d " of timeText() and msec into out (capacity bytes,
  // truncated and terminated like snprintf). Returns the length written.
  size_t format(char* out, size_t capacity, int msec) const;

 private:
  time_t mSecond = -1;
  struct tm* mLocal = nullptr;
  char mText[kTextCapacity] = {};
  size_t mLength = 0;
};

}  // namespace QlogDetail

#endif  // QLOG_LINE_STAMP_H
