// Eight threads write through the Qlog class while the file rotates once:
// every line survives whole, exactly once, in its thread's order. Runs
// inside the simulated device, where /data/vendor/radio/ exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qlog/qlog.h"
#include "qlog/qlogc.h"
#include "testing/log_socket_reader.h"
#include "testing/property_dir.h"
#include "testing/qlog_state.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kRadioDir[] = "/data/vendor/radio/";
constexpr long long kLimit = 15728640;
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 2000;
constexpr size_t kStampBytes = 20;  // "MM-DD hh:mm:ss.mmm" + two blanks
constexpr size_t kPadding = 49;
// The run writes 8 * 2000 lines of 90 bytes, 1.44 MB; starting this close to
// the limit makes it cross exactly once, midway.
constexpr long long kSeeded = kLimit - 600000;

// Appends the lines of text to out; false if text does not end in a newline.
bool appendLines(const std::string& text, std::vector<std::string>* out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out->push_back(line);
  return text.empty() || text.back() == '\n';
}

TEST(QlogConcurrencyTest, EightThreadsLoseNoLineAcrossOneRotation) {
  struct stat st;
  ASSERT_EQ(stat(kRadioDir, &st), 0) << kRadioDir << " is missing: run inside the simulated device";
  LogSocketReader logs;
  PropertyDir props;
  resetQlogState();
  const std::string path = std::string(kRadioDir) + "concurrency_log";
  const std::string oldPath = path + "_old";
  remove(oldPath.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kSeeded), 0);
  close(fd);

  Qlog* log = Qlog::getInstance();
  ASSERT_TRUE(log->rivuriv_log_init(const_cast<char*>("concurrency_log")));

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([log, t] {
      const std::string padding(kPadding, '-');
      char line[128];
      for (int i = 0; i < kLinesPerThread; ++i) {
        log->rivuriv_format_msg(line, sizeof line, const_cast<char*>("thread %d line %05d %s"), t, i,
                                padding.c_str());
        log->rivuriv_log_print(line);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  ASSERT_NE(log->fp, nullptr);
  fflush(log->fp);

  std::string old = readFile(oldPath);
  ASSERT_GT(static_cast<long long>(old.size()), kLimit) << "rotated exactly once";
  ASSERT_EQ(old.find_first_not_of('\0'), static_cast<size_t>(kSeeded))
      << "the old file is the seeded one, not a second generation";
  std::string current = readFile(path);
  EXPECT_LT(static_cast<long long>(current.size()), kLimit);
  EXPECT_EQ(g_log_size, current.size());

  std::vector<std::string> lines;
  EXPECT_TRUE(appendLines(old.substr(static_cast<size_t>(kSeeded)), &lines));
  EXPECT_TRUE(appendLines(current, &lines));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));

  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int thread = -1, index = -1;
    char tail[64] = {};
    ASSERT_GT(line.size(), kStampBytes) << line;
    ASSERT_EQ(sscanf(line.c_str() + kStampBytes, "thread %d line %d %63s", &thread, &index, tail), 3)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(index, next[thread]) << "thread " << thread << " out of order or duplicated: " << line;
    EXPECT_EQ(strlen(tail), kPadding) << "line cut or mixed: " << line;
    next[thread] = index + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;

  resetQlogState();
  remove(path.c_str());
  remove(oldPath.c_str());
}

}  // namespace
