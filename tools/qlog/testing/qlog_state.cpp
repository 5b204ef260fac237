/*
 * Returns the library's globals and the Qlog singleton's fields to their load-time values, closing
 * streams first so none carry over between tests.
 */
#include "qlog_state.h"

#include <string.h>

#include "qlog/qlog.h"
#include "qlog/qlogc.h"

void resetQlogState() {
  Qlog* instance = Qlog::getInstance();
  // The class and the function side may hold the same stream; it is closed only once.
  if (instance->fp != nullptr && instance->fp != Qrild_fp) fclose(instance->fp);
  if (Qrild_fp != nullptr) fclose(Qrild_fp);

  instance->fp = nullptr;
  memset(instance->buf, 0, sizeof instance->buf);
  memset(instance->stamp, 0, sizeof instance->stamp);
  instance->tv = {};
  instance->tm_info = nullptr;
  instance->msec = 0;
  memset(instance->time_stamp, 0, sizeof instance->time_stamp);
  instance->log_size = 0;
  instance->write_size = 0;
  instance->logging_mask = 0;

  Qrild_fp = nullptr;
  g_log_size = 0;
  g_log_to_file_logging_mask = 0;
  g_log_write_size = 0;
  gprefix = nullptr;
  gfilename = nullptr;
  gfilename_old = nullptr;
  gcfilename = nullptr;
  gcfilename_old = nullptr;
  // A mutex left locked by a test is replaced by a freshly initialised one rather than unlocked.
  pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  qlog_lock_mutex = fresh;
  is_need_check_process = true;
  PROCESS_LIST = "imsdatadaemon";
}
