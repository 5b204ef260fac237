// log_path_bench [ENTRIES] [ROUNDS]
//
// Entries per second through the whole log path (a datagram on the
// log-writer socket, the listener, the forwarding buffer, one 4096-byte
// record on the link, a peer reading it) next to a bare loop doing the same
// socket work by hand (recvmsg of the datagram, fill the record, send it on a
// seqpacket socket to the same reader), and the receiving thread's CPU time
// per entry for each. One writer thread sends with blocking sends, so
// nothing is dropped and both runs move exactly ENTRIES entries. Prints the
// best of ROUNDS rounds of each and the ratio whole/bare.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <peer/link_peer.h>

#include "channel/channel_ids.h"
#include "log/log_buffer_morvik.h"
#include "log/log_listener.h"
#include "log/testing/log_datagram.h"
#include "log/testing/log_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecordSize = 4096;
constexpr size_t kLinkHeaderSize = 16;

struct Result {
  double entriesPerSecond = 0;
  double cpuNsPerEntry = 0;
};

int64_t threadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A typical entry: a short tag and a line of text.
std::string sampleDatagram() {
  return morvik::testing::logDatagram(
      0, 1234,
      morvik::testing::logPayload(6, "camera", "frame 1234 delivered in 16 ms, queue depth 3"));
}

void writeAll(const std::string& path, const std::string& datagram, long entries) {
  morvik::testing::DatagramSender sender(path);
  if (sender.connectNow() != 0) {
    perror("connect");
    exit(1);
  }
  for (long i = 0; i < entries; ++i) {
    if (sender.send(datagram) != static_cast<ssize_t>(datagram.size())) {
      perror("send");
      exit(1);
    }
  }
}

// Reads `entries` link records from a seqpacket socket.
void readAll(int fd, long entries) {
  std::vector<uint8_t> buffer(kLinkHeaderSize + 65536);
  for (long i = 0; i < entries;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(kLinkHeaderSize + kRecordSize)) {
      fprintf(stderr, "reader: unexpected record of %zd bytes\n", n);
      exit(1);
    }
    ++i;
  }
}

// Notes the listener thread's CPU time at the first and the last entry.
class MeasuringBuffer : public LogBufferInterface {
 public:
  MeasuringBuffer(LogBufferInterface* inner, long entries) : mInner(inner), mEntries(entries) {}
  int log(log_id id, log_time realtime, unsigned int uid, int pid, int tid, const char* payload,
          unsigned short length) override {
    if (mSeen == 0) mFirstCpu = threadCpuNs();
    const int result = mInner->log(id, realtime, uid, pid, tid, payload, length);
    if (++mSeen == mEntries) mCpu = threadCpuNs() - mFirstCpu;
    return result;
  }
  // Waits for the last entry's note: the reader may see its record first.
  double cpuNsPerEntry() const {
    while (mCpu.load() == 0) std::this_thread::yield();
    return static_cast<double>(mCpu.load()) / (mEntries - 1);
  }

 private:
  LogBufferInterface* mInner;
  long mEntries;
  long mSeen = 0;
  int64_t mFirstCpu = 0;
  std::atomic<int64_t> mCpu{0};
};

Result runWholePath(const std::string& dir, long entries) {
  nimbari::MorvikLog::LogBufferMorvik buffer;
  MeasuringBuffer measuring(&buffer, entries);
  morvik::peer::LinkPeer peer;
  if (!morvik::testing::connectForwarding(&buffer, &peer, dir)) {
    fprintf(stderr, "the log endpoint did not accept the peer\n");
    exit(1);
  }

  LogListener listener(&measuring);
  if (listener.startListener(64) != 0) {
    perror("startListener");
    exit(1);
  }
  const std::string datagram = sampleDatagram();
  const auto start = Clock::now();
  std::thread reader(readAll, peer.fd(), entries);
  std::thread writer(writeAll, dir + "/logdw", datagram, entries);
  writer.join();
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {entries / seconds, measuring.cpuNsPerEntry()};
}

// The same socket work without the framework: blocking recvmsg with
// credentials, fill one 4096-byte record, send it behind a link header.
void bareLoop(int in, int out, long entries, int64_t* cpu) {
  static uint8_t record[kRecordSize];
  uint8_t header[kLinkHeaderSize] = {};
  const uint32_t size = kRecordSize;
  memcpy(header + 4, &size, 4);
  const int64_t begin = threadCpuNs();
  for (long i = 0; i < entries; ++i) {
    char data[4080];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov = {data, 4079};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(in, &msg, 0);
    if (n < 12) {
      --i;
      continue;
    }
    const cmsghdr* c = CMSG_FIRSTHDR(&msg);
    ucred cred = {};
    if (c != nullptr) memcpy(&cred, CMSG_DATA(c), sizeof(cred));
    const uint32_t fields[6] = {static_cast<uint8_t>(data[0]), 0, 0, cred.uid,
                                static_cast<uint32_t>(cred.pid), 0};
    memcpy(record, fields, sizeof(fields));
    const uint16_t length = static_cast<uint16_t>(n - 11);
    memcpy(record + 24, &length, 2);
    memcpy(record + 26, data + 11, length);
    iovec parts[2] = {{header, sizeof(header)}, {record, sizeof(record)}};
    msghdr send = {};
    send.msg_iov = parts;
    send.msg_iovlen = 2;
    if (sendmsg(out, &send, MSG_NOSIGNAL) < 0) {
      perror("bare send");
      exit(1);
    }
  }
  *cpu = threadCpuNs() - begin;
}

Result runBareLoop(const std::string& dir, long entries) {
  const std::string path = dir + "/bare";
  unlink(path.c_str());
  const int in = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int on = 1;
  if (bind(in, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      setsockopt(in, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    perror("bare socket");
    exit(1);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    perror("socketpair");
    exit(1);
  }
  const std::string datagram = sampleDatagram();
  int64_t cpu = 0;
  const auto start = Clock::now();
  std::thread receiver(bareLoop, in, pair[0], entries, &cpu);
  std::thread reader(readAll, pair[1], entries);
  std::thread writer(writeAll, path, datagram, entries);
  writer.join();
  receiver.join();
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(in);
  close(pair[0]);
  close(pair[1]);
  return {entries / seconds, static_cast<double>(cpu) / entries};
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? strtol(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  char pattern[] = "/tmp/log-path-bench-XXXXXX";
  if (entries < 2 || rounds < 1 || mkdtemp(pattern) == nullptr) {
    fprintf(stderr, "usage: log_path_bench [ENTRIES >= 2] [ROUNDS >= 1]\n");
    return 2;
  }
  const std::string dir = pattern;
  setenv("MORVIK_LINK_DIR", dir.c_str(), 1);
  setenv("NIMBARI_SOCKET_DIR", dir.c_str(), 1);
  unsetenv("NIMBARI_SOCKET_logdw");
  unsetenv("LOG_FILE");

  Result whole, bare;
  for (int round = 0; round < rounds; ++round) {
    const Result w = runWholePath(dir, entries);
    const Result b = runBareLoop(dir, entries);
    printf("round %d: whole %.0f entries/s (%.0f ns CPU/entry), bare %.0f entries/s (%.0f ns "
           "CPU/entry)\n",
           round + 1, w.entriesPerSecond, w.cpuNsPerEntry, b.entriesPerSecond, b.cpuNsPerEntry);
    if (w.entriesPerSecond > whole.entriesPerSecond) whole = w;
    if (b.entriesPerSecond > bare.entriesPerSecond) bare = b;
  }
  printf("entries per round: %ld, entry payload %zu bytes, record %zu bytes\n", entries,
         sampleDatagram().size() - 11, kRecordSize);
  printf("whole path: %.0f entries/s, receiver CPU %.0f ns/entry\n", whole.entriesPerSecond,
         whole.cpuNsPerEntry);
  printf("bare loop:  %.0f entries/s, receiver CPU %.0f ns/entry\n", bare.entriesPerSecond,
         bare.cpuNsPerEntry);
  printf("ratio whole/bare: %.2f (throughput), %.2f (receiver CPU)\n",
         whole.entriesPerSecond / bare.entriesPerSecond, whole.cpuNsPerEntry / bare.cpuNsPerEntry);
  unlink((dir + "/bare").c_str());
  unlink((dir + "/logdw").c_str());
  rmdir(dir.c_str());
  return 0;
}
