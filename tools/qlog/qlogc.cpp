// Function interface of libril_qlog and the state shared by both faces.
#include "qlog/qlogc.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qlog_class_stream.h"
#include "qlog_format.h"
#include "qlog_level.h"
#include "qlog_path.h"
#include "qlog_stream.h"
#include "qlog_trace.h"

using namespace QlogDetail;

extern "C" {

int ROZE__MsgType = 0;
char Qlog_buf[512] = {};
// The function side's stream. rivuriv_setfp or rivuriv_init_fp sets it, and a rotation in
// rivuriv_check_log_size replaces it.
FILE* Qrild_fp = nullptr;
// Bytes counted in the current file. rivuriv_set_param and rivuriv_init_fp load it from the file's
// size, rivuriv_check_log_size sets it from the caller's count, and rotation zeroes it.
uint64_t g_log_size = 0;
// Holds maskForLevel's value after rivuriv_log_init, -1 after rivuriv_set_param and 62 after
// rivuriv_init_fp.
int g_log_to_file_logging_mask = 0;
int g_log_write_size = 0;
int rivuriv_Qlog_msec = 0;
char rivuriv_Qlog_time_stamp[25] = {};
char rivuriv_Qlog_tm_info[25] = {};
struct tm* rivuriv_Qlog_tmstmp = nullptr;
struct timeval rivuriv_Qlog_tv = {};
const char* gprefix = nullptr;
char* gfilename = nullptr;
char* gfilename_old = nullptr;
pthread_mutex_t qlog_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
// Held as given, not copied. Paths from joinPath live for the whole process; any other path must
// outlive its use.
const char* gcfilename = nullptr;
const char* gcfilename_old = nullptr;
bool is_need_check_process = true;
const char* PROCESS_LIST = "imsdatadaemon";

}  // extern "C"

namespace {

// rivuriv_init_fp uses this whatever the level property says; 62 is 0x3E, the mask of level 2.
constexpr int kInitFpMask = 62;

// One buffer for the whole process: concurrent callers overwrite each other.
char gThreadName[16];

// Keeps a null path out of %s in error messages.
const char* printable(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

bool rivuriv_log_init(void) {
  QLOG_TRACE_ENTER(kTagFunctions, "rivuriv_log_init");
  unsigned long level = 0;
  // Level 0 and unconvertible levels stop here, before the stream is looked at.
  if (!readLogLevel(kTagFunctions, &level)) return false;
  // Opens nothing: works on the stream handed over by rivuriv_setfp or
  // opened by rivuriv_init_fp.
  if (Qrild_fp == nullptr) {
    QLOG_ERROR(kTagFunctions, "Fail to create %s for ZIVIR logging\n", printable(gcfilename));
    return false;
  }
  if (gcfilename == nullptr || gcfilename[0] == '\0') {
    QLOG_ERROR(kTagFunctions, "[c]Qlog filename is empty");
    return false;
  }
  // The stream may have been opened by a client, so the mode and buffering are applied here as
  // well. Both are harmless when repeated.
  chmod(gcfilename, kLogFileMode);
  useFullBuffering(Qrild_fp);
  QLOG_INFO(kTagFunctions, "%s for Qlog logging created successfully\n", gcfilename);
  // When reached through rivuriv_sync_param, this mask is overwritten with -1 straight after.
  g_log_to_file_logging_mask = maskForLevel(level);
  QLOG_TRACE_EXIT(kTagFunctions, "rivuriv_log_init");
  return true;
}

void rivuriv_set_param(pthread_mutex_t mutex, pthread_mutexattr_t attr) {
  QLOG_TRACE_ENTER(kTagFunctions, "rivuriv_set_param");
  g_log_write_size = 0;
  // This is 0 when no path is set or the file is missing.
  g_log_size = static_cast<uint64_t>(rivuriv_get_log_file_size(gcfilename));
  g_log_to_file_logging_mask = -1;
  pthread_mutex_init(&qlog_lock_mutex, &attr);
  // The class hands over a copy of a freshly initialised mutex, so this
  // leaves one initialised, unlocked mutex.
  qlog_lock_mutex = mutex;
  QLOG_TRACE_EXIT(kTagFunctions, "rivuriv_set_param");
}

int rivuriv_init_fp(const char* filename) {
  QLOG_TRACE_ENTER(kTagFunctions, "rivuriv_init_fp");
  // An existing stream wins: the paths, prefix and mask stay as they are.
  if (Qrild_fp != nullptr) return 1;
  if (filename != nullptr) {
    if (filename[0] == '\0') {
      QLOG_ERROR(kTagFunctions, "[%s:%d][c]: filename is empty", "rivuriv_init_fp", __LINE__);
      return 0;
    }
    char* path = joinPath(kLogDirectory, filename);
    // For "radio_log" these are "/data/vendor/radio/radio_log" and the same path followed by
    // "_old". oldPath is null if either allocation failed.
    char* oldPath = path != nullptr ? joinPath(path, kOldSuffix) : nullptr;
    if (oldPath == nullptr) {
      QLOG_ERROR(kTagFunctions, "Fail to create %s for ZIVIR logging\n", filename);
      return 0;
    }
    gcfilename = path;
    gcfilename_old = oldPath;
  }
  gprefix = "";
  // With a null filename the earlier paths are reused. If none were set, the open fails with
  // EINVAL.
  Qrild_fp = openLogStream(gcfilename);
  if (Qrild_fp == nullptr) {
    QLOG_ERROR(kTagFunctions, "Fail to create %s for ZIVIR logging\n", printable(gcfilename));
    return 0;
  }
  // Appending continues the count from the existing file, so 8 existing bytes give a count of 8.
  g_log_size = static_cast<uint64_t>(rivuriv_get_log_file_size(gcfilename));
  g_log_to_file_logging_mask = kInitFpMask;
  QLOG_TRACE_EXIT(kTagFunctions, "rivuriv_init_fp");
  return 1;
}

void rivuriv_setfp(FILE* fp, const char* path, const char* old_path) {
  QLOG_TRACE_ENTER(kTagFunctions, "rivuriv_setfp");
  Qrild_fp = fp;
  gcfilename = path;
  gcfilename_old = old_path;
}

void rivuriv_check_log_size(FILE* fp, uint64_t* count) {
  if (count == nullptr) return;
  g_log_size = *count;
  // A count equal to QLOG_ROTATE_BYTES does not rotate; one byte more does.
  if (fp == nullptr || *count <= QLOG_ROTATE_BYTES) return;
  closeLogStream(fp);  // flushes, so the crossing line ends the old file
  // Without both paths the move fails, and without the current one so does
  // the reopen: both holders then lose their stream.
  if (gcfilename != nullptr && gcfilename_old != nullptr) rename(gcfilename, gcfilename_old);
  // Mode "a" creates the current file anew, so counting restarts at 0.
  FILE* fresh = openLogStream(gcfilename);
  g_log_size = 0;
  *count = 0;
  Qrild_fp = fresh;
  // The class gets the same stream, so both faces keep writing to one file.
  setClassStream(fresh);
}

uint64_t rivuriv_get_log_size(void) { return g_log_size; }

int64_t rivuriv_get_log_file_size(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void rivuriv_format_msg(char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatMessage(buf, size, format, args);
  va_end(args);
}

void rivuriv_setPrefix(const char* prefix) {
  QLOG_TRACE_ENTER(kTagFunctions, "rivuriv_setPrefix");
  gprefix = prefix;
}

const char* rivuriv_getPrefix(void) { return gprefix; }

char* rivuriv_get_thread_name(void) {
  // PR_GET_NAME writes at most 16 bytes including the terminator, which is the size of
  // gThreadName.
  prctl(PR_GET_NAME, gThreadName);
  return gThreadName;
}

long rivuriv_get_my_gettid(void) { return syscall(SYS_gettid); }

// Only a name equal to PROCESS_LIST gets PROCESS_LIST followed by "_log"; any other name, and
// null, gets "NULL". Both results are heap strings the caller must free.
char* rivuriv_get_filename(const char* process_name) {
  const char* listed = PROCESS_LIST;
  if (process_name != nullptr && listed != nullptr && strcmp(process_name, listed) == 0) {
    char* name = nullptr;
    if (asprintf(&name, "%s%s", listed, "_log") < 0) return nullptr;
    QLOG_ERROR(kTagFunctions, "[%s:%d][c]: filename is : [%s]", "rivuriv_get_filename", __LINE__,
               name);
    return name;
  }
  return strdup("NULL");
}
