// qlog_callgrind qlog|fprintf|spdlog LINES
//
// Writes LINES lines of the radio log benchmark's message through one of
// the three writers of qlog_bench, inside the one function writeLines, so
// that callgrind can count the instructions of exactly those lines: run
//
//   valgrind --tool=callgrind --toggle-collect='*writeLines*' qlog_callgrind qlog 200000
//
// and divide "Collected" by LINES. Run it inside the simulated device, like
// qlog_bench (it writes /data/vendor/radio/).
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qlog/qlog.h"
#include "support/plain_log_file.h"

namespace {

constexpr char kDir[] = "/data/vendor/radio/";
constexpr size_t kRotateBytes = 15728640;
// The same message as qlog_bench.
constexpr char kMessage[] =
    "[bench] request 4711 answered with status 0 after 17 ms on channel 3 (tid 1234)";

enum class Writer { kQlog, kFprintf, kSpdlog };

struct Writers {
  Qlog* qlog = nullptr;
  morvik::bench::PlainLogFile* plain = nullptr;
  spdlog::logger* spd = nullptr;
  char stamp[25] = {};
};

// Everything callgrind counts happens below this frame.
__attribute__((noinline)) void writeLines(Writer writer, long lines, Writers& to) {
  switch (writer) {
    case Writer::kQlog:
      for (long i = 0; i < lines; ++i) to.qlog->rivuriv_log_print(const_cast<char*>(kMessage));
      break;
    case Writer::kFprintf:
      for (long i = 0; i < lines; ++i) to.plain->write(to.stamp, kMessage);
      break;
    case Writer::kSpdlog:
      for (long i = 0; i < lines; ++i) to.spd->info(kMessage);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 2 ? strtol(argv[2], nullptr, 10) : 0;
  if (argc != 3 || lines < 1) {
    fprintf(stderr, "usage: qlog_callgrind qlog|fprintf|spdlog LINES\n");
    return 2;
  }
  Writers to;
  Writer writer;
  std::unique_ptr<morvik::bench::PlainLogFile> plain;
  std::shared_ptr<spdlog::logger> spd;
  if (strcmp(argv[1], "qlog") == 0) {
    writer = Writer::kQlog;
    to.qlog = Qlog::getInstance();
    if (!to.qlog->rivuriv_log_init(const_cast<char*>("qlog_callgrind_log"))) {
      fprintf(stderr, "cannot open %sqlog_callgrind_log: run inside the simulated device\n", kDir);
      return 1;
    }
  } else if (strcmp(argv[1], "fprintf") == 0) {
    writer = Writer::kFprintf;
    plain = std::make_unique<morvik::bench::PlainLogFile>(
        std::string(kDir) + "fprintf_callgrind_log", kRotateBytes);
    to.plain = plain.get();
    morvik::bench::formatLineStamp(to.stamp, sizeof to.stamp);
  } else if (strcmp(argv[1], "spdlog") == 0) {
    writer = Writer::kSpdlog;
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        std::string(kDir) + "spdlog_callgrind_log", kRotateBytes, 1);
    spd = std::make_shared<spdlog::logger>("bench", sink);
    spd->set_pattern("%m-%d %H:%M:%S.%e  %v");
    to.spd = spd.get();
  } else {
    fprintf(stderr, "unknown writer %s\n", argv[1]);
    return 2;
  }
  writeLines(writer, lines, to);
  return 0;
}
