/*
 * The log library: each entry becomes one datagram on the log-writer socket
 * $NIMBARI_SOCKET_DIR/logdw (default directory /dev/socket).
 *
 * Buffering and dropping: nothing is buffered or retried. An entry is sent
 * without blocking; when the socket is missing, nobody reads it, or its queue
 * is full, the entry is dropped and the call returns a negative errno.
 * Nothing is ever printed. Entries longer than one datagram carries are cut,
 * keeping the tag and message NUL-terminated.
 *
 * Datagram layout (little-endian, packed): u8 log id (the buffer id), u16
 * thread id (the low 16 bits of gettid()), u32 seconds and u32 nanoseconds
 * of CLOCK_REALTIME, then the payload: priority byte, tag, NUL, message, NUL.
 * A null tag is sent as an empty tag.
 *
 * All functions may be called from any thread, and in a child after fork().
 */
#ifndef NIMBARI_LOG_H
#define NIMBARI_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  NIMBARI_LOG_UNKNOWN = 0,
  NIMBARI_LOG_DEFAULT = 1,
  NIMBARI_LOG_VERBOSE = 2,
  NIMBARI_LOG_DEBUG = 3,
  NIMBARI_LOG_INFO = 4,
  NIMBARI_LOG_WARN = 5,
  NIMBARI_LOG_ERROR = 6,
  NIMBARI_LOG_FATAL = 7,
  NIMBARI_LOG_SILENT = 8,
};

enum {
  NIMBARI_LOG_ID_MAIN = 0,
  NIMBARI_LOG_ID_RADIO = 1,
  NIMBARI_LOG_ID_SECURITY = 6,
};

/* Header bytes before the payload, and the most payload one entry carries. */
#define NIMBARI_LOG_HEADER_SIZE 11
#define NIMBARI_LOG_MAX_PAYLOAD 4068

/*
 * Each returns the number of payload bytes sent, or a negative errno when the
 * entry was dropped (-EINVAL for a buffer id or priority outside 0..255).
 */
int __nimbari_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __nimbari_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int __nimbari_log_buf_write(int bufID, int prio, const char* tag, const char* msg);

/* Non-zero when the property persist.log.security is "1". */
int __nimbari_log_security(void);

#ifdef __cplusplus
}
#endif

#endif /* NIMBARI_LOG_H */
