// The listener on a real datagram socket in a temporary socket directory,
// fed by raw datagrams from this process; a recording buffer stands in for
// the forwarding buffer and for the /proc look-ups.
#include "log/log_listener.h"

#include <gtest/gtest.h>
#include <nimbari-base/properties.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/testing/log_datagram.h"

namespace {

using namespace std::chrono_literals;

struct Entry {
  unsigned int id;
  log_time time;
  unsigned int uid;
  int pid;
  int tid;
  std::string payload;
  bool terminated;  // payload[length] was NUL
  std::string threadName;  // of the thread that called log
};

class RecordingBuffer : public LogBufferInterface {
 public:
  int log(log_id id, log_time realtime, unsigned int uid, int pid, int tid, const char* payload,
          unsigned short length) override {
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back({id, realtime, uid, pid, tid, std::string(payload, length),
                        payload[length] == '\0', name});
    mChanged.notify_all();
    return length;
  }
  uid_t pidToUid(int pid) override {
    auto it = uids.find(pid);
    return it == uids.end() ? 1036 : it->second;
  }
  pid_t tidToPid(int tid) override {
    auto it = pids.find(tid);
    return it == pids.end() ? tid : it->second;
  }

  // Waits until `count` entries have arrived; all entries so far.
  std::vector<Entry> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, 10s, [&] { return mEntries.size() >= count; });
    return mEntries;
  }

  // Look-up answers; set before the listener starts.
  std::map<int, uid_t> uids;
  std::map<int, pid_t> pids;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Entry> mEntries;
};

using morvik::testing::logDatagram;
using morvik::testing::logPayload;
using Sender = morvik::testing::DatagramSender;

const std::string kSentinel = logPayload(5, "test", "sentinel");

class LogListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDir.path().empty());
    mkdir(mSocketDir.c_str(), 0755);
    mkdir(mPropertyDir.c_str(), 0755);
    setenv("NIMBARI_SOCKET_DIR", mSocketDir.c_str(), 1);
    setenv("NIMBARI_PROPERTY_DIR", mPropertyDir.c_str(), 1);
    unsetenv("NIMBARI_SOCKET_logdw");
  }
  void TearDown() override {
    mListener.reset();
    unsetenv("NIMBARI_SOCKET_DIR");
    unsetenv("NIMBARI_PROPERTY_DIR");
    unsetenv("NIMBARI_SOCKET_logdw");
  }

  void start() {
    mListener = std::make_unique<LogListener>(&mBuffer);
    ASSERT_EQ(mListener->startListener(64), 0);
  }
  // Binds a datagram socket without credential passing, as the init system
  // may hand one over, for the next listener to take; returns its path.
  std::string handOverSocket() {
    const std::string path = mDir.path() + "/handed";
    const int handed = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(handed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    setenv("NIMBARI_SOCKET_logdw", std::to_string(handed).c_str(), 1);
    return path;
  }
  void setSecurity(bool on) {
    ASSERT_TRUE(nimbari::base::SetProperty("persist.log.security", on ? "1" : "0"));
  }

  // Sends `bytes`, then a sentinel entry; returns the entry `bytes` became,
  // or nothing when the sentinel came first (the datagram was dropped: one
  // thread handles datagrams in order).
  std::optional<Entry> deliver(Sender& sender, const std::string& bytes,
                               const ucred* cred = nullptr) {
    const size_t before = mBuffer.waitFor(0).size();
    EXPECT_EQ(sender.send(bytes, cred), static_cast<ssize_t>(bytes.size()));
    const std::string sentinel = logDatagram(0, 1, kSentinel);
    EXPECT_EQ(sender.send(sentinel), static_cast<ssize_t>(sentinel.size()));
    std::vector<Entry> entries = mBuffer.waitFor(before + 1);
    if (entries.size() < before + 1) {
      ADD_FAILURE() << "nothing arrived";
      return std::nullopt;
    }
    if (entries[before].payload == kSentinel && entries.size() == before + 1) return std::nullopt;
    entries = mBuffer.waitFor(before + 2);
    EXPECT_EQ(entries.back().payload, kSentinel);
    return entries[before];
  }

  nimbari::testing::ScopedTempDir mDir;
  const std::string mSocketDir = mDir.path() + "/socket";
  const std::string mPropertyDir = mDir.path() + "/property";
  const std::string mSocketPath = mSocketDir + "/logdw";
  RecordingBuffer mBuffer;
  std::unique_ptr<LogListener> mListener;
};

TEST_F(LogListenerTest, DatagramsAreCheckedBySizeAndLogIdThenHandedOnInPlace) {
  start();
  Sender sender(mSocketPath);
  const std::string big = logPayload(6, "big", std::string(5000, 'b'));
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> payload;  // nothing: dropped
  } cases[] = {
      {"empty datagram", "", std::nullopt},
      {"header only", logDatagram(0, 7, ""), std::nullopt},
      {"header and one byte", logDatagram(0, 7, "\x05"), std::string("\x05")},
      {"log id 7", logDatagram(7, 7, logPayload(5, "t", "m")), std::nullopt},
      {"log id 255", logDatagram(255, 7, logPayload(5, "t", "m")), std::nullopt},
      {"log id 5", logDatagram(5, 7, logPayload(5, "t", "m")), logPayload(5, "t", "m")},
      {"longer than one entry", logDatagram(1, 7, big), big.substr(0, 4068)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Entry> entry = deliver(sender, c.bytes);
    ASSERT_EQ(entry.has_value(), c.payload.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->id, static_cast<unsigned char>(c.bytes[0]));
    EXPECT_EQ(entry->payload, *c.payload);
    EXPECT_TRUE(entry->terminated);
    EXPECT_EQ(entry->tid, 7);
    EXPECT_EQ(entry->time.tv_sec, 1700000000u);
    EXPECT_EQ(entry->time.tv_nsec, 123456789u);
    // The kernel's credentials of this process.
    EXPECT_EQ(entry->pid, getpid());
    EXPECT_EQ(entry->uid, getuid());
  }
}

TEST_F(LogListenerTest, SenderCredentialsDecideSecurityEntriesAndTheDaemonsOwnUser) {
  start();
  Sender sender(mSocketPath);
  const std::string entry = logPayload(5, "sec", "event");
  const struct {
    const char* name;
    bool security;
    unsigned int id;
    uid_t uid;
    gid_t gid;
    bool accepted;
  } cases[] = {
      {"security entry while switched off", false, 6, 0, 0, false},
      {"security entry from root", true, 6, 0, 0, true},
      {"security entry from system", true, 6, 1000, 1000, true},
      {"security entry from the log group", true, 6, 10001, 1007, true},
      // This process's status file shows root's ids, not the claimed ones.
      {"security entry without log rights", true, 6, 10001, 10001, false},
      {"ordinary entry without log rights", true, 0, 10001, 10001, true},
      {"entry from the log daemon's user", false, 0, 1036, 1036, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setSecurity(c.security);
    const ucred cred = {getpid(), c.uid, c.gid};
    const std::optional<Entry> got = deliver(sender, logDatagram(c.id, 9, entry), &cred);
    ASSERT_EQ(got.has_value(), c.accepted);
    if (got) {
      EXPECT_EQ(got->uid, c.uid);
    }
  }
}

TEST_F(LogListenerTest, WithoutCredentialsTheThreadIdLeadsToProcessAndUser) {
  // A socket handed over by the init system may come without credential
  // passing: then the kernel attaches no credentials.
  const std::string handedPath = handOverSocket();

  // Ids wider than 16 bits where the kernel allows them.
  mBuffer.pids = {{4242, 0x1BCDEF01}, {4343, 778}, {4444, 779}, {5555, getpid()}, {1, 1}};
  mBuffer.uids = {{0x1BCDEF01, 0x89ABCDEFu}, {4343, 10060}, {1, 0}};
  start();  // the listener owns the handed socket from now on
  Sender sender(handedPath);
  setSecurity(true);

  const struct {
    const char* name;
    unsigned int id;
    unsigned int tid;
    std::optional<std::pair<int, unsigned int>> pidAndUid;  // nothing: dropped
  } cases[] = {
      {"process and its user", 0, 4242, std::make_pair(0x1BCDEF01, 0x89ABCDEFu)},
      {"user found through the thread", 0, 4343, std::make_pair(778, 10060u)},
      {"user not found", 0, 4444, std::make_pair(779, 65534u)},
      {"thread of this process", 0, 5555, std::nullopt},
      // No credentials, no group: never security rights, whatever the ids.
      {"security entry", 6, 4242, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Entry> got = deliver(sender, logDatagram(c.id, c.tid, logPayload(5, "t", "m")));
    ASSERT_EQ(got.has_value(), c.pidAndUid.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pid, c.pidAndUid->first);
    EXPECT_EQ(got->uid, c.pidAndUid->second);
    EXPECT_EQ(got->tid, static_cast<int>(c.tid));
  }
  struct stat st;
  EXPECT_NE(stat(mSocketPath.c_str(), &st), 0) << "no socket of its own was made";
}

size_t openDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(LogListenerTest, DescriptorsPassedWithDatagramsAreClosed) {
  // A handed-over socket without credential passing leaves room in the
  // control area for passed descriptors.
  const std::string handedPath = handOverSocket();
  start();
  Sender sender(handedPath);
  std::vector<int> passed;
  for (int i = 0; i < 3; ++i) passed.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const size_t before = openDescriptors();

  // Handed-on and dropped datagrams alike.
  const std::string datagrams[] = {logDatagram(0, 7, logPayload(5, "t", "m")),
                                   logDatagram(7, 7, logPayload(5, "t", "m")),
                                   logDatagram(0, 7, ""), ""};
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& bytes : datagrams) {
      ASSERT_EQ(sender.send(bytes, nullptr, passed), static_cast<ssize_t>(bytes.size()));
    }
  }
  ASSERT_EQ(sender.send(logDatagram(0, 1, kSentinel)), static_cast<ssize_t>(kSentinel.size() + 11));
  const std::vector<Entry> entries = mBuffer.waitFor(kRounds + 1);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kRounds + 1));
  EXPECT_EQ(entries.back().payload, kSentinel);
  EXPECT_EQ(openDescriptors(), before);
  for (int fd : passed) close(fd);
}

// The name is given once per process, so the check runs in a fresh one.
TEST_F(LogListenerTest, ListenerThreadIsNamedAtItsFirstDatagram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start();
        Sender sender(mSocketPath);
        sender.send(logDatagram(0, 1, kSentinel));
        const std::vector<Entry> entries = mBuffer.waitFor(1);
        _exit(entries.size() == 1 && entries[0].threadName == "logd.writer" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogListenerTest, ListenerCannotStartWithoutASocket) {
  setenv("NIMBARI_SOCKET_DIR", (mDir.path() + "/missing").c_str(), 1);
  LogListener listener(&mBuffer);
  EXPECT_EQ(listener.startListener(64), -1);
}

}  // namespace
