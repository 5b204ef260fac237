/*
 * A radio daemon written in C, as the function interface serves it: opens
 * its log file with rivuriv_init_fp, sets a prefix, then formats each line
 * into the library's scratch buffer and writes it under the writer contract.
 *
 * Usage: qlog_c_client NAME COUNT
 * Exit status: 0 done, 1 the log file could not be opened, 2 bad usage.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "qlog/qlogc.h"

static void write_line(const char* text) {
  pthread_mutex_lock(&qlog_lock_mutex);
  if (Qrild_fp != NULL) {
    int written = fprintf(Qrild_fp, "%s\n", text);
    if (written > 0) {
      uint64_t count = rivuriv_get_log_size() + (uint64_t)written;
      rivuriv_check_log_size(Qrild_fp, &count);
    }
  }
  pthread_mutex_unlock(&qlog_lock_mutex);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s NAME COUNT\n", argv[0]);
    return 2;
  }
  long count = strtol(argv[2], NULL, 10);
  if (!rivuriv_init_fp(argv[1])) return 1;
  rivuriv_setPrefix("[c-client]");
  for (long i = 0; i < count; ++i) {
    rivuriv_format_msg(Qlog_buf, (int)sizeof Qlog_buf, "%s line %ld of %ld from %ld",
                       rivuriv_getPrefix(), i, count, rivuriv_get_my_gettid());
    write_line(Qlog_buf);
  }
  return 0; /* stdio writes the buffered lines at exit */
}
