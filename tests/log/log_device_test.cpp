// The log server alone in the simulated device: programs on the device write
// entries, the test reads records as the application processor would, and
// switches the output with control messages.
#include <grp.h>
#include <gtest/gtest.h>
#include <peer/link_peer.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/channel_ids.h"
#include "log/testing/log_datagram.h"
#include "log/testing/log_link.h"
#include "sim/sim_device.h"

namespace {

using namespace std::chrono_literals;
using morvik::peer::LinkPeer;
using morvik::peer::LinkRecord;
using morvik::sim::SimDevice;
using morvik::sim::SimProcess;
using morvik::sim::waitUntil;
using morvik::testing::DatagramSender;
using morvik::testing::logControl;
using morvik::testing::logDatagram;
using morvik::testing::logPayload;
using morvik::testing::readLe;
using morvik::testing::recordPayload;

// Counts overlapping matches because each search restarts one past the last hit: "aaa" holds "aa"
// twice.
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The whole line of `text` that contains `part`, without its newline.
std::string lineWith(const std::string& text, const std::string& part) {
  // Returns an empty line when part is missing, the same as a matching line that is empty.
  const size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at);
  const size_t start = begin == std::string::npos ? 0 : begin + 1;
  // When no newline follows, find yields npos and substr takes the rest: "a\nxby" with "b" gives
  // start 2 and "xby".
  return text.substr(start, text.find('\n', at) - start);
}

// "<seconds>.<9 digits> <PRIORITY> PID <pid> TID <tid> <tag> <message>"
struct PrintedLine {
  // Text between the angle brackets, e.g. WARN.
  std::string priority;
  int pid = 0;
  int tid = 0;
  std::string rest;  // tag and message
};

// Returns false unless all five fields convert and the fraction has exactly 9 digits. %n is not
// counted in sscanf's result, so consumed stays -1 when matching stops before it. The trailing
// space in the format skips blanks, so rest begins at the tag.
bool parseLine(const std::string& line, PrintedLine* out) {
  unsigned long seconds;
  char nanoseconds[16];
  char priority[16];
  int consumed = -1;
  if (sscanf(line.c_str(), "%lu.%15[0-9] <%15[A-Z]> PID %d TID %d %n", &seconds, nanoseconds,
             priority, &out->pid, &out->tid, &consumed) != 5 ||
      consumed < 0 || strlen(nanoseconds) != 9) {
    return false;
  }
  out->priority = priority;
  out->rest = line.substr(static_cast<size_t>(consumed));
  return true;
}

// The server writes this prefix to standard error for each entry it fails to send, followed by
// errno and a period.
const std::string kFailure = "Could not send log errno ";

// Each case gets its own simulated device and log server; the test sends datagrams as device
// programs do and reads records as the peer.
class LogDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness gets LOG_FILE, so mode 1 writes to /data/log.txt in the device.
    mServer = mDevice.spawn({LOG_SERVER_HARNESS}, {"LOG_FILE=/data/log.txt"});
    // Waiting for the datagram socket and for endpoint 8 keeps the sender and the peer from
    // starting before the server is ready.
    ASSERT_TRUE(morvik::sim::waitForPath(mSocket, 20s));
    ASSERT_TRUE(morvik::sim::waitForPath(mDevice.linkDir() + "/endpoint-8", 20s));
    mSender = std::make_unique<DatagramSender>(mSocket);
  }

  // Where a probe ended up: forwarded as a record, a send failure, printed on standard error or
  // output, or written to the log file.
  enum class Where { kRecord, kFailure, kErr, kOut, kFile };

  // Cases that need the peer call this first; sends fail until the endpoint has accepted it.
  void connectPeer() {
    ASSERT_EQ(mPeer.connect(LOG_ENDPOINT, 20s, mDevice.linkDir()), 0);
    // Until the endpoint has accepted the peer, sends fail.
    ASSERT_TRUE(probeUntil(Where::kRecord));
  }

  // Sends probe entries (priority 8, which passes any filter the tests set)
  // one at a time until one goes to `target`: a setting sent just before
  // is then in force.
  bool probeUntil(Where target) {
    // Each probe waits up to 20 seconds on its own, so a full run can take longer than this
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<Where> where = probe();
      // A probe that landed nowhere within its wait ends the search.
      if (!where) return false;
      if (*where == target) return true;
    }
    return false;
  }

  // Sends one probe and tells where it went.
  std::optional<Where> probe() {
    // Each probe gets a fresh tag, so output from earlier probes cannot match; the surrounding
    // spaces stop probe1 from matching probe10.
    const std::string tag = "probe" + std::to_string(++mProbes);
    const std::string marker = " " + tag + " ";
    // Failures are counted before sending, so only a new failure is charged to this probe.
    const size_t failures = countOf(mServer->err(), kFailure);
    mSender->send(logDatagram(0, 1, logPayload(8, tag, "")));
    std::optional<Where> where;
    waitUntil(
        [&] {
          LinkRecord record;
          // A received record must be this probe's own entry. Any other record is read and dropped
          // here.
          if (mPeer.isConnected() && mPeer.receive(&record, 1ms) == 0 &&
              recordPayload(record) == logPayload(8, tag, "")) {
            where = Where::kRecord;
          } else if (countOf(mServer->err(), kFailure) > failures) {
            where = Where::kFailure;
          } else if (mServer->err().find(marker) != std::string::npos) {
            where = Where::kErr;
          } else if (mServer->out().find(marker) != std::string::npos) {
            where = Where::kOut;
          } else if (mDevice.readFile("/data/log.txt").value_or("").find(marker) !=
                     std::string::npos) {
            where = Where::kFile;
          }
          return where.has_value();
        },
        20s);
    return where;
  }

  // Sends `bytes`, then a sentinel; the entry `bytes` became, or nothing
  // when the sentinel came first (entries keep their order).
  std::optional<LinkRecord> deliver(const std::string& bytes) {
    // The sentinel has priority 5, which passes the default minimum, as the warn entry in the
    // first case shows.
    const std::string sentinel = logPayload(5, "test", "sentinel");
    mSender->send(bytes);
    mSender->send(logDatagram(0, 1, sentinel));
    LinkRecord first;
    if (mPeer.receive(&first, 20s) != 0) {
      ADD_FAILURE() << "nothing arrived";
      return std::nullopt;
    }
    // A sentinel arriving first means the tested bytes were dropped.
    if (recordPayload(first) == sentinel) return std::nullopt;
    LinkRecord second;
    // A kept entry must be followed directly by the sentinel, with nothing else in between.
    EXPECT_EQ(mPeer.receive(&second, 20s), 0);
    EXPECT_EQ(recordPayload(second), sentinel);
    return first;
  }

  // Runs the log command in the device with the given arguments and a limit of 20 seconds.
  morvik::sim::RunResult writeLog(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NIMBARI_LOG_COMMAND};
    argv.insert(argv.end(), args.begin(), args.end());
    return mDevice.run(argv, {}, 20s);
  }

  // The server applies the setting asynchronously, so callers probe until a probe lands where the
  // new mode sends it.
  void sendControl(int32_t mode, int32_t minPriority) {
    const auto bytes = logControl(mode, minPriority);
    ASSERT_EQ(mPeer.send(LOG_CONTROL_CHANNEL, bytes.data(), bytes.size()), 0);
  }

  SimDevice mDevice;
  // Declared after mDevice, so the device exists when this is initialized.
  const std::string mSocket = mDevice.socketDir() + "/logdw";
  std::unique_ptr<SimProcess> mServer;
  std::unique_ptr<DatagramSender> mSender;
  LinkPeer mPeer;
  int mProbes = 0;
};

TEST_F(LogDeviceTest, EntryFromAProgramArrivesAsAnExactRecord) {
  connectPeer();
  // Whole seconds taken on the host before and after the write bound the seconds field of the
  // record.
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(writeLog({"-b", "radio", "-p", "warn", "-t", "TAG", "fourteen-chars"}).status, 0);
  LinkRecord record;
  ASSERT_EQ(mPeer.receive(&record, 20s), 0);
  const uint32_t after = static_cast<uint32_t>(time(nullptr));

  EXPECT_EQ(record.channel, static_cast<uint32_t>(LOG_CHANNEL));
  // Every record is a fixed 4096 bytes with little-endian fields: log id, seconds, nanoseconds,
  // uid, pid, tid, then a 2-byte payload length and the payload at 26, followed by zeros.
  ASSERT_EQ(record.payload.size(), 4096u);
  EXPECT_EQ(readLe(record.payload, 0, 4), 1u);  // radio
  EXPECT_GE(readLe(record.payload, 4, 4), before);
  EXPECT_LE(readLe(record.payload, 4, 4), after);
  EXPECT_LT(readLe(record.payload, 8, 4), 1000000000u);
  EXPECT_EQ(readLe(record.payload, 12, 4), getuid());
  const uint32_t pid = readLe(record.payload, 16, 4);
  EXPECT_GT(pid, 0u);
  // The tid field equals the low 16 bits of the pid.
  EXPECT_EQ(readLe(record.payload, 20, 4), pid & 0xffff) << "a single-threaded writer";
  EXPECT_EQ(readLe(record.payload, 24, 2), 20u);
  // Priority byte 5 for warn, then the tag and message, each ending in NUL: 1 + 3 + 1 + 14 + 1 =
  // 20 bytes.
  const std::string expected = std::string("\x05TAG\0fourteen-chars\0", 20);
  EXPECT_EQ(std::string(record.payload.begin() + 26, record.payload.begin() + 46), expected);
  for (size_t i = 46; i < record.payload.size(); ++i) ASSERT_EQ(record.payload[i], 0) << i;

  // Below the default minimum priority nothing is sent.
  ASSERT_EQ(writeLog({"-p", "info", "-t", "TAG", "quiet"}).status, 0);
  // Entries keep their order, so when the next record is the error entry, the info entry was not
  // sent.
  ASSERT_EQ(writeLog({"-p", "error", "-t", "TAG", "loud"}).status, 0);
  ASSERT_EQ(mPeer.receive(&record, 20s), 0);
  EXPECT_EQ(recordPayload(record), logPayload(6, "TAG", "loud"));
}

TEST_F(LogDeviceTest, MalformedAndUnwantedDatagramsAreDropped) {
  connectPeer();
  // Its payload is longer than the record has room for.
  const std::string big = logPayload(6, "big", std::string(5000, 'b'));
  const std::string entry = logPayload(5, "t", "m");
  const struct {
    const char* name;
    std::string bytes;
    // Each case names the bytes sent and the payload expected in the record, if any.
    std::optional<std::string> payload;  // nothing: dropped
  } cases[] = {
      {"header only", logDatagram(0, 7, ""), std::nullopt},
      {"ten bytes", logDatagram(0, 7, "").substr(0, 10), std::nullopt},
      {"header and one byte", logDatagram(0, 7, "\x05"), std::string("\x05")},
      {"log id 7", logDatagram(7, 7, entry), std::nullopt},
      {"log id 255", logDatagram(255, 7, entry), std::nullopt},
      {"security entry while security logging is off", logDatagram(6, 7, entry), std::nullopt},
      {"longer than one entry", logDatagram(3, 7, big), big.substr(0, 4068)},
  };
  // deliver pairs each case with a sentinel, so a drop shows as the sentinel arriving first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LinkRecord> record = deliver(c.bytes);
    ASSERT_EQ(record.has_value(), c.payload.has_value());
    if (!record) continue;
    // The length field matches the kept payload, e.g. 1 for "header and one byte".
    EXPECT_EQ(readLe(record->payload, 24, 2), c.payload->size());
    EXPECT_EQ(recordPayload(*record), *c.payload);
    // The record's log id is the datagram's first byte.
    EXPECT_EQ(readLe(record->payload, 0, 4), static_cast<unsigned char>(c.bytes[0]));
  }

  // With the property set, the same security datagram that was dropped above must now arrive with
  // log id 6.
  mDevice.setProperty("persist.log.security", "1");
  const std::optional<LinkRecord> security = deliver(logDatagram(6, 7, entry));
  ASSERT_TRUE(security.has_value()) << "root may write the security log once it is on";
  EXPECT_EQ(readLe(security->payload, 0, 4), 6u);
}

// A child process of the test takes the ids of the case, then writes a
// security entry and a sentinel through a socket it connected while it was
// still root (the socket directory is root's). It stays alive until told,
// so that the server can read its status file.
TEST_F(LogDeviceTest, SecurityEntryFromAnUnprivilegedUserFollowsItsStatusFile) {
  connectPeer();
  mDevice.setProperty("persist.log.security", "1");
  const struct {
    const char* name;
    std::vector<gid_t> groups;
    uid_t ruid, euid, suid;
    gid_t gid;
    bool accepted;
  } cases[] = {
      {"log group and equal ids", {1007}, 10001, 10001, 10001, 10001, true},
      {"saved user id differs", {1007}, 10001, 10001, 10002, 10001, false},
      {"no log group", {3003}, 10001, 10001, 10001, 10001, false},
      {"system user", {}, 1000, 1000, 1000, 1000, true},
  };
  const std::string sentinel = logPayload(5, "test", "sentinel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child blocks on release until the parent closes the write end and the read returns 0;
    // the loop only retries failed reads.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child drops its copy of the write end; otherwise the parent's close would never end
      // the read.
      close(release[1]);
      DatagramSender sender(mSocket);
      // Groups and group ids change while the child is still root; after setresuid gives up root,
      // the other calls would fail.
      if (sender.connectNow() != 0 || setgroups(c.groups.size(), c.groups.data()) != 0 ||
          setresgid(c.gid, c.gid, c.gid) != 0 || setresuid(c.ruid, c.euid, c.suid) != 0) {
        // Exit code 3 marks a failed setup, which the parent's exit check catches.
        _exit(3);
      }
      // The child's pid goes into the tid field of its datagrams.
      const unsigned int tid = static_cast<unsigned int>(getpid());
      sender.send(logDatagram(6, tid, logPayload(5, "sec", "event")));
      sender.send(logDatagram(0, tid, sentinel));
      char byte;
      while (read(release[0], &byte, 1) < 0) {
      }
      // _exit ends the forked child without running the test process's exit handlers.
      _exit(0);
    }
    close(release[0]);
    LinkRecord first;
    ASSERT_EQ(mPeer.receive(&first, 20s), 0);
    // The sentinel arriving first means the security entry was dropped.
    const bool accepted = recordPayload(first) != sentinel;
    if (accepted) {
      EXPECT_EQ(readLe(first.payload, 0, 4), 6u);
      // The uid field holds the real user id, e.g. 10001 in the first case.
      EXPECT_EQ(readLe(first.payload, 12, 4), c.ruid);
      EXPECT_EQ(readLe(first.payload, 16, 4), static_cast<uint32_t>(child));
      LinkRecord second;
      ASSERT_EQ(mPeer.receive(&second, 20s), 0);
      EXPECT_EQ(recordPayload(second), sentinel);
    }
    EXPECT_EQ(accepted, c.accepted);
    // Closing the write end releases the child, which the server had to keep alive while it read
    // the child's status file.
    close(release[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(LogDeviceTest, ControlMessagesSwitchBetweenForwardingAndPrinting) {
  connectPeer();

  // Mode 2: standard error above WARN, standard output otherwise.
  sendControl(2, 0);
  // A probe has priority 8, above WARN, so it lands on standard error once mode 2 is in force.
  ASSERT_TRUE(probeUntil(Where::kErr));
  ASSERT_EQ(writeLog({"-p", "error", "-t", "T", "to", "error"}).status, 0);
  ASSERT_EQ(writeLog({"-p", "warn", "-t", "T", "to", "output"}).status, 0);
  // Only the warn entry is waited for; the error entry was written first.
  ASSERT_TRUE(waitUntil([&] { return mServer->out().find("T to output\n") != std::string::npos; },
                        20s));
  PrintedLine printed;
  const std::string errLine = lineWith(mServer->err(), "to error");
  ASSERT_TRUE(parseLine(errLine, &printed)) << errLine;
  EXPECT_EQ(printed.priority, "ERROR");
  EXPECT_EQ(printed.pid, printed.tid) << "a single-threaded writer";
  EXPECT_EQ(printed.rest, "T to error");
  // In mode 2 an entry is printed to one stream only.
  EXPECT_EQ(mServer->out().find("to error"), std::string::npos);
  const std::string outLine = lineWith(mServer->out(), "to output");
  ASSERT_TRUE(parseLine(outLine, &printed)) << outLine;
  EXPECT_EQ(printed.priority, "WARN");
  EXPECT_EQ(printed.rest, "T to output");

  // Mode 1 with LOG_FILE: the file, whatever the priority.
  sendControl(1, 0);
  // A probe landing in the file means mode 1 is in force.
  ASSERT_TRUE(probeUntil(Where::kFile));
  ASSERT_EQ(writeLog({"-p", "verbose", "-t", "T", "to", "file"}).status, 0);
  ASSERT_EQ(writeLog({"-p", "fatal", "-t", "T", "also", "to", "file"}).status, 0);
  ASSERT_TRUE(waitUntil(
      [&] {
        // The fatal entry is waited for because it is the later of the two entries.
        return mDevice.readFile("/data/log.txt").value_or("").find("<FATAL>") != std::string::npos;
      },
      20s));
  const std::string file = mDevice.readFile("/data/log.txt").value_or("");
  EXPECT_NE(file.find("<VERBOSE>"), std::string::npos) << file;
  // In mode 1 nothing reaches either stream.
  EXPECT_EQ(countOf(mServer->err() + mServer->out(), "to file"), 0u);

  // Back to forwarding with the default minimum.
  sendControl(0, 5);
  // The probe's priority 8 passes the minimum of 5, so a forwarded probe shows that the setting
  // holds.
  ASSERT_TRUE(probeUntil(Where::kRecord));
  ASSERT_EQ(writeLog({"-p", "info", "-t", "T", "dropped"}).status, 0);
  ASSERT_EQ(writeLog({"-p", "warn", "-t", "T", "forwarded"}).status, 0);
  LinkRecord record;
  ASSERT_EQ(mPeer.receive(&record, 20s), 0);
  // The first record is the warn entry, so the info entry was dropped below the minimum.
  EXPECT_EQ(recordPayload(record), logPayload(5, "T", "forwarded"));
}

TEST_F(LogDeviceTest, WithoutAPeerEachEntryReportsOneSendFailureAndTheServerGoesOn) {
  constexpr int kEntries = 5;
  for (int i = 0; i < kEntries; ++i) {
    mSender->send(logDatagram(0, 1, logPayload(5, "T", "lost " + std::to_string(i))));
  }
  // Without a peer each send fails with ENOTCONN, and the server prints one line per entry.
  const std::string line = kFailure + std::to_string(ENOTCONN) + ".\n";
  ASSERT_TRUE(waitUntil([&] { return countOf(mServer->err(), line) >= kEntries; }, 20s))
      << mServer->err();
  EXPECT_TRUE(mServer->running());

  // Whatever the failures, the next peer gets the next entries.
  connectPeer();
  ASSERT_EQ(writeLog({"-p", "warn", "-t", "T", "after"}).status, 0);
  LinkRecord record;
  ASSERT_EQ(mPeer.receive(&record, 20s), 0);
  EXPECT_EQ(recordPayload(record), logPayload(5, "T", "after"));
  // Every failure line, including any from probes before the peer was accepted, carries ENOTCONN.
  EXPECT_EQ(countOf(mServer->err(), kFailure), countOf(mServer->err(), line));
}

}  // namespace
