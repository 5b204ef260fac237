// The Qlog class where it does not need the device's log directory: failed
// initialisations, prefix, parameter reset, thread names, formatting.
#include "qlog/qlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qlog/qlogc.h"
#include "testing/log_lines.h"
#include "testing/log_socket_reader.h"
#include "testing/property_dir.h"
#include "testing/qlog_state.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr char kLevel[] = "persist.vendor.radio.ril_log_enabled";
// Every class initialisation traces this line first, so each expected list starts with it.
constexpr char kClassInitEnter[] = "1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_log_init : enter";

// resetQlogState runs before and after each test because every test shares the one Qlog instance.
class QlogClassTest : public ::testing::Test {
 protected:
  void SetUp() override { resetQlogState(); }
  void TearDown() override { resetQlogState(); }

  Qlog* log = Qlog::getInstance();
  LogSocketReader logs;
  PropertyDir props;
};

TEST_F(QlogClassTest, InstanceIsOneZeroInitialisedObject) {
  EXPECT_EQ(Qlog::getInstance(), log);
  Qlog* fromThread = nullptr;
  // A thread started later must see the same instance.
  std::thread([&] { fromThread = Qlog::getInstance(); }).join();
  EXPECT_EQ(fromThread, log);
  EXPECT_EQ(log->fp, nullptr);
  EXPECT_EQ(log->logging_mask, 0);
}

TEST_F(QlogClassTest, PrintBeforeInitialisationWritesNothing) {
  log->rivuriv_log_print(const_cast<char*>("nobody hears this"));
  EXPECT_EQ(log->write_size, 0);
  EXPECT_EQ(log->tm_info, nullptr) << "not even the time is taken";
  EXPECT_THAT(logs.drain(), IsEmpty());
}

struct FailedInitCase {
  const char* level;  // null: unset
  const char* name;
  std::vector<std::string> messagesAfterEntry;
  // True only where the level and name pass their checks and the class gets as far as building
  // both paths.
  bool pathsBuilt;
};

TEST_F(QlogClassTest, FailedInitialisationLeavesTheClassSilent) {
  const std::string missing = "/data/vendor/radio/missing-dir/x";
  // Level "0" and "no digits" (which converts to 0) fail silently, and an overflowing level fails
  // with an error. An unset level counts as 2, so the name checks are reached. A name inside a
  // missing directory fails at the open, after both paths are built.
  const FailedInitCase cases[] = {
      {"0", "radio_log", {}, false},
      {"no digits", "radio_log", {}, false},
      {"99999999999999999999999999",
       "radio_log",
       {"1|6|ROZE-LCPP|Fail to convert ril_log_enabled setting 99999999999999999999999999"},
       false},
      {nullptr, nullptr, {"1|6|ROZE-LCPP|Qlog filename is null"}, false},
      {nullptr, "", {"1|6|ROZE-LCPP|Qlog filename is empty"}, false},
      {nullptr,
       "missing-dir/x",
       {"1|4|ROZE-LCPP|Qlog filename is " + missing + ", old file is " + missing + "_old \n",
        "1|6|ROZE-LCPP|Fail to create " + missing + " for ZIVIR logging\n"},
       true},
  };
  for (const FailedInitCase& c : cases) {
    SCOPED_TRACE(std::string(c.level ? c.level : "(unset)") + " / " + (c.name ? c.name : "(null)"));
    // This reset is per case because SetUp ran once for the whole loop.
    resetQlogState();
    if (c.level != nullptr) {
      props.set(kLevel, c.level);
    } else {
      props.unset(kLevel);
    }
    // Drops anything logged earlier so only the initialisation's messages are compared.
    logs.drain();

    EXPECT_FALSE(log->rivuriv_log_init(const_cast<char*>(c.name)));
    log->rivuriv_log_print(const_cast<char*>("must not be written"));

    std::vector<std::string> expected = {kClassInitEnter};
    expected.insert(expected.end(), c.messagesAfterEntry.begin(), c.messagesAfterEntry.end());
    EXPECT_THAT(summarize(logs.drain()), ElementsAreArray(expected));
    EXPECT_EQ(log->fp, nullptr);
    EXPECT_EQ(log->logging_mask, 0);
    EXPECT_EQ(log->write_size, 0);
    // The class hands its stream and paths to the function side only after its open succeeds, so
    // none of these failures reach it.
    EXPECT_EQ(Qrild_fp, nullptr) << "function side untouched";
    EXPECT_EQ(gcfilename, nullptr);
    if (c.pathsBuilt) {
      EXPECT_STREQ(gfilename, missing.c_str());
      EXPECT_STREQ(gfilename_old, (missing + "_old").c_str());
    } else {
      EXPECT_EQ(gfilename, nullptr);
    }
  }
}

TEST_F(QlogClassTest, SetPrefixTracesThroughBothFaces) {
  char prefix[] = "[ril]";
  log->rivuriv_setPrefix(prefix);
  // Both getters return the caller's own array, not a copy.
  EXPECT_EQ(log->rivuriv_getPrefix(), prefix);
  EXPECT_EQ(rivuriv_getPrefix(), prefix);
  // The function-side rivuriv_setPrefix traces only its entry.
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_setPrefix : enter",
                          "1|4||[qlog_ext.cpp:N] rivuriv_sync_prefix : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_setPrefix : enter",
                          "1|4||[qlog_ext.cpp:N] rivuriv_sync_prefix : exit",
                          "1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_setPrefix : exit"));
}

TEST_F(QlogClassTest, SetParamAloneResetsAndReportsTheMissingStream) {
  log->log_size = 99;
  log->write_size = 5;
  // With no stream handed over, the function-side initialisation fails and reports "(null)". The
  // sizes, mask and mutex are still reset.
  log->rivuriv_set_param();

  EXPECT_EQ(log->log_size, 0u);
  EXPECT_EQ(log->write_size, 0);
  EXPECT_EQ(log->logging_mask, -1);
  EXPECT_EQ(g_log_to_file_logging_mask, -1);
  // trylock succeeding shows the shared mutex is initialised and unlocked after the reset.
  EXPECT_EQ(pthread_mutex_trylock(&qlog_lock_mutex), 0);
  pthread_mutex_unlock(&qlog_lock_mutex);
  EXPECT_THAT(summarize(logs.drain()),
              ElementsAre("1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_set_param : enter",
                          "1|4||[qlog_ext.cpp:N] rivuriv_sync_param : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_log_init : enter",
                          "1|6|ROZE-LC|Fail to create (null) for ZIVIR logging\n",
                          "1|6||[c]rivuriv_log_init() Fail.\n",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : enter",
                          "1|4|ROZE-LC|[qlogc.cpp:N] rivuriv_set_param : exit",
                          "1|4||[qlog_ext.cpp:N] rivuriv_sync_param : exit",
                          "1|4|ROZE-LCPP|[qlog.cpp:N] rivuriv_set_param : exit"));
  // The reset does not give the class a stream, so printing still writes nothing.
  log->rivuriv_log_print(const_cast<char*>("still no stream"));
  EXPECT_EQ(log->write_size, 0);
}

TEST_F(QlogClassTest, EachThreadGetsItsOwnNameBuffer) {
  struct Seen {
    char* buffer;
    std::string name;
    long tid;
  };
  // Both threads stay alive until both have looked, so neither can inherit
  // the other's thread storage or id.
  pthread_barrier_t bothLooked;
  pthread_barrier_init(&bothLooked, nullptr, 2);
  auto look = [&](const char* name, Seen* seen) {
    pthread_setname_np(pthread_self(), name);
    seen->buffer = log->rivuriv_get_thread_name();
    seen->name = seen->buffer;
    seen->tid = log->rivuriv_get_my_gettid();
    // The class reports the kernel thread id, which differs between the two live threads.
    EXPECT_EQ(seen->tid, syscall(SYS_gettid));
    pthread_barrier_wait(&bothLooked);
    // This is checked after the barrier, when the other thread has already fetched and read its
    // own name.
    EXPECT_EQ(std::string(seen->buffer), name) << "the other thread did not overwrite it";
  };
  Seen first{}, second{};
  std::thread a(look, "radio-a", &first);
  std::thread b(look, "radio-b", &second);
  a.join();
  b.join();
  pthread_barrier_destroy(&bothLooked);
  EXPECT_EQ(first.name, "radio-a");
  EXPECT_EQ(second.name, "radio-b");
  // Distinct buffer addresses show each thread has its own storage.
  EXPECT_NE(first.buffer, second.buffer);
  EXPECT_NE(first.tid, second.tid);
}

TEST_F(QlogClassTest, FormatMsgTruncatesLikeSnprintf) {
  char buffer[8] = "unused";
  // Size 5 leaves room for 4 characters and the terminator, so "12-abc" is cut to "12-a".
  log->rivuriv_format_msg(buffer, 5, const_cast<char*>("%d-%s"), 12, "abc");
  EXPECT_STREQ(buffer, "12-a");
  // A size of 0 leaves the buffer untouched.
  log->rivuriv_format_msg(buffer, 0, const_cast<char*>("%s"), "x");
  EXPECT_STREQ(buffer, "12-a");
  // A null buffer must be ignored without a crash.
  log->rivuriv_format_msg(nullptr, 8, const_cast<char*>("%s"), "x");
}

}  // namespace
