// The log listener's datagram handling: each input is sent as one datagram
// through a real datagram socket pair and read by LogListener's
// onDataAvailable, which hands what it keeps to a recording buffer. The
// entry must arrive exactly when the rules of the log-writer socket let it
// through, with its header fields and payload unchanged and a NUL after the
// payload.
//
// Input: byte 0 selects the receiving socket (bit 0 set: credential passing
// on, so the kernel attaches this process's credentials; clear: no
// credentials at all), the rest is the datagram (11-byte header: u8 log id,
// u16 thread id, u32 seconds, u32 nanoseconds; then the payload).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nimbari-listener/SocketClient.h>

#include "fuzz_support.h"
#include "log/log_buffer_interface.h"
#include "log/log_credentials.h"
#include "log/log_listener.h"

namespace {

using morvik::fuzz::readLe;
using morvik::fuzz::require;

// The thread id whose process the look-up reports as this one.
constexpr int kOwnThreadId = 4242;

struct Entry {
  bool present = false;
  unsigned int id = 0;
  log_time time = {};
  unsigned int uid = 0;
  int pid = 0;
  int tid = 0;
  std::string payload;
  bool terminated = false;
};

// Keeps the last entry; the look-ups answer from fixed rules instead of
// /proc, so that the expected result can be worked out.
class RecordingBuffer : public LogBufferInterface {
 public:
  int log(log_id id, log_time realtime, unsigned int uid, int pid, int tid, const char* payload,
          unsigned short length) override {
    last = {
        true, id, realtime, uid, pid, tid, std::string(payload, length), payload[length] == '\0'};
    return length;
  }
  uid_t pidToUid(int pid) override { return lookUpUid(pid); }
  pid_t tidToPid(int tid) override { return tid == kOwnThreadId ? getpid() : tid + 1; }

  static uid_t lookUpUid(int pid) { return pid % 5 == 0 ? nimbari::kLogdId : 2000 + pid % 1000; }

  Entry last;
};

class FuzzListener : public LogListener {
 public:
  using LogListener::LogListener;
  using LogListener::onDataAvailable;
};

struct Sockets {
  int sender[2];  // [plain, with credentials]
  int receiver[2];
};

void writeFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  require(file != nullptr, "write a set-up file");
  fputs(text.c_str(), file);
  fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The listener's own socket and the properties live in a private directory;
  // security logging is on, so that security entries reach the checks.
  static char dir[] = "/tmp/log_listener_fuzzer.XXXXXX";
  require(mkdtemp(dir) != nullptr, "temporary directory");
  setenv("NIMBARI_SOCKET_DIR", dir, 1);
  setenv("NIMBARI_PROPERTY_DIR", dir, 1);
  unsetenv("NIMBARI_SOCKET_logdw");
  writeFile(std::string(dir) + "/persist.log.security", "1");
  atexit([] {
    unlink((std::string(dir) + "/persist.log.security").c_str());
    unlink((std::string(dir) + "/logdw").c_str());
    rmdir(dir);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RecordingBuffer* buffer = new RecordingBuffer;
  static FuzzListener* listener = new FuzzListener(buffer);
  static Sockets* sockets = [] {
    auto* s = new Sockets;
    for (int i = 0; i < 2; ++i) {
      int fds[2];
      require(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
      s->sender[i] = fds[0];
      s->receiver[i] = fds[1];
      const int on = i;
      require(setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0, "passcred");
      const int room = 64 * 1024;
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    }
    return s;
  }();

  if (size < 1) return 0;
  const int withCredentials = data[0] & 1;
  const uint8_t* datagram = data + 1;
  const size_t length = size - 1;
  require(send(sockets->sender[withCredentials], datagram, length, MSG_DONTWAIT) ==
              static_cast<ssize_t>(length),
          "the datagram was sent");

  buffer->last = Entry{};
  SocketClient client(sockets->receiver[withCredentials]);
  const bool handed = listener->onDataAvailable(&client);
  require(handed == buffer->last.present, "the result says whether the buffer got the entry");
  char probe;
  require(recv(sockets->receiver[withCredentials], &probe, 1, MSG_DONTWAIT) < 0,
          "one datagram was read");

  // What the rules let through. With credentials the sender is this process,
  // whose own user is never the log daemon's in this harness.
  const size_t received = length < LogListener::kMaxDatagram ? length : LogListener::kMaxDatagram;
  if (received <= LogListener::kHeaderSize || datagram[0] >= LOG_ID_MAX) {
    require(!handed, "short datagrams and unknown log ids are dropped");
    return 0;
  }
  const unsigned int id = datagram[0];
  const int tid = static_cast<int>(readLe(datagram + 1, 2));
  int pid;
  unsigned int uid;
  if (withCredentials) {
    pid = getpid();
    uid = getuid();
    if (id == LOG_ID_SECURITY && !clientHasLogCredentials(uid, getgid(), pid)) {
      require(!handed, "security entries need log rights");
      return 0;
    }
  } else {
    if (id == LOG_ID_SECURITY) {
      require(!handed, "security entries without credentials are dropped");
      return 0;
    }
    pid = tid == kOwnThreadId ? getpid() : tid + 1;
    if (pid == getpid()) {
      require(!handed, "this process's own entries are dropped");
      return 0;
    }
    uid_t found = RecordingBuffer::lookUpUid(pid);
    if (found == nimbari::kLogdId) found = RecordingBuffer::lookUpUid(tid);
    uid = found != nimbari::kLogdId ? found : nimbari::kNobodyId;
  }
  require(handed, "a valid entry reaches the buffer");
  const Entry& entry = buffer->last;
  require(entry.id == id, "log id kept");
  require(entry.tid == tid && entry.pid == pid && entry.uid == uid, "sender worked out");
  require(
      entry.time.tv_sec == readLe(datagram + 3, 4) && entry.time.tv_nsec == readLe(datagram + 7, 4),
      "time stamp kept");
  require(entry.payload.size() == received - LogListener::kHeaderSize &&
              memcmp(entry.payload.data(), datagram + LogListener::kHeaderSize,
                     entry.payload.size()) == 0,
          "payload kept, cut at the datagram limit");
  require(entry.terminated, "a NUL follows the payload");
  return 0;
}
