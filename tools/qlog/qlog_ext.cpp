// Bridge functions: how the Qlog class keeps the function interface in step.
#include "qlog/qlog_ext.h"

#include "qlog/qlogc.h"
#include "qlog_trace.h"

using namespace QlogDetail;

void rivuriv_sync_param(pthread_mutex_t mutex, pthread_mutexattr_t attr) {
  QLOG_TRACE_ENTER(kTagBridge, "rivuriv_sync_param");
  if (rivuriv_log_init()) {
    QLOG_INFO(kTagBridge, "[c]rivuriv_log_init() Success.\n");
  } else {
    QLOG_ERROR(kTagBridge, "[c]rivuriv_log_init() Fail.\n");
  }
  // The reset runs whatever the outcome: the class relies on the shared
  // mutex and byte count being set either way.
  rivuriv_set_param(mutex, attr);
  QLOG_TRACE_EXIT(kTagBridge, "rivuriv_sync_param");
}

void rivuriv_sync_prefix(const char* prefix) {
  QLOG_TRACE_ENTER(kTagBridge, "rivuriv_sync_prefix");
  rivuriv_setPrefix(prefix);
  QLOG_TRACE_EXIT(kTagBridge, "rivuriv_sync_prefix");
}

void rivuriv_sync_fp(FILE* fp, const char* path, const char* old_path) {
  QLOG_TRACE_ENTER(kTagBridge, "rivuriv_sync_fp");
  rivuriv_setfp(fp, path, old_path);
  QLOG_TRACE_EXIT(kTagBridge, "rivuriv_sync_fp");
}

void rivuriv_sync_check_log_size(FILE* fp, uint64_t* count) { rivuriv_check_log_size(fp, count); }

uint64_t rivuriv_sync_getlogsize(int /*ignored*/) { return rivuriv_get_log_size(); }
