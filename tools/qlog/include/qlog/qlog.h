// libril_qlog, class interface (C++).
//
// Qlog is the process-wide singleton through which a radio daemon writes
// time-stamped lines to "/data/vendor/radio/<name>". Order of use:
//
//   static char name[] = "mydaemon_log", prefix[] = "[mydaemon]", format[] = "x=%d";
//   Qlog* log = Qlog::getInstance();
//   log->rivuriv_log_init(name);                  // once, before other threads log
//   log->rivuriv_setPrefix(prefix);               // optional
//   log->rivuriv_format_msg(line, sizeof line, format, x);
//   log->rivuriv_log_print(line);                 // any thread
//
// Each line reads "MM-DD hh:mm:ss.mmm  <message>\n" (two blanks). Lines go
// into a fully buffered stream with a 1024-byte buffer and are not flushed
// per line; the file is rotated into one "_old" generation past
// QLOG_ROTATE_BYTES (qlog/qlogc.h). After a successful initialisation the
// class and the function interface share the stream, the paths, the byte
// count g_log_size and the mutex qlog_lock_mutex. Nothing is written before
// a successful initialisation, after a failed one, or after a rotation whose
// reopen failed.
#ifndef QLOG_QLOG_H
#define QLOG_QLOG_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "qlog/qlog_export.h"

// The methods take plain character pointers and never write through them:
// their exported names are the ones clients were built against.
class QLOG_EXPORT Qlog {
 public:
  // The instance, created zero-initialised on first use; never destroyed.
  static Qlog* getInstance();

  // Reads the level property, opens the file "/data/vendor/radio/<filename>"
  // (mode "a", 0664, 1024-byte buffer), hands it to the function side and
  // resets the parameters. Returns false, with a message to the radio log,
  // when the level is unreadable or 0, the name is null or empty, or the file
  // cannot be opened (then fp is null). Not idempotent: each success opens
  // the file again. No thread may be logging meanwhile.
  bool rivuriv_log_init(char* filename);

  // Resets log_size, write_size to 0 and logging_mask to -1, re-initialises
  // qlog_lock_mutex and runs the function-side initialisation and reset. No
  // thread may hold or wait for the mutex meanwhile.
  void rivuriv_set_param();

  // vsnprintf into buf (truncating, always terminated) when buf is not null
  // and size is at least 1; otherwise does nothing.
  void rivuriv_format_msg(char* buf, int size, char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Stores the pointer prefix (not copied) for both faces.
  void rivuriv_setPrefix(char* prefix);

  // The current prefix; null until one is set.
  const char* rivuriv_getPrefix();

  // Writes one time-stamped line under qlog_lock_mutex; any thread. A null
  // message is written as "(null)".
  void rivuriv_log_print(char* message);

  // The calling thread's name in a 43-byte buffer of that thread; valid
  // until the thread ends.
  char* rivuriv_get_thread_name();

  // The calling thread's kernel thread id.
  long rivuriv_get_my_gettid();

  FILE* fp;             // log stream; null before initialisation
  char buf[512];        // message buffer for clients
  char stamp[25];       // "MM-DD hh:mm:ss.mmm " of the line being written
  struct timeval tv;    // time of the line being written
  struct tm* tm_info;   // local time of tv (library-owned storage)
  int msec;             // milliseconds of tv
  char time_stamp[25];  // "MM-DD hh:mm:ss" of the line being written
  uint64_t log_size;    // byte count as last computed by the class
  int write_size;       // result of the last line write (negative on error)
  int logging_mask;     // 0 suppresses writing

 private:
  Qlog() = default;
  Qlog(const Qlog&) = delete;
  Qlog& operator=(const Qlog&) = delete;
};

#endif  // QLOG_QLOG_H
