// The function interface, driven through the paths it lets a caller choose
// (rivuriv_setfp, rivuriv_init_fp with a path known from before).
#include "qlog/qlogc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qlog/qlog.h"
#include "testing/log_lines.h"
#include "testing/log_socket_reader.h"
#include "testing/property_dir.h"
#include "testing/qlog_state.h"
#include "testing/temp_dir.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Property that rivuriv_log_init reads; the level test writes or removes it in the PropertyDir to
// choose whether initialisation succeeds and which mask it leaves.
constexpr char kLevel[] = "persist.vendor.radio.ril_log_enabled";
// Rotation threshold as these tests observe it: a count equal to kLimit leaves the file alone,
// while kLimit + 1 rotates.
constexpr uint64_t kLimit = 15728640;

// Members are built before SetUp in declaration order, so logs and props have already pointed
// NIMBARI_SOCKET_DIR and NIMBARI_PROPERTY_DIR at fresh directories before a test body runs.
// Resetting in both SetUp and TearDown keeps streams and globals from one test out of the next.
class QlogFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override { resetQlogState(); }
  void TearDown() override { resetQlogState(); }

  // Opens dir/name for appending and hands it over with its two paths.
  FILE* handOver(const std::string& name) {
    // path stays in the fixture so expectations can name the file; the rotated file is path +
    // "_old".
    path = dir.file(name);
    oldPath = path + "_old";
    // Append mode keeps what a test wrote beforehand; if fopen fails, a null stream is what gets
    // handed over.
    FILE* fp = fopen(path.c_str(), "a");
    rivuriv_setfp(fp, path.c_str(), oldPath.c_str());
    return fp;
  }

  // A function-side writer following the writer contract.
  void writeLine(const std::string& text) {
    // The library mutex is held across the write, the size update and the rotation check so no
    // other writer interleaves. rivuriv_check_log_size may replace Qrild_fp, so the next call
    // writes through the new stream.
    pthread_mutex_lock(&qlog_lock_mutex);
    int written = fprintf(Qrild_fp, "%s", text.c_str());
    // The new total is the recorded size plus the bytes just written; e.g. over a 20 MiB file,
    // "first line\n" gives 20971520 + 11 = 20971531, above kLimit, so rotation follows.
    uint64_t count = rivuriv_get_log_size() + static_cast<uint64_t>(written);
    rivuriv_check_log_size(Qrild_fp, &count);
    pthread_mutex_unlock(&qlog_lock_mutex);
  }

  // Tests call logs.drain() before the call under test to discard entries from setup calls such as
  // rivuriv_setfp.
  LogSocketReader logs;
  PropertyDir props;
  TempDir dir;
  std::string path;
  std::string oldPath;
};

// summarize has masked the line numbers; every rivuriv_log_init call logs the enter entry, and the
// exit entry appears only when it succeeds.
constexpr char kInitEnter[] = "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_log_init : enter";
constexpr char kInitExit[] = "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_log_init : exit";

// One property value, with the expected return of rivuriv_log_init, the mask it leaves, and
// whether a conversion error entry follows.
struct LevelCase {
  const char* value;  // null: property unset
  bool enabled;
  int mask;
  bool overflow;
};

TEST_F(QlogFunctionTest, LevelPropertyDecidesInitialisationAndMask) {
  // The cases show that the parse accepts leading blanks, a sign, hex and octal prefixes and
  // trailing text. An unparsable value and an out-of-range value both disable logging, but only
  // the out-of-range one is reported.
  const LevelCase cases[] = {
      {nullptr, true, 62, false},
      {"0", false, 0, false},
      {"abc", false, 0, false},
      {"1", true, 60, false},
      {"2", true, 62, false},
      {"3", true, 63, false},
      {"0x3", true, 63, false},
      {"  +3 trailing", true, 63, false},
      {"010", true, 60, false},  // octal 8
      {"7", true, 60, false},
      {"-1", true, 60, false},  // the largest unsigned long, without a range error
      {"1234567890123456789012345", false, 0, true},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    // Each case hands over a new stream; without the reset, the previous case's stream and mask
    // would still be in place.
    resetQlogState();
    if (c.value != nullptr) {
      props.set(kLevel, c.value);
    } else {
      props.unset(kLevel);
    }
    handOver("level_log");
    // Discards the rivuriv_setfp entries so that only rivuriv_log_init's entries are compared.
    logs.drain();

    EXPECT_EQ(rivuriv_log_init(), c.enabled);
    EXPECT_EQ(g_log_to_file_logging_mask, c.mask);
    std::vector<std::string> expected = {kInitEnter};
    if (c.enabled) {
      // The success message carries its own trailing newline, unlike the enter and exit entries.
      expected.push_back("1|4|ROZE-LC|" + path + " for Qlog logging created successfully\n");
      expected.push_back(kInitExit);
    }
    if (c.overflow) {
      // On overflow there is no success line, so the expected order is the enter entry, then the
      // error.
      expected.push_back(std::string("1|6|ROZE-LC|Fail to convert ril_log_enabled setting ") + c.value);
    }
    EXPECT_THAT(summarize(logs.drain()), ElementsAreArray(expected));
  }
}

// Two refusals: a null stream with a path reports that path, and a stream with an empty path
// reports an empty filename; neither creates the file.
TEST_F(QlogFunctionTest, LogInitNeedsAHandedOverStreamAndPath) {
  path = dir.file("none_log");
  rivuriv_setfp(nullptr, path.c_str(), nullptr);
  logs.drain();
  EXPECT_FALSE(rivuriv_log_init());

  FILE* fp = fopen(dir.file("other").c_str(), "a");
  rivuriv_setfp(fp, "", nullptr);
  EXPECT_FALSE(rivuriv_log_init());
  EXPECT_EQ(g_log_to_file_logging_mask, 0);

  // The setfp enter entry sits between the two init entries because the log is not drained after
  // the second rivuriv_setfp.
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre(kInitEnter, "1|6|ROZE-LC|Fail to create " + path + " for ZIVIR logging\n",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_setfp : enter", kInitEnter,
                          "1|6|ROZE-LC|[c]Qlog filename is empty"));
  EXPECT_FALSE(fileExists(path));
}

TEST_F(QlogFunctionTest, LogInitSetsPermissionAndOneKilobyteBuffering) {
  // The file is created as 0600 first, so the mode check shows that rivuriv_log_init changes
  // existing permissions to 0664.
  int fd = creat(dir.file("buffered_log").c_str(), 0600);
  close(fd);
  handOver("buffered_log");
  ASSERT_TRUE(rivuriv_log_init());
  EXPECT_EQ(fileMode(path), 0664);

  // 1000 bytes stay under the 1024-byte buffer; adding 100 more crosses it, so exactly 1024 reach
  // the file and 76 stay buffered.
  std::string part(1000, 'a');
  fputs(part.c_str(), Qrild_fp);
  EXPECT_EQ(fileSize(path), 0) << "lines stay in the stream until 1024 bytes gather";
  fputs(std::string(100, 'b').c_str(), Qrild_fp);
  EXPECT_EQ(fileSize(path), 1024);
}

TEST_F(QlogFunctionTest, SetParamMeasuresTheFileAndLeavesAnUnlockedMutex) {
  writeFile(dir.file("param_log"), std::string(1234, 'x'));
  handOver("param_log");
  // Non-zero beforehand so the test can see rivuriv_set_param reset it.
  g_log_write_size = 7;
  logs.drain();

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  rivuriv_set_param(mutex, attr);

  EXPECT_EQ(g_log_size, 1234u);
  EXPECT_EQ(g_log_write_size, 0);
  EXPECT_EQ(g_log_to_file_logging_mask, -1);
  // A trylock result of 0 shows that the library mutex is free after the call; a held mutex would
  // block writeLine.
  ASSERT_EQ(pthread_mutex_trylock(&qlog_lock_mutex), 0);
  pthread_mutex_unlock(&qlog_lock_mutex);
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : exit"));

  // With every path cleared, the size cannot come from a file, so it is 0.
  rivuriv_setfp(nullptr, nullptr, nullptr);
  rivuriv_set_param(mutex, attr);
  EXPECT_EQ(g_log_size, 0u) << "no path, no size";
  pthread_mutexattr_destroy(&attr);
}

TEST_F(QlogFunctionTest, RotationHappensOnlyAboveTheLimitAndReplacesTheOldFile) {
  struct Case {
    uint64_t count;
    bool rotates;
  } cases[] = {{kLimit, false}, {kLimit + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    resetQlogState();
    // Each case starts with no current file and a known previous generation in rot_log_old.
    remove(dir.file("rot_log").c_str());
    writeFile(dir.file("rot_log_old"), "previous generation\n");
    FILE* fp = handOver("rot_log");
    // The line stays in fp's buffer; rotation flushes it into the file that becomes the old one,
    // which is why oldPath afterwards holds exactly this line and the previous generation is gone.
    fputs("crossing line\n", fp);

    uint64_t count = c.count;
    rivuriv_check_log_size(fp, &count);

    if (c.rotates) {
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(g_log_size, 0u);
      EXPECT_EQ(readFile(oldPath), "crossing line\n");
      EXPECT_EQ(fileSize(path), 0);
      EXPECT_EQ(fileMode(path), 0664);
      ASSERT_NE(Qrild_fp, nullptr);
      // Writing through the new Qrild_fp shows that the reopened stream points at path.
      writeLine("next line\n");
      fflush(Qrild_fp);
      EXPECT_EQ(readFile(path), "next line\n");
    } else {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(g_log_size, c.count);
      EXPECT_EQ(Qrild_fp, fp);
      // fp is buffered, so without this flush the file would still read empty.
      fflush(fp);
      EXPECT_EQ(readFile(path), "crossing line\n");
      EXPECT_EQ(readFile(oldPath), "previous generation\n");
    }
  }
}

// A null stream only stores the count, even at twice the limit: nothing is rotated and the count
// comes back unchanged.
TEST_F(QlogFunctionTest, NullStreamOnlyRecordsTheCount) {
  handOver("null_log");
  uint64_t count = kLimit * 2;
  rivuriv_check_log_size(nullptr, &count);
  EXPECT_EQ(g_log_size, kLimit * 2);
  EXPECT_EQ(count, kLimit * 2);
  EXPECT_FALSE(fileExists(oldPath));
}

// When rotation cannot reopen the log, because path's directory is missing or no path is known,
// both Qrild_fp and the class's fp end up null and the counters go to zero.
TEST_F(QlogFunctionTest, FailedReopenSilencesBothFaces) {
  const std::string missing = dir.file("missing-dir/x");
  const std::string missingOld = missing + "_old";
  const struct {
    const char* name;
    const char* path;
    const char* oldPath;
  } cases[] = {{"directory gone", missing.c_str(), missingOld.c_str()},
               {"no path known", nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetQlogState();
    const std::string written = dir.file("elsewhere");
    remove(written.c_str());
    FILE* fp = fopen(written.c_str(), "a");
    rivuriv_setfp(fp, c.path, c.oldPath);
    Qlog* log = Qlog::getInstance();
    log->fp = fp;  // the class writes the same stream, as after its initialisation
    log->logging_mask = -1;
    fputs("crossing line\n", fp);

    uint64_t count = kLimit + 1;
    rivuriv_check_log_size(fp, &count);
    EXPECT_EQ(Qrild_fp, nullptr);
    EXPECT_EQ(log->fp, nullptr);
    EXPECT_EQ(g_log_size, 0u);
    EXPECT_EQ(count, 0u);
    // Printing through the class after the failure adds nothing to the file the old stream wrote.
    log->rivuriv_log_print(const_cast<char*>("dropped"));
    EXPECT_EQ(readFile(written), "crossing line\n") << "the stream ends at the crossing line";
  }
}

// Even when the class wrote a different stream than the rotated one, rotation sets its fp to the
// new Qrild_fp, so class output lands in path.
TEST_F(QlogFunctionTest, RotationHandsTheNewStreamToTheClassWhateverItWroteTo) {
  const std::string classFile = dir.file("class_side");
  FILE* classStream = fopen(classFile.c_str(), "a");
  Qlog* log = Qlog::getInstance();
  log->fp = classStream;
  log->logging_mask = -1;
  FILE* fp = handOver("rot_log");
  fputs("crossing line\n", fp);

  uint64_t count = kLimit + 1;
  rivuriv_check_log_size(fp, &count);
  ASSERT_NE(Qrild_fp, nullptr);
  EXPECT_EQ(log->fp, Qrild_fp);
  log->rivuriv_log_print(const_cast<char*>("class line"));
  if (log->fp != nullptr) fflush(log->fp);
  // EndsWith, because the class puts a time stamp and two blanks before each message.
  EXPECT_THAT(readFile(path), ::testing::EndsWith("  class line\n"));
  EXPECT_EQ(readFile(oldPath), "crossing line\n");
  // If the class still holds classStream, resetQlogState closes it in TearDown; otherwise it is
  // closed here so it is not left open.
  if (log->fp != classStream) fclose(classStream);
}

// With an old-file path in a missing directory, rotation still zeroes the size but keeps the same
// file, so later lines append after earlier ones.
TEST_F(QlogFunctionTest, FailedRenameKeepsAppendingToTheCurrentFile) {
  path = dir.file("stay_log");
  std::string badOld = dir.file("missing-dir/stay_log_old");
  // Bypasses handOver to supply an unusable old path.
  rivuriv_setfp(fopen(path.c_str(), "a"), path.c_str(), badOld.c_str());
  writeLine("first\n");
  uint64_t count = kLimit + 1;
  rivuriv_check_log_size(Qrild_fp, &count);
  ASSERT_NE(Qrild_fp, nullptr);
  EXPECT_EQ(g_log_size, 0u);
  writeLine("second\n");
  fflush(Qrild_fp);
  EXPECT_EQ(readFile(path), "first\nsecond\n");
}

// With a null name, rivuriv_init_fp falls back to the path from rivuriv_setfp. It takes the size
// from the existing file (5 bytes for "12345") and sets mask 62, an empty prefix and mode 0664. A
// second call keeps the first stream and path and logs only its enter entry.
TEST_F(QlogFunctionTest, InitFpOpensTheKnownPathOnceAndCountsFromItsSize) {
  path = dir.file("fp_log");
  oldPath = path + "_old";
  writeFile(path, "12345");
  chmod(path.c_str(), 0600);
  rivuriv_setfp(nullptr, path.c_str(), oldPath.c_str());
  // Set before init so the test sees init clear it.
  rivuriv_setPrefix("[before]");
  logs.drain();

  EXPECT_EQ(rivuriv_init_fp(nullptr), 1);
  FILE* opened = Qrild_fp;
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(g_log_size, 5u);
  EXPECT_EQ(g_log_to_file_logging_mask, 62);
  EXPECT_STREQ(rivuriv_getPrefix(), "");
  EXPECT_EQ(fileMode(path), 0664);

  EXPECT_EQ(rivuriv_init_fp("another_log"), 1) << "a second call changes nothing";
  EXPECT_EQ(Qrild_fp, opened);
  EXPECT_STREQ(gcfilename, path.c_str());
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_init_fp : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_init_fp : exit",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_init_fp : enter"));
}

// An empty name is refused before any path is stored; a null name with no known path fails to open
// and reports "(null)".
TEST_F(QlogFunctionTest, InitFpRefusesAnEmptyNameAndReportsAFailedOpen) {
  EXPECT_EQ(rivuriv_init_fp(""), 0);
  EXPECT_EQ(gcfilename, nullptr);
  EXPECT_EQ(rivuriv_init_fp(nullptr), 0) << "no path known yet";
  EXPECT_EQ(Qrild_fp, nullptr);
  EXPECT_STREQ(gprefix, "");
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_init_fp : enter",
                          "1|6|ROZE-LC|[rivuriv_init_fp:N][c]: filename is empty",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_init_fp : enter",
                          "1|6|ROZE-LC|Fail to create (null) for ZIVIR logging\n"));
}

// A sparse 20 MiB file already exceeds kLimit, and init counts from its size, so the first line
// written triggers rotation and moves the whole file plus that line into the old file.
TEST_F(QlogFunctionTest, OpeningOverALargeFileRotatesAfterTheFirstLine) {
  path = dir.file("big_log");
  oldPath = path + "_old";
  FILE* big = fopen(path.c_str(), "w");
  ASSERT_EQ(ftruncate(fileno(big), 20 << 20), 0);  // 20 MiB, sparse
  fclose(big);
  rivuriv_setfp(nullptr, path.c_str(), oldPath.c_str());
  ASSERT_EQ(rivuriv_init_fp(nullptr), 1);
  EXPECT_EQ(g_log_size, 20u << 20);

  writeLine("first line\n");
  // The existing 20971520 bytes plus the 11 bytes of "first line\n".
  EXPECT_EQ(fileSize(oldPath), (20 << 20) + 11);
  std::string old = readFile(oldPath);
  EXPECT_EQ(old.substr(old.size() - 11), "first line\n");
  EXPECT_EQ(fileSize(path), 0);
  EXPECT_EQ(g_log_size, 0u);
}

// Only an exact match with PROCESS_LIST yields "<name>_log"; a longer name, an empty or null name,
// or a null list all give the string "NULL". Only the match is logged, and every result is
// released with free.
TEST_F(QlogFunctionTest, FileNameOnlyForTheListedProcess) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {{"imsdatadaemon", "imsdatadaemon_log"},
               {"imsdatadaemonx", "NULL"},
               {"", "NULL"},
               {nullptr, "NULL"}};
  for (const Case& c : cases) {
    char* name = rivuriv_get_filename(c.name);
    EXPECT_STREQ(name, c.expected);
    free(name);
  }
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|6|ROZE-LC|[rivuriv_get_filename:N][c]: filename is : [imsdatadaemon_log]"));

  // resetQlogState restores the list after this test.
  PROCESS_LIST = nullptr;
  char* name = rivuriv_get_filename("imsdatadaemon");
  EXPECT_STREQ(name, "NULL");
  free(name);
}

// A null buffer, or a size of zero or less, leaves the buffer untouched; a positive size keeps
// size - 1 characters plus the terminator, e.g. size 5 keeps "abcd".
TEST_F(QlogFunctionTest, FormatMsgTruncatesAndIgnoresUnusableBuffers) {
  struct Case {
    bool nullBuffer;
    int size;
    const char* expected;
  } cases[] = {
      {true, 16, nullptr}, {false, 0, "untouched"}, {false, -3, "untouched"},
      {false, 5, "abcd"},  {false, 32, "abcdefgh-7"},
  };
  for (const Case& c : cases) {
    char buffer[32] = "untouched";
    rivuriv_format_msg(c.nullBuffer ? nullptr : buffer, c.size, "%s-%d", "abcdefgh", 7);
    if (c.expected != nullptr) {
      EXPECT_STREQ(buffer, c.expected) << c.size;
    }
  }
  // The function logs nothing, even when it refuses a buffer.
  EXPECT_THAT(logs.drain(), IsEmpty());
}

// The test expects the caller's own pointer back, so editing the array changes what both the
// function and the class return.
TEST_F(QlogFunctionTest, PrefixKeepsTheCallersPointer) {
  char prefix[] = "[radio]";
  rivuriv_setPrefix(prefix);
  EXPECT_EQ(rivuriv_getPrefix(), prefix);
  prefix[1] = 'R';
  EXPECT_STREQ(rivuriv_getPrefix(), "[Radio]");
  EXPECT_EQ(Qlog::getInstance()->rivuriv_getPrefix(), prefix);
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_setPrefix : enter"));
}

// The test expects one process-wide buffer: the worker's pointer equals the main thread's, so the
// worker copies its text into theirName before the main thread overwrites it.
TEST_F(QlogFunctionTest, ThreadNameBufferIsSharedByTheProcess) {
  char* mine = nullptr;
  char* theirs = nullptr;
  std::string theirName;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "worker-one");
    theirs = rivuriv_get_thread_name();
    theirName = theirs;
  });
  worker.join();
  pthread_setname_np(pthread_self(), "main-thread");
  mine = rivuriv_get_thread_name();
  EXPECT_EQ(theirName, "worker-one");
  EXPECT_STREQ(mine, "main-thread");
  EXPECT_EQ(mine, theirs);
  // Compared with the raw gettid system call.
  EXPECT_EQ(rivuriv_get_my_gettid(), syscall(SYS_gettid));
}

// A missing file and a null path both read as size 0, not as an error.
TEST_F(QlogFunctionTest, FileSizeIsZeroWithoutAFile) {
  writeFile(dir.file("three"), "abc");
  EXPECT_EQ(rivuriv_get_log_file_size(dir.file("three").c_str()), 3);
  EXPECT_EQ(rivuriv_get_log_file_size(dir.file("absent").c_str()), 0);
  EXPECT_EQ(rivuriv_get_log_file_size(nullptr), 0);
}

}  // namespace
