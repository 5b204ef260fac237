// nimbari-log [-b BUFFER] [-p PRIORITY] [-t TAG] MESSAGE...
// Writes one entry through the log library: the words of MESSAGE joined by
// spaces. Buffers and priorities are taken by name or by number (0..255, so
// that tests can also send values a reader must refuse). Prints nothing and
// exits 0 once the entry is handed over, even if no reader takes it; bad
// usage prints a message on standard error and exits 2.
#include <nimbari/log.h>

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Name {
  const char* name;
  int value;
};

constexpr Name kBuffers[] = {
    {"main", 0}, {"radio", 1}, {"events", 2}, {"system", 3},
    {"crash", 4}, {"stats", 5}, {"security", 6},
};

constexpr Name kPriorities[] = {
    {"unknown", 0}, {"default", 1}, {"verbose", 2}, {"v", 2},     {"debug", 3},
    {"d", 3},       {"info", 4},    {"i", 4},       {"warn", 5},  {"warning", 5},
    {"w", 5},       {"error", 6},   {"e", 6},       {"fatal", 7}, {"f", 7},
    {"silent", 8},  {"s", 8},
};

// A name of the table or a decimal number 0..255; -1 otherwise.
template <size_t N>
int ParseValue(const char* text, const Name (&table)[N]) {
  for (const Name& entry : table) {
    if (strcasecmp(text, entry.name) == 0) return entry.value;
  }
  if (text[0] < '0' || text[0] > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 255) return -1;
  return static_cast<int>(value);
}

int Usage(const char* error) {
  if (error != nullptr) fprintf(stderr, "nimbari-log: %s\n", error);
  fprintf(stderr,
          "usage: nimbari-log [-b BUFFER] [-p PRIORITY] [-t TAG] MESSAGE...\n"
          "  BUFFER:   main, radio, events, system, crash, stats, security or 0..255 "
          "(default main)\n"
          "  PRIORITY: verbose, debug, info, warn, error, fatal, silent or 0..255 "
          "(default info)\n"
          "  TAG:      default nimbari-log\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int buffer = NIMBARI_LOG_ID_MAIN;
  int priority = NIMBARI_LOG_INFO;
  const char* tag = "nimbari-log";
  int option;
  // "+": options end at the first word of the message.
  while ((option = getopt(argc, argv, "+b:p:t:h")) != -1) {
    switch (option) {
      case 'b':
        buffer = ParseValue(optarg, kBuffers);
        if (buffer < 0) return Usage("unknown buffer");
        break;
      case 'p':
        priority = ParseValue(optarg, kPriorities);
        if (priority < 0) return Usage("unknown priority");
        break;
      case 't':
        tag = optarg;
        break;
      default:
        return Usage(nullptr);
    }
  }
  if (optind >= argc) return Usage("no message");
  std::string message = argv[optind];
  for (int i = optind + 1; i < argc; ++i) {
    message += ' ';
    message += argv[i];
  }
  __nimbari_log_buf_write(buffer, priority, tag, message.c_str());
  return 0;
}
