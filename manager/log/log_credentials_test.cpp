/*
 * Tests the credential and id lookups against hand-written status files in a temporary directory
 * that takes the place of /proc. It then checks them against the live process, one of its threads
 * and a reaped child. Each table case rewrites the same status file, so cases run one after
 * another and cannot see each other's files.
 */
#include "log/log_credentials.h"

#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int kPid = 4242;

// Status files written under a directory that stands in for /proc.
class LogCredentialsTest : public ::testing::Test {
 protected:
  // Rewrites "<dir>/<pid>/status"; mkdir failing because the directory already exists is harmless,
  // so cases can reuse a pid.
  void writeStatus(int pid, const std::string& text) {
    const std::string dir = mProc.path() + "/" + std::to_string(pid);
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/status") << text;
  }
  // Valid only while mProc lives, which is the whole test.
  const char* proc() const { return mProc.path().c_str(); }

  nimbari::testing::ScopedTempDir mProc;
};

// Lines in /proc order, with Tgid before Uid and Gid, and Groups last ending in a newline.
std::string status(const std::string& uids, const std::string& gids, const std::string& groups) {
  return "Name:\twriter\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\n"
         "Uid:\t" + uids + "\nGid:\t" + gids + "\nFDSize:\t64\nGroups:\t" + groups + "\n";
}

TEST_F(LogCredentialsTest, UnprivilegedSenderNeedsLogGroupAndFourEqualIds) {
  const std::string same = "10001\t10001\t10001\t10001";
  const struct {
    const char* name;
    std::string status;
    bool allowed;
  } cases[] = {
      {"log group, all ids equal", status(same, same, "3003 1007 "), true},
      {"log group only member", status(same, same, "1007 "), true},
      {"no log group", status(same, same, "3003 3004 "), false},
      {"no groups at all", status(same, same, ""), false},
      {"saved user id differs", status("10001\t10001\t10002\t10001", same, "1007 "), false},
      {"file-system group id differs", status(same, "10001\t10001\t10001\t0", "1007 "), false},
      {"user id line cut short", status("10001\t10001\t10001", same, "1007 "), false},
      {"other user's file", status("10002\t10002\t10002\t10002", same, "1007 "), false},
      {"scan stops at a number out of range",
       status(same, same, "99999999999999999999999 1007 "), false},
      {"groups line longer than any fixed buffer",
       status(same, same, std::string(6000, ' ') + "1007 "), true},
  };
  // The out-of-range case fails because strtol reports the overflow and the scan stops before 1007
  // is reached. The 6000-space case passes because getline grows its buffer to fit the whole line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeStatus(kPid, c.status);
    EXPECT_EQ(clientHasLogCredentials(proc(), 10001, 10001, kPid), c.allowed);
  }
}

// With no status file at all, a privileged user or group still passes, and the unprivileged pair
// is refused.
TEST_F(LogCredentialsTest, PrivilegedIdsNeedNoStatusFile) {
  for (unsigned int id : {0u, 1000u, 1007u}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(clientHasLogCredentials(proc(), id, 10001, kPid));
    EXPECT_TRUE(clientHasLogCredentials(proc(), 10001, id, kPid));
  }
  EXPECT_FALSE(clientHasLogCredentials(proc(), 10001, 10001, kPid));
}

TEST_F(LogCredentialsTest, StatusLinesGiveRealUserIdAndThreadGroup) {
  writeStatus(kPid, status("10001\t10002\t10003\t10004", "0\t0\t0\t0", ""));
  // "12x" has no white space after the number, so neither line matches and both lookups fall back.
  writeStatus(7, "Name:\tx\nTgid:\t12x\nUid:\t12x\n");  // no white space after the number
  writeStatus(8, "Name:\tx\n");
  EXPECT_EQ(nimbari::pidToUid(proc(), kPid), 10001u);
  EXPECT_EQ(nimbari::tidToPid(proc(), kPid), 4242);
  for (int pid : {7, 8, 9 /* no file */}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(nimbari::pidToUid(proc(), pid), 1036u);
    EXPECT_EQ(nimbari::tidToPid(proc(), pid), pid);
  }
}

TEST(LogCredentialsRealProcessTest, AnswersComeFromTheLiveProcess) {
  EXPECT_EQ(nimbari::pidToUid(getpid()), getuid());
  pid_t liveTid = 0;
  pid_t found = 0;
  // A second thread has its own tid, and its status file names the test process as its thread
  // group.
  std::thread([&] {
    liveTid = static_cast<pid_t>(syscall(SYS_gettid));
    found = nimbari::tidToPid(liveTid);
  }).join();
  EXPECT_NE(liveTid, getpid());
  EXPECT_EQ(found, getpid());

  // A process that has gone: no status file.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(nimbari::pidToUid(child), 1036u);
  EXPECT_EQ(nimbari::tidToPid(child), child);
  EXPECT_FALSE(clientHasLogCredentials(10001, 10001, child));
}

}  // namespace
