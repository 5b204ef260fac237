// log_flood_writer SOCKET WRITER COUNT
// Sends COUNT error entries, tag "flood", message "WRITER SEQUENCE", to the
// log-writer socket at SOCKET with blocking sends: the sender waits while
// the reader's queue is full, so no entry is dropped at the socket. Exits 0
// when all were sent, 1 on a send error, 2 on bad usage.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/testing/log_datagram.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: log_flood_writer SOCKET WRITER COUNT\n");
    return 2;
  }
  const std::string writer = argv[2];
  const long count = strtol(argv[3], nullptr, 10);
  morvik::testing::DatagramSender sender(argv[1]);
  if (sender.connectNow() != 0) {
    perror("connect");
    return 1;
  }
  const auto tid = static_cast<unsigned int>(syscall(SYS_gettid));
  for (long i = 0; i < count; ++i) {
    const std::string entry = morvik::testing::logDatagram(
        0, tid, morvik::testing::logPayload(6, "flood", writer + " " + std::to_string(i)));
    if (sender.send(entry) != static_cast<ssize_t>(entry.size())) {
      perror("send");
      return 1;
    }
  }
  return 0;
}
