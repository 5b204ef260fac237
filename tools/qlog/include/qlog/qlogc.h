/*
 * libril_qlog, function interface (C and C++).
 *
 * A radio daemon keeps one private log file "/data/vendor/radio/<name>".
 * The file is opened for appending with permission bits 0664 and written
 * through a fully buffered stdio stream with a 1024-byte buffer: lines reach
 * the file when 1024 bytes have gathered, when the stream is closed at a
 * rotation, or at normal process exit. Nothing is flushed per line, so lines
 * still buffered when the process dies abnormally are lost.
 *
 * Rotation: when the byte count after a write is strictly greater than
 * QLOG_ROTATE_BYTES, the file is closed, renamed to "<path>_old" (replacing
 * the previous old file) and opened afresh. The line that crosses the limit
 * is the last line of the old file. If the new file cannot be opened, both
 * the function side and the Qlog class lose their stream and write nothing
 * until they are initialised again.
 *
 * File logging is switched by the property persist.vendor.radio.ril_log_enabled
 * (unset: level 2; 0 or text without digits: off).
 *
 * Threads: writers hold qlog_lock_mutex around their write and the call of
 * rivuriv_check_log_size (see below). Initialisation functions take no lock and
 * must complete before any thread logs.
 *
 * The library's own diagnostics go to the radio buffer of the platform log.
 */
#ifndef QLOG_QLOGC_H
#define QLOG_QLOGC_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "qlog/qlog_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte count above which the log file is moved to its "_old" generation. */
#define QLOG_ROTATE_BYTES 15728640ULL

/* ---- Exported data objects -------------------------------------------- */

/* For clients; the library neither reads nor writes these. */
QLOG_EXPORT extern int ROZE__MsgType;
QLOG_EXPORT extern char Qlog_buf[512];
QLOG_EXPORT extern int rivuriv_Qlog_msec;
QLOG_EXPORT extern char rivuriv_Qlog_time_stamp[25];
QLOG_EXPORT extern char rivuriv_Qlog_tm_info[25];
QLOG_EXPORT extern struct tm* rivuriv_Qlog_tmstmp;
QLOG_EXPORT extern struct timeval rivuriv_Qlog_tv;
QLOG_EXPORT extern bool is_need_check_process; /* initially true */

/* The function side's current log stream; NULL while no file is open. */
QLOG_EXPORT extern FILE* Qrild_fp;
/* Byte count of the current file as known to the library (both faces). */
QLOG_EXPORT extern uint64_t g_log_size;
/* Logging mask for clients: 60, 62 or 63 by level, -1 after a reset. */
QLOG_EXPORT extern int g_log_to_file_logging_mask;
/* Set to 0 by rivuriv_set_param; otherwise left to clients. */
QLOG_EXPORT extern int g_log_write_size;

/* Current prefix. The caller's pointer is stored; the text is not copied. */
QLOG_EXPORT extern const char* gprefix;
/* Paths built by the Qlog class initialisation; live for the process. */
QLOG_EXPORT extern char* gfilename;
QLOG_EXPORT extern char* gfilename_old;
/* Paths of the function side: the file that rotation moves aside and
 * reopens, and its rotation target. Not owned through these pointers. */
QLOG_EXPORT extern const char* gcfilename;
QLOG_EXPORT extern const char* gcfilename_old;

/* Serialises line writing (see the writer contract below). Statically
 * initialised; re-initialised by the parameter resets. */
QLOG_EXPORT extern pthread_mutex_t qlog_lock_mutex;

/* The one process name that gets a file name of its own from
 * rivuriv_get_filename; initially "imsdatadaemon". */
QLOG_EXPORT extern const char* PROCESS_LIST;

/* ---- Functions ----------------------------------------------------------- */

/* Checks the level property and prepares the stream handed over before
 * (rivuriv_setfp or rivuriv_init_fp): permission 0664, 1024-byte buffering,
 * mask of the level. Opens nothing. Returns false, with an error message to
 * the radio log, when the level cannot be read or is 0, when no stream was
 * handed over, or when no path is known. */
QLOG_EXPORT bool rivuriv_log_init(void);

/* Parameter reset: g_log_write_size 0, g_log_size the size of gcfilename
 * (0 without a file), mask -1, and qlog_lock_mutex initialised with
 * attributes attr and then set to the value of mutex, which must be an
 * initialised, unlocked mutex. No thread may hold or wait for the mutex. */
QLOG_EXPORT void rivuriv_set_param(pthread_mutex_t mutex, pthread_mutexattr_t attr);

/* Opens "/data/vendor/radio/<filename>" for function-side writers, or the
 * path known from before when filename is NULL. Returns 1 at once when a
 * stream is already open, 1 after a successful open, 0 on failure (empty
 * name, no path, open error; an error message goes to the radio log).
 * Does not read the level property. */
QLOG_EXPORT int rivuriv_init_fp(const char* filename);

/* Stores fp, path and old_path as the function side's stream and paths.
 * The strings are not copied and must outlive their use. */
QLOG_EXPORT void rivuriv_setfp(FILE* fp, const char* path, const char* old_path);

/* Records *count in g_log_size and rotates the file when fp is not NULL and
 * the count is above QLOG_ROTATE_BYTES; a rotation sets *count and
 * g_log_size to 0 and replaces fp for every holder (Qrild_fp and the Qlog
 * instance), so fp must not be used afterwards. Takes no lock: the caller
 * holds qlog_lock_mutex.
 *
 * Writer contract: lock qlog_lock_mutex; write to Qrild_fp; count =
 * rivuriv_get_log_size() + bytes written; rivuriv_check_log_size(Qrild_fp,
 * &count); unlock. */
QLOG_EXPORT void rivuriv_check_log_size(FILE* fp, uint64_t* count);

/* Returns g_log_size. */
QLOG_EXPORT uint64_t rivuriv_get_log_size(void);

/* Size of the file at path from stat; 0 when stat fails or path is NULL. */
QLOG_EXPORT int64_t rivuriv_get_log_file_size(const char* path);

/* vsnprintf into buf (truncating, always terminated) when buf is not NULL
 * and size is at least 1; otherwise does nothing. */
QLOG_EXPORT void rivuriv_format_msg(char* buf, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Stores the pointer prefix in gprefix (not copied). */
QLOG_EXPORT void rivuriv_setPrefix(const char* prefix);

/* Returns gprefix; NULL until a prefix is set. */
QLOG_EXPORT const char* rivuriv_getPrefix(void);

/* The calling thread's name, in a buffer shared by the whole process: a later
 * call from any thread overwrites the text. */
QLOG_EXPORT char* rivuriv_get_thread_name(void);

/* The calling thread's kernel thread id. */
QLOG_EXPORT long rivuriv_get_my_gettid(void);

/* "imsdatadaemon_log" when process_name equals *PROCESS_LIST, otherwise
 * "NULL"; the caller releases the result with free(). NULL only when memory
 * runs out. */
QLOG_EXPORT char* rivuriv_get_filename(const char* process_name);

#ifdef __cplusplus
}
#endif

#endif /* QLOG_QLOGC_H */
