// A radio daemon written in C++, in the class's order of use: getInstance,
// rivuriv_log_init once, rivuriv_setPrefix, then rivuriv_format_msg and
// rivuriv_log_print per line.
//
// Usage: qlog_cpp_client NAME COUNT
// Exit status: 0 done, 1 initialisation failed, 2 bad usage.
#include <stdio.h>
#include <stdlib.h>

#include "qlog/qlog.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s NAME COUNT\n", argv[0]);
    return 2;
  }
  long count = strtol(argv[2], nullptr, 10);
  Qlog* log = Qlog::getInstance();
  if (!log->rivuriv_log_init(argv[1])) return 1;
  // The class takes plain character pointers; the prefix must outlive its use.
  static char prefix[] = "[cpp-client]";
  log->rivuriv_setPrefix(prefix);
  char line[256];
  for (long i = 0; i < count; ++i) {
    log->rivuriv_format_msg(line, sizeof line, const_cast<char*>("%s %s line %ld of %ld from %ld"),
                            log->rivuriv_getPrefix(), log->rivuriv_get_thread_name(), i, count,
                            log->rivuriv_get_my_gettid());
    log->rivuriv_log_print(line);
  }
  return 0;  // stdio writes the buffered lines at exit
}
