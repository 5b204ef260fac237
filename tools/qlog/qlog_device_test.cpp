// The library writing its real files under /data/vendor/radio/: runs inside
// the simulated device, where that directory exists.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "qlog/qlog.h"
#include "qlog/qlogc.h"
#include "testing/log_lines.h"
#include "testing/log_socket_reader.h"
#include "testing/property_dir.h"
#include "testing/qlog_state.h"
#include "testing/run_program.h"
#include "testing/stamped_line.h"
#include "testing/temp_dir.h"

using ::testing::ElementsAre;

namespace {

// SetUp fails the test when this directory is absent. Every log path in these tests is this
// directory followed by the test's name, which is the same path the library builds from the name
// passed to initialisation.
constexpr char kRadioDir[] = "/data/vendor/radio/";
constexpr char kLevel[] = "persist.vendor.radio.ril_log_enabled";
// The rotation test treats this as the threshold: a file rotates once its counted size goes past
// this value, not when the size equals it.
constexpr long long kLimit = 15728640;
// "MM-DD hh:mm:ss.mmm" + two blanks
constexpr size_t kStampBytes = 20;

// getline drops each newline. A final line without one is still kept, and empty text gives no
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The "%m-%d %T.mmm" text of a time, for comparing stamps (fixed width, so
// text order is time order within a year).
std::string stampText(const struct timeval& tv) {
  struct tm local;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  char text[32];
  // strftime returns the length written, 14 for "MM-DD hh:mm:ss", and the milliseconds are
  // appended from there; a tv_usec of 123456 adds ".123".
  size_t n = strftime(text, sizeof text, "%m-%d %T", &local);
  snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  return text;
}

// Each test gets files named after itself, removed in both SetUp and TearDown. resetQlogState runs
// around each test because the Qlog instance is one object for the whole process.
class QlogDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(stat(kRadioDir, &st), 0) << kRadioDir << " is missing: run inside the simulated device";
    resetQlogState();
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path = kRadioDir + name;
    oldPath = path + "_old";
    remove(path.c_str());
    remove(oldPath.c_str());
  }

  void TearDown() override {
    resetQlogState();
    remove(path.c_str());
    remove(oldPath.c_str());
  }

  // A sparse file of the given size at the log path.
  void seed(const std::string& file, long long size) {
    // O_TRUNC followed by ftruncate yields exactly size bytes of zeros without writing them.
    // readFile later returns those zeros, which is why the rotation test skips the seeded bytes of
    // the old file.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }

  // Every byte the class has written so far, in the current file.
  std::string currentText() {
    // Lines sit in the stream's buffer until flushed. fp is null after a failed initialisation,
    // and then only what already reached the file is read.
    if (log->fp != nullptr) fflush(log->fp);
    return readFile(path);
  }

  Qlog* log = Qlog::getInstance();
  LogSocketReader logs;
  PropertyDir props;
  std::string name;
  std::string path;
  std::string oldPath;
};

TEST_F(QlogDeviceTest, ClassInitialisationSharesItsStreamWithTheFunctionSide) {
  ASSERT_TRUE(log->rivuriv_log_init(name.data()));

  EXPECT_EQ(fileMode(path), 0664);
  EXPECT_STREQ(gfilename, path.c_str());
  EXPECT_STREQ(gfilename_old, oldPath.c_str());
  // These are compared as addresses: both faces hold the very same FILE and strings, not copies.
  EXPECT_EQ(Qrild_fp, log->fp);
  EXPECT_EQ(gcfilename, gfilename);
  EXPECT_EQ(gcfilename_old, gfilename_old);
  // The mask is -1, not the level's mask, because the function-side rivuriv_set_param runs after
  // the function-side rivuriv_log_init.
  EXPECT_EQ(log->logging_mask, -1);
  EXPECT_EQ(g_log_to_file_logging_mask, -1);
  EXPECT_EQ(log->log_size, 0u);
  EXPECT_EQ(log->write_size, 0);
  EXPECT_EQ(g_log_size, 0u);
  const std::string created = path + " for Qlog logging created successfully\n";
  // The trace is the call chain of a class initialisation. The class opens the file, then hands
  // the stream over through rivuriv_sync_fp. Next, rivuriv_set_param runs rivuriv_sync_param,
  // which initialises and then resets the function side.
  EXPECT_THAT(
      summarize(logs.drain()),
      ElementsAre("1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_log_init : enter",
                  "1|4|ROZE-LCPP|Qlog filename is " + path + ", old file is " + oldPath + " \n",
                  "1|4|ROZE-LCPP|" + created, "1|4|ROZE-LCPP|rivuriv_sync_fp()",
                  "1|4||[qlog_ext.cpp:N] rivuriv_sync_fp : enter",
                  "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_setfp : enter",
                  "1|4||[qlog_ext.cpp:N] rivuriv_sync_fp : exit",
                  "1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_set_param : enter",
                  "1|4||[qlog_ext.cpp:N] rivuriv_sync_param : enter",
                  "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_log_init : enter", "1|4|ROZE-LC|" + created,
                  "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_log_init : exit",
                  "1|4||[c]rivuriv_log_init() Success.\n",
                  "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : enter",
                  "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : exit",
                  "1|4||[qlog_ext.cpp:N] rivuriv_sync_param : exit",
                  "1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_set_param : exit"));
}

TEST_F(QlogDeviceTest, LineIsStampTwoBlanksAndTheMessageUnchanged) {
  ASSERT_TRUE(log->rivuriv_log_init(name.data()));
  // The % signs must come out as written, so the message is not used as a format.
  char message[] = "100% %s %n unchanged";
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  log->rivuriv_log_print(message);
  gettimeofday(&after, nullptr);
  EXPECT_EQ(fileSize(path), 0) << "the line waits in the 1024-byte buffer";

  std::string text = currentText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = splitLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  std::string stamp, written;
  ASSERT_TRUE(splitStampedLine(lines[0], &stamp, &written)) << text;
  EXPECT_EQ(written, message);
  EXPECT_LE(stampText(before), stamp);
  EXPECT_GE(stampText(after), stamp);
  EXPECT_EQ(log->write_size, static_cast<int>(text.size()));
  EXPECT_EQ(log->log_size, text.size());
  EXPECT_EQ(g_log_size, text.size());
  // time_stamp holds "MM-DD hh:mm:ss", the first 14 characters, without the milliseconds.
  EXPECT_STREQ(log->time_stamp, stamp.substr(0, 14).c_str());
  EXPECT_EQ(std::string(log->stamp), stamp + " ");
}

TEST_F(QlogDeviceTest, DisabledLevelCreatesNoFileAndWritesNothing) {
  props.set(kLevel, "0");
  EXPECT_FALSE(log->rivuriv_log_init(name.data()));
  log->rivuriv_log_print(const_cast<char*>("must not appear"));
  EXPECT_FALSE(fileExists(path));
  // Level 0 stops initialisation silently: the entry trace is all that is logged.
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_log_init : enter"));
}

TEST_F(QlogDeviceTest, FailedSecondInitialisationStopsTheClassWriting) {
  ASSERT_TRUE(log->rivuriv_log_init(name.data()));
  log->rivuriv_log_print(const_cast<char*>("before"));
  FILE* first = log->fp;
  // The directory does not exist, so the open fails. The class drops its stream while the function
  // side keeps the first one open, which is why that stream is flushed by hand below.
  EXPECT_FALSE(log->rivuriv_log_init(const_cast<char*>("missing-dir/x")));
  EXPECT_EQ(log->fp, nullptr);
  EXPECT_EQ(Qrild_fp, first) << "the function side keeps the earlier stream";
  log->rivuriv_log_print(const_cast<char*>("after"));
  fflush(first);
  std::vector<std::string> lines = splitLines(readFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(kStampBytes), "before");
}

TEST_F(QlogDeviceTest, RotationHappensJustPastTheLimit) {
  // Every line is 40 bytes: 20 of stamp and blanks, 19 of message, 1 newline.
  struct Case {
    long long seeded;
    size_t linesInOld;
  } cases[] = {{kLimit - 80, 3}, {kLimit - 79, 2}};
  // Seeded at kLimit - 80, the count reaches kLimit after two lines, which does not rotate, and
  // kLimit + 40 after the third, which does. Seeded at kLimit - 79, the second line already brings
  // the count to kLimit + 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seeded);
    resetQlogState();
    seed(path, c.seeded);
    // The rename replaces this file, so afterwards the old file holds the seeded bytes and the
    // lines written before rotation.
    writeFile(oldPath, "an older generation\n");
    ASSERT_TRUE(log->rivuriv_log_init(name.data()));
    ASSERT_EQ(g_log_size, static_cast<uint64_t>(c.seeded));

    for (int i = 0; i < 4; ++i) {
      std::string message = "message number " + std::to_string(1000 + i);
      log->rivuriv_log_print(message.data());
    }
    // write_size is 40 in both cases although the current file then holds one or two lines, so it
    // is the size of the last line, not a running total.
    ASSERT_EQ(log->write_size, 40);

    EXPECT_EQ(fileSize(oldPath), c.seeded + 40 * static_cast<long long>(c.linesInOld));
    std::string old = readFile(oldPath);
    std::string tail = old.substr(static_cast<size_t>(c.seeded));
    std::vector<std::string> oldLines = splitLines(tail);
    ASSERT_EQ(oldLines.size(), c.linesInOld);
    EXPECT_EQ(oldLines.back().substr(kStampBytes), "message number " + std::to_string(999 + c.linesInOld))
        << "the crossing line ends the old file";
    std::vector<std::string> current = splitLines(currentText());
    ASSERT_EQ(current.size(), 4 - c.linesInOld);
    EXPECT_EQ(current[0].substr(kStampBytes), "message number " + std::to_string(1000 + c.linesInOld));
    // The rotation zeroed the count, so it covers only the lines written since.
    EXPECT_EQ(g_log_size, 40 * current.size());
    EXPECT_EQ(fileMode(path), 0664);
    EXPECT_EQ(Qrild_fp, log->fp);
  }
}

TEST_F(QlogDeviceTest, InitialisingOverALargeFileRotatesAfterTheFirstLine) {
  // 20 << 20 bytes is already past kLimit, so the first print rotates.
  seed(path, 20LL << 20);
  ASSERT_TRUE(log->rivuriv_log_init(name.data()));
  EXPECT_EQ(g_log_size, 20u << 20);
  log->rivuriv_log_print(const_cast<char*>("first line after opening"));
  // 45 bytes is 20 of stamp and blanks, 24 of message and the newline; the crossing line ends the
  // old file, and the new one stays empty.
  EXPECT_EQ(fileSize(oldPath), (20LL << 20) + 45);
  std::string old = readFile(oldPath);
  EXPECT_EQ(old.substr(old.size() - 25), "first line after opening\n");
  EXPECT_EQ(fileSize(path), 0);
  log->rivuriv_log_print(const_cast<char*>("second"));
  EXPECT_EQ(splitLines(currentText()).size(), 1u);
}

TEST_F(QlogDeviceTest, InitFpOpensTheNamedDeviceFile) {
  writeFile(path, "earlier\n");
  // rivuriv_init_fp opens the file itself, counts its 8 existing bytes and sets the fixed mask 62.
  ASSERT_EQ(rivuriv_init_fp(name.c_str()), 1);
  EXPECT_STREQ(gcfilename, path.c_str());
  EXPECT_STREQ(gcfilename_old, oldPath.c_str());
  EXPECT_EQ(g_log_size, 8u);
  EXPECT_EQ(g_log_to_file_logging_mask, 62);
  EXPECT_EQ(fileMode(path), 0664);
}

struct ClientCase {
  const char* program;
  bool stamped;             // the class stamps its lines, C writers write their own
  const char* messageForm;  // sscanf form of a message: the index, then the thread id
};

TEST_F(QlogDeviceTest, ClientsInCAndCppWriteEveryLineInOrder) {
  const ClientCase cases[] = {
      {QLOG_C_CLIENT, false, "[c-client] line %ld of 300 from %ld%n"},
      {QLOG_CPP_CLIENT, true, "[cpp-client] qlog_cpp_client line %ld of 300 from %ld%n"},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.program);
    // Both cases write to the same file, so it is removed for each program.
    remove(path.c_str());
    ASSERT_EQ(runProgram({c.program, name, "300"}), 0);
    std::vector<std::string> lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 300u);
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string stamp, message = lines[i];
      if (c.stamped) {
        ASSERT_TRUE(splitStampedLine(lines[i], &stamp, &message)) << lines[i];
      }
      long index = -1, tid = -1;
      int used = 0;
      // %n stores the count of characters consumed and is not counted in sscanf's result, so 2
      // means both numbers were read.
      ASSERT_EQ(sscanf(message.c_str(), c.messageForm, &index, &tid, &used), 2) << message;
      EXPECT_EQ(static_cast<size_t>(used), message.size()) << message;
      // The index read from line i must be i, so the lines are complete and in order.
      EXPECT_EQ(index, static_cast<long>(i));
    }
    EXPECT_EQ(fileMode(path), 0664);
  }
}

}  // namespace
