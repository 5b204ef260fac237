/*
 * libril_qlog, bridge functions (C and C++).
 *
 * The Qlog class calls these to keep the function interface (qlog/qlogc.h)
 * in step with its own stream, paths, prefix, byte count and mutex. They
 * follow the same threading rules as the functions they forward to.
 */
#ifndef QLOG_QLOG_EXT_H
#define QLOG_QLOG_EXT_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include "qlog/qlog_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the function-side rivuriv_log_init, logs its outcome, then the
 * function-side rivuriv_set_param(mutex, attr) whatever that outcome. */
QLOG_EXPORT void rivuriv_sync_param(pthread_mutex_t mutex, pthread_mutexattr_t attr);

/* Forwards to the function-side rivuriv_setPrefix. */
QLOG_EXPORT void rivuriv_sync_prefix(const char* prefix);

/* Forwards to rivuriv_setfp. */
QLOG_EXPORT void rivuriv_sync_fp(FILE* fp, const char* path, const char* old_path);

/* Forwards to rivuriv_check_log_size; the caller holds qlog_lock_mutex. */
QLOG_EXPORT void rivuriv_sync_check_log_size(FILE* fp, uint64_t* count);

/* Returns rivuriv_get_log_size(). The argument (the count just written, as
 * the class passes it) is ignored. */
QLOG_EXPORT uint64_t rivuriv_sync_getlogsize(int ignored);

#ifdef __cplusplus
}
#endif

#endif /* QLOG_QLOG_EXT_H */
