// soak_log_writer SOCKET BURST WRITER COUNT
//
// Sends COUNT log entries to the log-writer socket at SOCKET, each one
// datagram of the platform's log-writer format: main log, error priority,
// tag "soakw", message "BURST WRITER SEQUENCE" with SEQUENCE 0 to COUNT-1.
// The sends block while the reader's queue is full, so an entry is either
// accepted by the socket or the program stops: the count printed at the end,
// "sent N", is exactly the number of entries the socket accepted.
// Exit status 0 when all were sent, 1 on a send error, 2 on bad usage.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t kMainLog = 0;
constexpr uint8_t kErrorPriority = 6;
constexpr char kTag[] = "soakw";

void putLe(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// 11-byte header (log id, thread id, seconds, nanoseconds), then priority,
// tag, NUL, message, NUL.
std::string datagram(uint16_t tid, const std::string& message) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string bytes;
  bytes.push_back(static_cast<char>(kMainLog));
  putLe(&bytes, tid, 2);
  putLe(&bytes, static_cast<uint32_t>(now.tv_sec), 4);
  putLe(&bytes, static_cast<uint32_t>(now.tv_nsec), 4);
  bytes.push_back(static_cast<char>(kErrorPriority));
  bytes.append(kTag);
  bytes.push_back('\0');
  bytes.append(message);
  bytes.push_back('\0');
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: soak_log_writer SOCKET BURST WRITER COUNT\n");
    return 2;
  }
  const std::string prefix = std::string(argv[2]) + " " + argv[3] + " ";
  const long count = strtol(argv[4], nullptr, 10);

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    perror("soak_log_writer: connect");
    printf("sent 0\n");
    return 1;
  }
  const auto tid = static_cast<uint16_t>(syscall(SYS_gettid));
  long sent = 0;
  int status = 0;
  for (long i = 0; i < count; ++i) {
    const std::string entry = datagram(tid, prefix + std::to_string(i));
    ssize_t n;
    do {
      n = send(fd, entry.data(), entry.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(entry.size())) {
      perror("soak_log_writer: send");
      status = 1;
      break;
    }
    ++sent;
  }
  printf("sent %ld\n", sent);
  return status;
}
