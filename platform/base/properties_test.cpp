/*
 * Tests properties against a fresh temporary directory, handed over through NIMBARI_PROPERTY_DIR
 * for each test. The tests cover defaults for unset and empty values, a value set in a forked
 * child and read by the parent, and exact stored bytes. They also cover refusal of keys that could
 * leave the directory, entries that are not readable files, and a missing directory.
 */
#include <nimbari-base/properties.h>

#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using nimbari::base::GetProperty;
using nimbari::base::SetProperty;

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDir.empty());
    setenv("NIMBARI_PROPERTY_DIR", mDir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NIMBARI_PROPERTY_DIR");
  }
  nimbari::testing::ScopedTempDir mTemp;
  // Declared after mTemp, so it is initialized from the created path; an empty path means mkdtemp
  // failed, and SetUp stops there.
  const std::string mDir = mTemp.path();
};

TEST_F(PropertiesTest, UnsetPropertyReadsAsTheDefault) {
  EXPECT_EQ(GetProperty("vendor.tcpdump.output.dir", "dflt"), "dflt");
  ASSERT_TRUE(SetProperty("empty", ""));
  EXPECT_EQ(GetProperty("empty", "dflt"), "dflt");
}

TEST_F(PropertiesTest, ValueSetInOneProcessIsSeenInAnother) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips atexit handlers and stdio flushing inherited from the parent, and the exit status
  // carries the result.
  if (child == 0) _exit(SetProperty("persist.log.security", "1") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GetProperty("persist.log.security", ""), "1");

  // The newline and trailing bytes show the value is stored and read back unchanged, with no
  // trimming.
  ASSERT_TRUE(SetProperty("persist.log.security", "0 with\nmore bytes"));
  EXPECT_EQ(GetProperty("persist.log.security", ""), "0 with\nmore bytes");
  std::ifstream file(mDir + "/persist.log.security");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "0 with\nmore bytes");
}

TEST_F(PropertiesTest, KeysThatCouldLeaveTheDirectoryAreRefused) {
  const std::string kKeys[] = {"", ".", "..", "/", "../escape", "a/b", std::string("a\0b", 3)};
  for (const std::string& key : kKeys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(SetProperty(key, "v"));
    EXPECT_EQ(GetProperty(key, "dflt"), "dflt");
  }
  // Checks that no refused key created a file next to the test directory.
  EXPECT_EQ(access((mDir + "/../escape").c_str(), F_OK), -1);
}

TEST_F(PropertiesTest, DirectoryOrUnreadableFileCountsAsUnset) {
  ASSERT_EQ(mkdir((mDir + "/dir.key").c_str(), 0755), 0);
  EXPECT_EQ(GetProperty("dir.key", "dflt"), "dflt");
  ASSERT_TRUE(SetProperty("locked", "secret"));
  ASSERT_EQ(chmod((mDir + "/locked").c_str(), 0), 0);
  // Root ignores file permissions, so the unreadable case can be checked only as another user.
  if (geteuid() != 0) {
    EXPECT_EQ(GetProperty("locked", "dflt"), "dflt");
  }
}

TEST_F(PropertiesTest, SetFailsWhenTheDirectoryIsMissing) {
  // mkostemp cannot create the temporary file in a directory that does not exist, so nothing is
  // written.
  setenv("NIMBARI_PROPERTY_DIR", (mDir + "/missing").c_str(), 1);
  EXPECT_FALSE(SetProperty("key", "v"));
  EXPECT_EQ(GetProperty("key", "dflt"), "dflt");
}

}  // namespace
