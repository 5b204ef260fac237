// The forwarding buffer on a real link endpoint in a temporary directory,
// with a peer on the application-processor side.
#include "log/log_buffer_morvik.h"

#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_ids.h"
#include "log/testing/log_datagram.h"
#include "log/testing/log_link.h"

namespace nimbari::MorvikLog {
namespace {

using namespace std::chrono_literals;
using morvik::peer::LinkPeer;
using morvik::peer::LinkRecord;

// Sends descriptor `fd` (1 or 2) into an in-memory file while it lives.
class FdCapture {
 public:
  // Pending stdio output is flushed first so it reaches the old target, not the capture. The
  // original descriptor is kept in mSaved for the destructor.
  explicit FdCapture(int fd) : mFd(fd) {
    fflush(nullptr);
    mSaved = dup(fd);
    mFile = memfd_create("capture", MFD_CLOEXEC);
    dup2(mFile, fd);
  }
  // Flushes before restoring, so lines still in stdio buffers land in the in-memory file and not
  // on the real stream.
  ~FdCapture() {
    fflush(nullptr);
    dup2(mSaved, mFd);
    close(mSaved);
    close(mFile);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Reads with pread from offset 0, which leaves the shared file offset alone, so later writes
  // through the redirected descriptor keep appending after what was read.
  std::string text() const {
    fflush(nullptr);
    std::string all;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(mFile, chunk, sizeof(chunk), at)) > 0; at += n) {
      all.append(chunk, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int mFd;
  int mSaved;
  int mFile;
};

using morvik::testing::logControl;
using morvik::testing::logPayload;
using morvik::testing::readLe;
using morvik::testing::recordPayload;

// Whole file as text; an empty string when it cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogBufferMorvikTest : public ::testing::Test {
 protected:
  // Link endpoints are created under the temporary directory. LOG_FILE is cleared so a value from
  // the calling environment cannot send lines to a file.
  void SetUp() override {
    ASSERT_FALSE(mDir.path().empty());
    setenv("MORVIK_LINK_DIR", mDir.path().c_str(), 1);
    unsetenv("LOG_FILE");
  }
  void TearDown() override {
    // The buffer goes first, closing its endpoint while the link directory variable still names
    // the temporary directory.
    mBuffer.reset();
    unsetenv("MORVIK_LINK_DIR");
    unsetenv("LOG_FILE");
  }

  // LOG_FILE is read only in the constructor, so it is cleared right after and later buffers start
  // without a file unless asked.
  void makeBuffer(bool withFile = false) {
    if (withFile) setenv("LOG_FILE", mLogFile.c_str(), 1);
    mBuffer = std::make_unique<LogBufferMorvik>();
    unsetenv("LOG_FILE");
  }

  // The default stamp {12, 5} is what the expected lines print as "12.000000005".
  int log(const std::string& entry, log_time realtime = {12, 5}, int pid = 100, int tid = 101,
          log_id id = LOG_ID_MAIN, unsigned int uid = 10001) {
    return mBuffer->log(id, realtime, uid, pid, tid, entry.c_str(),
                        static_cast<unsigned short>(entry.size()));
  }

  // Calls the handler directly on the test thread, not through the peer, so the change is in
  // effect when this returns.
  void setControl(int32_t mode, int32_t minPriority) {
    mBuffer->onControlMessage(morvik::Message(LOG_CONTROL_CHANNEL, logControl(mode, minPriority)));
  }

  // Connects the peer and waits until the endpoint has accepted it: until an
  // entry is sent without the failure line (priority 8 passes the default
  // filter), which the peer then reads.
  void connectPeer() {
    ASSERT_EQ(mPeer.connect(LOG_ENDPOINT, 10s, mDir.path()), 0);
    FdCapture err(STDERR_FILENO);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // A failed send adds one line to standard error; an unchanged size means the send went
      // through.
      const size_t before = err.text().size();
      log(logPayload(8, "probe", ""));
      if (err.text().size() == before) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "endpoint never accepted the peer";
      std::this_thread::sleep_for(1ms);
    }
    // The probe that got through is read off, so later receives see only the test's own records.
    LinkRecord probe;
    ASSERT_EQ(mPeer.receive(&probe, 10s), 0);
  }

  nimbari::testing::ScopedTempDir mDir;
  const std::string mLogFile = mDir.path() + "/log.txt";
  std::unique_ptr<LogBufferMorvik> mBuffer;
  LinkPeer mPeer;
};

// Record layout checked below: id at 0, seconds at 4, nanoseconds at 8, uid at 12, pid at 16, tid
// at 20, a 2-byte length at 24, and the payload from 26. Here the payload is 1 + 3 + 1 + 14 + 1 =
// 20 bytes, so it ends at 46 and the rest of the 4096 bytes are zero. 4096 - 26 = 4070 is the
// largest payload that fits.
TEST_F(LogBufferMorvikTest, ForwardedRecordCarriesHeaderAndPayloadAtFixedOffsets) {
  makeBuffer();
  connectPeer();
  // Defaults: below WARN is dropped, WARN and above is forwarded.
  EXPECT_EQ(log(logPayload(4, "TAG", "dropped")), 0);
  const std::string entry = logPayload(5, "TAG", "fourteen-chars");
  ASSERT_EQ(entry.size(), 20u);
  // Distinct values wider than 16 bits in every 4-byte field.
  EXPECT_EQ(log(entry, {0x89ABCDEF, 999999999}, -0x3456789A, 0x4567890B, LOG_ID_RADIO,
                0xABCDEF12u),
            20);

  LinkRecord record;
  ASSERT_EQ(mPeer.receive(&record, 10s), 0);
  EXPECT_EQ(record.channel, static_cast<uint32_t>(LOG_CHANNEL));
  ASSERT_EQ(record.payload.size(), 4096u);
  EXPECT_EQ(readLe(record.payload, 0, 4), 1u);
  EXPECT_EQ(readLe(record.payload, 4, 4), 0x89ABCDEFu);
  EXPECT_EQ(readLe(record.payload, 8, 4), 999999999u);
  EXPECT_EQ(readLe(record.payload, 12, 4), 0xABCDEF12u);
  EXPECT_EQ(static_cast<int32_t>(readLe(record.payload, 16, 4)), -0x3456789A);
  EXPECT_EQ(readLe(record.payload, 20, 4), 0x4567890Bu);
  EXPECT_EQ(readLe(record.payload, 24, 2), 20u);
  EXPECT_EQ(std::string(record.payload.begin() + 26, record.payload.begin() + 46), entry);
  for (size_t i = 46; i < record.payload.size(); ++i) ASSERT_EQ(record.payload[i], 0) << i;
}

TEST_F(LogBufferMorvikTest, ControlMessagesSetTheMinimumPriorityAndOddSizesChangeNothing) {
  makeBuffer();
  connectPeer();
  const int priorities[] = {0, 4, 5, 6, 8, 9};
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    std::set<int> passing;
  } cases[] = {
      {"minimum 0", logControl(0, 0), {0, 4, 5, 6, 8, 9}},
      {"minimum -1 acts like 0", logControl(0, -1), {0, 4, 5, 6, 8, 9}},
      {"minimum 9 drops every named priority", logControl(0, 9), {9}},
      {"minimum 6", logControl(0, 6), {6, 8, 9}},
      {"7 bytes", std::vector<uint8_t>(7, 0), {5, 6, 8, 9}},
      {"9 bytes", std::vector<uint8_t>(9, 0), {5, 6, 8, 9}},
      {"empty", {}, {5, 6, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the default minimum 5. The ignored 7-, 9- and 0-byte messages must
    // leave it there, so only 5 and up pass.
    setControl(0, 5);
    mBuffer->onControlMessage(morvik::Message(LOG_CONTROL_CHANNEL, c.message));
    for (int priority : priorities) {
      SCOPED_TRACE(priority);
      const std::string entry = logPayload(priority, "t", "m");
      const bool passes = c.passing.count(priority) != 0;
      // Minimum -1 passes everything because priorities are never negative; minimum 9 passes 9
      // because the test is priority < minimum.
      ASSERT_EQ(log(entry), passes ? static_cast<int>(entry.size()) : 0);
      if (!passes) continue;
      // Records keep their order: a dropped entry would show up here.
      LinkRecord record;
      ASSERT_EQ(mPeer.receive(&record, 10s), 0);
      EXPECT_EQ(recordPayload(record), entry);
    }
  }
}

TEST_F(LogBufferMorvikTest, PrintedLinesGoToTheFileOrToTheStreamsByModeAndPriority) {
  enum Where { kFile, kOut, kErr };
  const struct {
    int32_t mode;
    bool withFile;
    int priority;
    Where where;
  } cases[] = {
      {1, true, 2, kFile},  {1, true, 7, kFile},   {1, true, 9, kFile},
      {1, false, 5, kOut},  {1, false, 6, kErr},   {2, true, 5, kOut},
      {2, true, 6, kErr},   {-3, false, 0, kOut},  {2, false, 8, kErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " file " << c.withFile
                                    << " priority " << c.priority);
    // Each case starts without a file, so a case that prints elsewhere must leave the file absent
    // and read as empty.
    std::remove(mLogFile.c_str());
    makeBuffer(c.withFile);
    // Minimum 0 lets every priority through, so priority 2 is printed too. Mode -3 prints like any
    // nonzero mode; priority 0 takes it to standard output.
    setControl(c.mode, 0);
    std::string out, err;
    {
      FdCapture outCapture(STDOUT_FILENO);
      FdCapture errCapture(STDERR_FILENO);
      const std::string entry = logPayload(c.priority, "T", "m");
      EXPECT_EQ(log(entry), static_cast<int>(entry.size()));
      out = outCapture.text();
      err = errCapture.text();
    }
    const std::string file = c.withFile ? readFile(mLogFile) : "";
    const char* names[] = {"UNKNOWN", "DEFAULT", "VERBOSE", "DEBUG", "INFO",
                           "WARN",    "ERROR",   "FATAL",   "SILENT"};
    const std::string name = c.priority <= 8 ? names[c.priority] : std::to_string(c.priority);
    const std::string line = "12.000000005 <" + name + "> PID 100 TID 101 T m\n";
    EXPECT_EQ(file, c.where == kFile ? line : "");
    EXPECT_EQ(out, c.where == kOut ? line : "");
    EXPECT_EQ(err, c.where == kErr ? line : "");
    // Releasing the buffer closes its file and its endpoint before the next case opens new ones in
    // the same directory.
    mBuffer.reset();
  }
}

TEST_F(LogBufferMorvikTest, PrintedLineFormat) {
  const struct {
    const char* name;
    log_time time;
    int pid;
    std::string entry;
    std::string line;
  } cases[] = {
      {"plain", {12, 5}, 100, logPayload(6, "T", "m"), "12.000000005 <ERROR> PID 100 TID 101 T m\n"},
      {"nanoseconds keep their low 30 bits", {12, 0xC0000005u}, 100, logPayload(6, "T", "m"),
       "12.000000005 <ERROR> PID 100 TID 101 T m\n"},
      {"largest stamp", {4294967295u, 999999999}, -1, logPayload(7, "tag", "two words"),
       "4294967295.999999999 <FATAL> PID -1 TID 101 tag two words\n"},
      {"empty tag and message", {0, 0}, 100, logPayload(6, "", ""),
       "0.000000000 <ERROR> PID 100 TID 101  \n"},
      {"message cut without its NUL", {1, 1}, 100, std::string("\x06T\0cut", 6),
       "1.000000001 <ERROR> PID 100 TID 101 T cut\n"},
      {"priority without a name", {1, 1}, 100, logPayload(255, "T", "m"),
       "1.000000001 <255> PID 100 TID 101 T m\n"},
  };
  makeBuffer();
  // Mode 2 with minimum 0: every case here has a priority above 5 (6, 7 or 255), so every line
  // goes to standard error.
  setControl(2, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    {
      FdCapture errCapture(STDERR_FILENO);
      // The buffer relies on the listener's NUL after the payload.
      const std::string terminated = c.entry + '\0';
      // The length passed excludes the added NUL. In the cut case the six bytes are priority 6,
      // "T", NUL and "cut", and the message is still read as "cut".
      mBuffer->log(LOG_ID_MAIN, c.time, 0, c.pid, 101, terminated.data(),
                   static_cast<unsigned short>(c.entry.size()));
      err = errCapture.text();
    }
    EXPECT_EQ(err, c.line);
  }
}

TEST_F(LogBufferMorvikTest, EachFailedSendReportsTheErrnoAndTheEntryIsLost) {
  // No peer connects, so every send fails with ENOTCONN. Each entry still counts as taken and
  // returns its full length.
  makeBuffer();  // forwarding, but no peer ever connects
  const std::string entry = logPayload(5, "T", "m");
  std::string err;
  {
    FdCapture errCapture(STDERR_FILENO);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log(entry), static_cast<int>(entry.size()));
    err = errCapture.text();
  }
  const std::string line = "Could not send log errno " + std::to_string(ENOTCONN) + ".\n";
  EXPECT_EQ(err, line + line + line);
}

TEST_F(LogBufferMorvikTest, EndpointThatCannotOpenLeavesTheBufferPrinting) {
  // A regular file where the link directory should be: no endpoint.
  const std::string notADirectory = mDir.path() + "/file";
  // Opening the endpoint fails on all three tries. The buffer starts in mode 1 without a file, and
  // priority 5 goes to standard output.
  std::ofstream(notADirectory) << "x";
  setenv("MORVIK_LINK_DIR", notADirectory.c_str(), 1);
  makeBuffer();
  std::string out;
  {
    FdCapture outCapture(STDOUT_FILENO);
    log(logPayload(5, "T", "m"));
    out = outCapture.text();
  }
  EXPECT_EQ(out, "12.000000005 <WARN> PID 100 TID 101 T m\n");
}

// Entries written while the peer keeps switching between forwarding and
// printing each leave exactly once, whole, as a record or as a line.
TEST_F(LogBufferMorvikTest, ModeSwitchesFromThePeerFallBetweenEntries) {
  // The file is needed so printed entries can be told apart from forwarded ones and counted
  // afterwards.
  makeBuffer(true);
  connectPeer();
  constexpr int kSwitches = 100;

  std::vector<std::string> records;
  std::atomic<size_t> recordCount{0};
  // Collects records until the "end" entry, or until 30 seconds pass with none arriving.
  std::thread reader([&] {
    for (;;) {
      LinkRecord record;
      if (mPeer.receive(&record, 30s) != 0) return;
      records.push_back(recordPayload(record));
      ++recordCount;
      if (records.back() == logPayload(6, "T", "end")) return;
    }
  });
  // Each switch waits until an entry has gone the new way, so that both ways
  // take turns while the writer writes.
  std::thread switcher([&] {
    // Size 0 when the file cannot be stat'ed, because `st` starts zeroed.
    const auto fileSize = [&] {
      struct stat st = {};
      stat(mLogFile.c_str(), &st);
      return st.st_size;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int k = 0; k < kSwitches && std::chrono::steady_clock::now() < deadline; ++k) {
      // Even steps switch to printing (mode 1, into the file); odd steps switch to forwarding.
      // Each step waits for growth on the new side, or for the 60-second deadline.
      const bool printing = k % 2 == 0;
      const off_t size = fileSize();
      const size_t forwarded = recordCount.load();
      const auto message = logControl(printing ? 1 : 0, 0);
      ASSERT_EQ(mPeer.send(LOG_CONTROL_CHANNEL, message.data(), message.size()), 0);
      while ((printing ? fileSize() == size : recordCount.load() == forwarded) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    // The last message drops the writer's priority: the first dropped entry
    // shows that every switch before it has been applied.
    const auto last = logControl(0, 7);
    ASSERT_EQ(mPeer.send(LOG_CONTROL_CHANNEL, last.data(), last.size()), 0);
  });
  int count = 0;
  while (count < 10000000 && log(logPayload(6, "T", "seq " + std::to_string(count))) > 0) ++count;
  switcher.join();
  // Set directly so the "end" entry is forwarded and the reader thread can stop.
  setControl(0, 0);
  log(logPayload(6, "T", "end"));
  reader.join();

  std::set<int> seen;
  int forwarded = 0;
  for (const std::string& record : records) {
    if (record == logPayload(6, "T", "end") || record == logPayload(8, "probe", "")) continue;
    int n = -1;
    // Offset 3 skips the priority byte, the tag "T" and its NUL, leaving "seq N".
    ASSERT_EQ(sscanf(record.c_str() + 3, "seq %d", &n), 1) << record;
    ASSERT_EQ(record, logPayload(6, "T", "seq " + std::to_string(n)));
    EXPECT_TRUE(seen.insert(n).second) << n;
    ++forwarded;
  }
  std::istringstream lines(readFile(mLogFile));
  std::string line;
  int printed = 0;
  while (std::getline(lines, line)) {
    int n = -1;
    ASSERT_EQ(sscanf(line.c_str(), "12.000000005 <ERROR> PID 100 TID 101 T seq %d", &n), 1)
        << line;
    ASSERT_EQ(line, "12.000000005 <ERROR> PID 100 TID 101 T seq " + std::to_string(n));
    EXPECT_TRUE(seen.insert(n).second) << n;
    ++printed;
  }
  // Every number written appears exactly once, either as a record or as a line, so none was lost
  // or duplicated across a switch.
  EXPECT_EQ(static_cast<int>(seen.size()), count);
  EXPECT_GT(forwarded, 0);
  EXPECT_GT(printed, 0);
}

}  // namespace
}  // namespace nimbari::MorvikLog
