// The file utilities on the paths where pushes and deletes act, below
// /data/services: runs inside the simulated device (sim/morvik-sim run --),
// where those paths are the device root's.
#include "shared/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/testing/log_capture.h"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

constexpr char kTag[] = "MorvikFileUtil";
const std::string kServices = "/data/services";
// Outside every service's directory; the links below point here.
const std::string kOutside = "/data/outside";

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void makeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every file below `dir` with its content, "name=content", and every
// directory as "name/".
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    tree.push_back(entry.is_directory() ? name + "/" : name + "=" + contentOf(entry.path()));
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

class FileUtilDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat status;
    ASSERT_TRUE(lstat("/sys/kernel/kvo_freq_cool/cpu_freq", &status) == 0 &&
                S_ISREG(status.st_mode))
        << "run this test inside the simulated device";
    // Every test starts from an empty /data/services and /data/outside.
    for (const std::string& dir : {kServices, kOutside}) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      ASSERT_TRUE(fs::create_directories(dir)) << dir;
    }
    makeFile(kOutside + "/keep", "keep");
  }

  static void link(const std::string& target, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }
};

// --------------------------------------------------------------- pushing

struct WriteFailureCase {
  const char* path;
  int result;
  std::vector<std::string> lines;
};

// A regular file where a directory should be: the failure and its lines are
// those of creating the directories, then the file, from the path's start.
TEST_F(FileUtilDeviceTest, FileInTheWayFailsWithTheLinesOfTheFailingStep) {
  makeFile(kServices + "/7/lib", "not a directory");
  const WriteFailureCase cases[] = {
      {"/data/services/7/lib/b.so",
       ENOTDIR,
       {"E writeBufferToFile: Cannot create regular file /data/services/7/lib/b.so: -20"}},
      {"/data/services/7/lib/a/b.so",
       ENOTDIR,
       {"E writeBufferToFile: Failed to create file directory /data/services/7/lib/a: -20"}},
      {"/data/services/7/lib/a/b/c.so",
       ENOTDIR,
       {"E mkdirRecursively: Failed to create file directory /data/services/7/lib/a: -20",
        "E writeBufferToFile: Failed to create file directory /data/services/7/lib/a/b: -20"}},
      // A path ending in "." names a directory, never a file to create.
      {"/data/services/7/sub/.",
       EISDIR,
       {"E writeBufferToFile: Cannot create regular file /data/services/7/sub/.: -21"}},
  };
  for (const WriteFailureCase& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture capture;
    errno = 0;
    EXPECT_EQ(MorvikFileUtil::writeBufferToFile("x", 1, c.path, 0644), c.result);
    EXPECT_EQ(errno, c.result);
    EXPECT_EQ(capture.lines(kTag), c.lines);
  }
  EXPECT_EQ(treeOf(kServices + "/7"), (std::vector<std::string>{"lib=not a directory", "sub/"}));
}

// A device image may link a service's directory, or one below it, to a
// place elsewhere: a push writes through the link.
TEST_F(FileUtilDeviceTest, PushWritesThroughLinkedDirectoriesAndFiles) {
  link(kOutside, kServices + "/4/lib");
  link(kOutside, kServices + "/5");
  link(kOutside + "/keep", kServices + "/4/keeplink");
  makeFile(kServices + "/4/real/file", "inside");
  link("../../../outside", kServices + "/4/real/deeper");

  for (const char* path : {"/data/services/4/lib/a.so", "/data/services/5/b.so",
                           "/data/services/4/real/deeper/new/c.so", "/data/services/4/keeplink"}) {
    SCOPED_TRACE(path);
    testing::LogCapture capture;
    EXPECT_EQ(MorvikFileUtil::writeBufferToFile("x", 1, path, 0644), 0);
    EXPECT_THAT(capture.lines(kTag), IsEmpty());
  }
  EXPECT_EQ(treeOf(kOutside),
            (std::vector<std::string>{"a.so=x", "b.so=x", "keep=x", "new/", "new/c.so=x"}));
  // The links themselves are left as they were.
  EXPECT_TRUE(fs::is_symlink(kServices + "/4/lib"));
  EXPECT_TRUE(fs::is_symlink(kServices + "/4/keeplink"));
}

// --------------------------------------------------------------- removing

struct RemovalCase {
  const char* path;
  int result;
  std::vector<std::string> lines;
};

// A link that a service program planted in its directory never carries a
// removal out of it: neither as a directory on the way, nor as the target
// named with a trailing separator, nor as the service's directory itself.
// Such a link is no directory to go through (ENOTDIR).
TEST_F(FileUtilDeviceTest, RemovalNeverFollowsALinkBelowTheServicesDirectory) {
  link(kOutside, kServices + "/4/lib");
  link(kOutside, kServices + "/5");
  makeFile(kServices + "/4/real/file", "inside");
  link("../../../outside", kServices + "/4/real/deeper");
  const RemovalCase cases[] = {
      {"/data/services/4/lib/keep",
       ENOTDIR,
       {"E removePathRecursively: Failed to open directory /data/services/4/lib/keep: -20"}},
      {"/data/services/4/lib/",
       ENOTDIR,
       {"E removePathRecursively: Failed to open directory /data/services/4/lib/: -20"}},
      {"/data/services/4/lib/.",
       ENOTDIR,
       {"E removePathRecursively: Failed to open directory /data/services/4/lib/.: -20"}},
      {"/data/services/5/keep",
       ENOTDIR,
       {"E removePathRecursively: Failed to open directory /data/services/5/keep: -20"}},
      {"/data/services/5/", ENOTDIR,
       {"E removePathRecursively: Failed to open directory /data/services/5/: -20"}},
      {"/data/services/4/real/deeper/keep",
       ENOTDIR,
       {"E removePathRecursively: Failed to open directory /data/services/4/real/deeper/keep: "
        "-20"}},
      // Named as they are, links are removed themselves, and so are links
      // inside a removed tree.
      {"/data/services/4/lib", 0, {}},
      {"/data/services/5", 0, {}},
      {"/data/services/4/real", 0, {}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture capture;
    errno = 0;
    EXPECT_EQ(MorvikFileUtil::removePathRecursively(c.path), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.result);
    }
    EXPECT_EQ(capture.lines(kTag), c.lines);
  }
  EXPECT_EQ(treeOf(kOutside), std::vector<std::string>{"keep=keep"});
  EXPECT_TRUE(fs::is_empty(kServices + "/4"));
  EXPECT_EQ(treeOf(kServices), std::vector<std::string>{"4/"});
}

// "sub/." names sub itself: its entries are removed, then removing the
// directory through a path ending in "." fails with EINVAL, unlogged (the
// caller reports it), and the emptied directory stays.
TEST_F(FileUtilDeviceTest, RemovingAPathEndingInDotEmptiesTheDirectoryAndFails) {
  for (const char* path : {"/data/services/2/.", "/data/services/2/sub/.",
                           "/data/services/2/sub/./", "/data/services/2/./sub/."}) {
    SCOPED_TRACE(path);
    makeFile(kServices + "/2/sub/a", "a");
    makeFile(kServices + "/2/sub/deep/b", "b");
    makeFile(kServices + "/2/top", "top");
    const bool wholeService = std::string(path) == "/data/services/2/.";
    testing::LogCapture capture;
    errno = 0;
    EXPECT_EQ(MorvikFileUtil::removePathRecursively(path), EINVAL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_THAT(capture.lines(kTag), IsEmpty());
    const std::vector<std::string> left =
        wholeService ? std::vector<std::string>{"2/"}
                     : std::vector<std::string>{"2/", "2/sub/", "2/top=top"};
    EXPECT_EQ(treeOf(kServices), left);
  }
}

}  // namespace
}  // namespace morvik
