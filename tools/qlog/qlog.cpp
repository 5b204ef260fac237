// The Qlog singleton: initialisation and time-stamped line writing.
#include "qlog/qlog.h"

#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "line_stamp.h"
#include "qlog/qlog_ext.h"
#include "qlog/qlogc.h"
#include "qlog_class_stream.h"
#include "qlog_format.h"
#include "qlog_level.h"
#include "qlog_path.h"
#include "qlog_stream.h"
#include "qlog_trace.h"

using namespace QlogDetail;

namespace {

// Guarded by qlog_lock_mutex, like the instance's time members.
LineStamp gLineStamp;

thread_local char tThreadName[43];

// Writes "<stamp> <message>\n" as one locked stdio operation; returns the
// byte count, or -1 when the stream reports an error.
long long writeLine(FILE* fp, const char* stamp, size_t stampLength, const char* message) {
  size_t messageLength = strlen(message);
  flockfile(fp);
  bool ok = fwrite_unlocked(stamp, 1, stampLength, fp) == stampLength &&
            putc_unlocked(' ', fp) != EOF &&
            fwrite_unlocked(message, 1, messageLength, fp) == messageLength &&
            putc_unlocked('\n', fp) != EOF;
  funlockfile(fp);
  if (!ok) return -1;
  return static_cast<long long>(stampLength + messageLength + 2);
}

}  // namespace

void QlogDetail::setClassStream(FILE* opened) { Qlog::getInstance()->fp = opened; }

Qlog* Qlog::getInstance() {
  // Trivially constructed: zero-initialised before first use, no guard and
  // no destructor, so it stays usable by threads still logging at exit.
  static Qlog instance;
  return &instance;
}

bool Qlog::rivuriv_log_init(char* filename) {
  QLOG_TRACE_ENTER(kTagClass, "rivuriv_log_init");
  unsigned long level = 0;
  if (!readLogLevel(kTagClass, &level)) return false;
  if (filename == nullptr) {
    QLOG_ERROR(kTagClass, "Qlog filename is null");
    return false;
  }
  if (filename[0] == '\0') {
    QLOG_ERROR(kTagClass, "Qlog filename is empty");
    return false;
  }
  char* path = joinPath(kLogDirectory, filename);
  char* oldPath = path != nullptr ? joinPath(path, kOldSuffix) : nullptr;
  if (oldPath == nullptr) {
    QLOG_ERROR(kTagClass, "Fail to create %s for ZIVIR logging\n", filename);
    return false;
  }
  gfilename = path;
  gfilename_old = oldPath;
  QLOG_INFO(kTagClass, "Qlog filename is %s, old file is %s \n", gfilename, gfilename_old);

  // A second initialisation leaves the earlier stream open; flush it so its
  // lines stay ahead of the ones written through the new stream.
  if (fp != nullptr) fflush(fp);
  fp = openLogStream(gfilename);
  if (fp == nullptr) {
    QLOG_ERROR(kTagClass, "Fail to create %s for ZIVIR logging\n", gfilename);
    return false;
  }
  QLOG_INFO(kTagClass, "%s for Qlog logging created successfully\n", gfilename);
  logging_mask = maskForLevel(level);

  QLOG_INFO(kTagClass, "rivuriv_sync_fp()");
  rivuriv_sync_fp(fp, gfilename, gfilename_old);
  rivuriv_set_param();
  return true;
}

void Qlog::rivuriv_set_param() {
  QLOG_TRACE_ENTER(kTagClass, "rivuriv_set_param");
  log_size = 0;
  write_size = 0;
  logging_mask = -1;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutex_init(&qlog_lock_mutex, &attr);
  rivuriv_sync_param(qlog_lock_mutex, attr);
  pthread_mutexattr_destroy(&attr);
  QLOG_TRACE_EXIT(kTagClass, "rivuriv_set_param");
}

void Qlog::rivuriv_format_msg(char* buffer, int size, char* format, ...) {
  va_list args;
  va_start(args, format);
  formatMessage(buffer, size, format, args);
  va_end(args);
}

void Qlog::rivuriv_setPrefix(char* prefix) {
  QLOG_TRACE_ENTER(kTagClass, "rivuriv_setPrefix");
  gprefix = prefix;
  rivuriv_sync_prefix(prefix);
  QLOG_TRACE_EXIT(kTagClass, "rivuriv_setPrefix");
}

const char* Qlog::rivuriv_getPrefix() { return gprefix; }

void Qlog::rivuriv_log_print(char* message) {
  pthread_mutex_lock(&qlog_lock_mutex);
  if (fp != nullptr && logging_mask != 0) {
    gettimeofday(&tv, nullptr);
    gLineStamp.update(tv);
    tm_info = gLineStamp.localTime();
    msec = static_cast<int>(tv.tv_usec / 1000);
    memcpy(time_stamp, gLineStamp.timeText(), gLineStamp.timeTextLength() + 1);
    size_t stampLength = gLineStamp.format(stamp, sizeof stamp, msec);

    long long written = writeLine(fp, stamp, stampLength, message != nullptr ? message : "(null)");
    write_size = written > INT_MAX ? INT_MAX : static_cast<int>(written);
    if (written >= 1) {
      log_size = rivuriv_sync_getlogsize(write_size) + static_cast<uint64_t>(written);
      // May rotate: the instance then writes to the reopened stream (or to
      // none, when the reopen failed).
      rivuriv_sync_check_log_size(fp, &log_size);
    }
  }
  pthread_mutex_unlock(&qlog_lock_mutex);
}

char* Qlog::rivuriv_get_thread_name() {
  prctl(PR_GET_NAME, tThreadName);
  return tThreadName;
}

long Qlog::rivuriv_get_my_gettid() { return syscall(SYS_gettid); }
