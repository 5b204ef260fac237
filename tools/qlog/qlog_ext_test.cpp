// The bridge functions forward to the function interface and say so.
#include "qlog/qlog_ext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "qlog/qlogc.h"
#include "testing/log_lines.h"
#include "testing/log_socket_reader.h"
#include "testing/property_dir.h"
#include "testing/qlog_state.h"
#include "testing/temp_dir.h"

using ::testing::ElementsAre;

namespace {

// State is reset around each test. Files go in a TempDir, so these tests do not need the device's
// log directory.
class QlogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { resetQlogState(); }
  void TearDown() override { resetQlogState(); }

  LogSocketReader logs;
  PropertyDir props;
  TempDir dir;
};

TEST_F(QlogBridgeTest, SyncFpHandsTheStreamAndPathsOver) {
  std::string path = dir.file("bridge_log");
  std::string oldPath = path + "_old";
  FILE* fp = fopen(path.c_str(), "a");
  rivuriv_sync_fp(fp, path.c_str(), oldPath.c_str());
  EXPECT_EQ(Qrild_fp, fp);
  // Addresses are compared: rivuriv_setfp keeps the caller's pointers, so the strings must outlive
  // their use by the function side.
  EXPECT_EQ(gcfilename, path.c_str());
  EXPECT_EQ(gcfilename_old, oldPath.c_str());
  // rivuriv_setfp traces only its entry.
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4||[qlog_ext.cpp:N] rivuriv_sync_fp : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_setfp : enter",
                          "1|4||[qlog_ext.cpp:N] rivuriv_sync_fp : exit"));
}

TEST_F(QlogBridgeTest, SyncParamInitialisesAndResetsTheFunctionSide) {
  std::string path = dir.file("param_log");
  writeFile(path, "abc");
  // The handed-over file has the 3 bytes written above, which rivuriv_set_param reads back as the
  // size.
  rivuriv_setfp(fopen(path.c_str(), "a"), path.c_str(), nullptr);
  // Draining drops the rivuriv_setfp trace so only the call under test is checked.
  logs.drain();

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  rivuriv_sync_param(mutex, attr);
  pthread_mutexattr_destroy(&attr);

  // The mask is -1 rather than the level's mask because the reset runs after the initialisation.
  EXPECT_EQ(g_log_to_file_logging_mask, -1);
  EXPECT_EQ(g_log_size, 3u);
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4||[qlog_ext.cpp:N] rivuriv_sync_param : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_log_init : enter",
                          "1|4|ROZE-LC|" + path + " for Qlog logging created successfully\n",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_log_init : exit",
                          "1|4||[c]rivuriv_log_init() Success.\n",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : exit",
                          "1|4||[qlog_ext.cpp:N] rivuriv_sync_param : exit"));
}

TEST_F(QlogBridgeTest, SizeBridgesForwardWithoutTracing) {
  uint64_t count = 4242;
  // With a null stream the count is only stored, never compared with the rotation limit.
  rivuriv_sync_check_log_size(nullptr, &count);
  EXPECT_EQ(g_log_size, 4242u);
  EXPECT_EQ(rivuriv_sync_getlogsize(17), 4242u) << "the argument is ignored";
  EXPECT_TRUE(logs.drain().empty());
}

}  // namespace
