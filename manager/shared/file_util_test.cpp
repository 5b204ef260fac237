/*
 * Tests the file utilities in a fresh temporary directory per test: the path policy, presence
 * checks, recursive directory creation, buffer writes and recursive removal. Each test checks the
 * return value, errno, what ends up on disk, and the log lines captured under the utilities' tag.
 * SetUp fixes the creation mask at 022 so that the expected modes do not depend on the caller's
 * environment, and TearDown restores the old mask and deletes the tree. Some tests rely on kernel
 * behaviour: a file size limit in a forked child, /proc/self/oom_score_adj, /dev/null and FIFOs.
 */
#include "shared/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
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

// A fresh directory per test with a known creation mask; removed afterwards.
class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern's own buffer is
    // passed through data() and then kept as the root.
    std::string pattern = (fs::temp_directory_path() / "file_util_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mRoot = pattern;
    // With a mask of 022, makeFile's 0604 and 0640 survive unchanged, and the directory and file
    // modes the tests expect are predictable; the old mask is saved for TearDown.
    mOldMask = umask(022);
  }
  void TearDown() override {
    // This also undoes the per-case umask calls in the file-mode test, so a changed mask does not
    // outlive the test.
    umask(mOldMask);
    std::error_code ignored;
    fs::remove_all(mRoot, ignored);
  }

  std::string path(const std::string& relative) const { return mRoot + "/" + relative; }

  // lstat reports a link itself, not its target, and the 07777 mask keeps the permission bits plus
  // setuid, setgid and sticky, dropping the file type bits.
  static mode_t modeOf(const std::string& p) {
    struct stat status;
    EXPECT_EQ(lstat(p.c_str(), &status), 0) << p;
    return status.st_mode & 07777;
  }
  static std::string contentOf(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The mode passed to open is still reduced by the current mask, 022 during the tests, so 0604
  // stays 0604 but 0666 would become 0644.
  static void makeFile(const std::string& p, const std::string& content, mode_t mode = 0600) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  // lstat makes a dangling link count as existing, so the removal tests can tell that a link
  // itself was deleted.
  static bool exists(const std::string& p) {
    struct stat status;
    return lstat(p.c_str(), &status) == 0;
  }

  std::string mRoot;
  mode_t mOldMask = 0;
};

// ---------------------------------------------------------------- path policy

struct PolicyCase {
  const char* path;
  bool allowed;
};

// The refused inputs show that '..' is matched anywhere in the path, not only as a whole
// component: "a..b" and "..." are refused as well. Single dots, repeated separators, the empty
// string and relative paths are allowed. Each refusal must log exactly one line, and an accepted
// path must log nothing.
TEST_F(FileUtilTest, PathPolicyRefusesDotDotStarAndDollarInAnyComponent) {
  const PolicyCase cases[] = {
      {"/data/services/2/bin/app", true},
      {"/data/services/2/./x", true},
      {"//data///services//2/x", true},
      {"", true},
      {"/", true},
      {"///", true},
      {"relative/.hidden/a.b.c", true},
      {"/data/services/2/lib/", true},
      {"/data/services/2/../x", false},
      {"/data/services/2/a..b", false},
      {"/data/services/2/.../x", false},
      {"/data/services/2/lib/*.so", false},
      {"/data/services/2/$HOME/x", false},
      {"..", false},
      {"/data/services/2/..", false},
      {"/data/services/2/../", false},
      {"/data/services/2/name$", false},
      {"/data/services/2/a*b/c", false},
  };
  for (const PolicyCase& c : cases) {
    testing::LogCapture capture;
    EXPECT_EQ(MorvikFileUtil::isPathAllowed(c.path), c.allowed) << c.path;
    if (c.allowed) {
      EXPECT_THAT(capture.lines(kTag), IsEmpty()) << c.path;
    } else {
      EXPECT_THAT(capture.lines(kTag),
                  ElementsAre("E isPathAllowed: '..', '*' and '$' are not allowed in the path!"))
          << c.path;
    }
  }
}

// Presence follows links: "link" counts because its target exists, while "dangling" does not. A
// FIFO counts like a regular file.
TEST_F(FileUtilTest, PathPresenceFollowsLinksAndAcceptsAnyType) {
  makeFile(path("file"), "x");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  EXPECT_TRUE(MorvikFileUtil::isPathPresent(mRoot));
  EXPECT_TRUE(MorvikFileUtil::isPathPresent(path("file")));
  EXPECT_TRUE(MorvikFileUtil::isPathPresent(path("fifo")));
  EXPECT_TRUE(MorvikFileUtil::isPathPresent(path("link")));
  EXPECT_FALSE(MorvikFileUtil::isPathPresent(path("dangling")));
  EXPECT_FALSE(MorvikFileUtil::isPathPresent(path("missing")));
}

// --------------------------------------------------------- directory creation

TEST_F(FileUtilTest, MissingDirectoriesAreCreatedOwnerOnlyThenTheFile) {
  ASSERT_EQ(mkdir(path("services").c_str(), 0755), 0);
  testing::LogCapture capture;
  const std::string file = path("services/7/lib/a/b.so");
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile("elf", 3, file, 0644), 0);

  // A directory that already existed keeps its 0755; only the directories that were missing get
  // 0700.
  EXPECT_EQ(modeOf(path("services")), 0755u);  // existing: untouched
  for (const char* dir : {"services/7", "services/7/lib", "services/7/lib/a"}) {
    EXPECT_TRUE(fs::is_directory(path(dir))) << dir;
    EXPECT_EQ(modeOf(path(dir)), 0700u) << dir;
  }
  // Nothing but the chain itself was created.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(path("services")),
                          fs::recursive_directory_iterator()),
            4);
  EXPECT_EQ(contentOf(file), "elf");
  EXPECT_THAT(capture.lines(kTag), IsEmpty());
}

struct FileModeCase {
  uint32_t requested;
  mode_t mask;
  mode_t expected;
};

// The owner's rwx bits are added to the requested mode before the mask applies. For example, 0644
// under mask 0 gives 0744, and 0777 under 022 gives 0755. Under mask 077 only the added owner bits
// remain, 0700; with 02 and mask 0 the result is 0702.
TEST_F(FileUtilTest, NewFileGetsRequestedModeWithOwnerBitsUnderTheMask) {
  const FileModeCase cases[] = {
      {0644, 0, 0744}, {0, 0, 0700}, {0644, 022, 0744}, {0777, 022, 0755},
      {0777, 077, 0700}, {02, 0, 0702}, {01, 0, 0701},
  };
  int n = 0;
  for (const FileModeCase& c : cases) {
    umask(c.mask);
    // Each case uses a new file name (f0, f1, ...), because an existing file keeps its old mode
    // when it is overwritten.
    const std::string file = path("f" + std::to_string(n++));
    EXPECT_EQ(MorvikFileUtil::writeBufferToFile("x", 1, file.c_str(), c.requested), 0);
    EXPECT_EQ(modeOf(file), c.expected) << std::oct << c.requested << " mask " << c.mask;
  }
}

TEST_F(FileUtilTest, CreatingAnExistingPathTouchesNothing) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0751), 0);
  makeFile(path("f"), "keep", 0640);
  // A trailing separator on an existing directory, or a regular file at the path, still returns 0.
  // The checks below show that neither the mode nor the content was changed.
  for (const std::string& p : {path("d"), path("d/"), path("f")}) {
    EXPECT_EQ(MorvikFileUtil::mkdirRecursively(p.c_str()), 0) << p;
  }
  EXPECT_EQ(modeOf(path("d")), 0751u);
  EXPECT_EQ(contentOf(path("f")), "keep");
}

TEST_F(FileUtilTest, OneTrailingSeparatorNamesTheSameDirectory) {
  EXPECT_EQ(MorvikFileUtil::mkdirRecursively(path("a/b/").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(path("a/b")));
  EXPECT_EQ(modeOf(path("a/b")), 0700u);
}

// When only the last component fails to be created (f/x), nothing is logged and the error is left
// to the caller. For f/x/y/z the failure happens while creating the inner component f/x, which
// logs that path with the negated errno. The return value and errno both carry ENOTDIR.
TEST_F(FileUtilTest, FileInThePathFailsAsNotADirectoryLoggedOnlyForInnerComponents) {
  makeFile(path("f"), "");
  {
    testing::LogCapture capture;
    errno = 0;
    EXPECT_EQ(MorvikFileUtil::mkdirRecursively(path("f/x").c_str()), ENOTDIR);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_THAT(capture.lines(kTag), IsEmpty());
  }
  {
    testing::LogCapture capture;
    errno = 0;
    EXPECT_EQ(MorvikFileUtil::mkdirRecursively(path("f/x/y/z").c_str()), ENOTDIR);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_THAT(capture.lines(kTag),
                ElementsAre("E mkdirRecursively: Failed to create file directory " +
                            path("f/x") + ": -20"));
  }
}

TEST_F(FileUtilTest, PathTooLongForTheWorkingBufferIsRefusedWithoutCreatingAPrefix) {
  std::string longPath = mRoot;
  while (longPath.size() < 4200) longPath += "/" + std::string(100, 'd');
  EXPECT_EQ(MorvikFileUtil::mkdirRecursively(longPath.c_str()), ENAMETOOLONG);
  EXPECT_TRUE(fs::is_empty(mRoot));
}

// ------------------------------------------------------------------- writing

TEST_F(FileUtilTest, EmptyBufferCreatesOrTruncatesToAnEmptyFile) {
  makeFile(path("old"), "old content");
  // A null buffer with size 0 is accepted: the existing file is truncated to empty, and the
  // missing one is created empty.
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile(nullptr, 0, path("old"), 0600), 0);
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile(nullptr, 0, path("new"), 0600), 0);
  EXPECT_EQ(fs::file_size(path("old")), 0u);
  EXPECT_EQ(fs::file_size(path("new")), 0u);
}

TEST_F(FileUtilTest, NegativeSizeCreatesNothingAndFails) {
  testing::LogCapture capture;
  // A size of -1 is refused before any directory is made: "dir" must not appear under the root.
  // The function returns -1, not an errno value.
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile("abc", -1, path("dir/file"), 0600), -1);
  EXPECT_TRUE(fs::is_empty(mRoot));
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E writeBufferToFile: File content should not be empty."));
}

TEST_F(FileUtilTest, OverwriteTruncatesAndKeepsTheOldPermissions) {
  makeFile(path("conf"), "a much longer old content", 0604);
  // The requested 0777 has no effect on a file that already exists. Its content is replaced (the
  // longer old content does not show through) and its mode stays 0604.
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile("new", 3, path("conf"), 0777), 0);
  EXPECT_EQ(contentOf(path("conf")), "new");
  EXPECT_EQ(modeOf(path("conf")), 0604u);
}

TEST_F(FileUtilTest, WritingToADirectoryPathFailsAtCreationWithItsErrorNumber) {
  ASSERT_EQ(mkdir(path("2").c_str(), 0700), 0);
  testing::LogCapture capture;
  errno = 0;
  // The trailing separator makes the file creation itself fail with EISDIR. The log line shows the
  // path as given and -21, the negated errno.
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile("x", 1, path("2/"), 0600), EISDIR);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E writeBufferToFile: Cannot create regular file " + path("2/") +
                          ": -21"));
}

TEST_F(FileUtilTest, UncreatableDirectoryIsLoggedWithItsPathAndReturned) {
  makeFile(path("f"), "");
  testing::LogCapture capture;
  // The directory that cannot be created, f/sub, is logged by writeBufferToFile itself, not by
  // mkdirRecursively, because it is the only missing component.
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile("x", 1, path("f/sub/file"), 0600), ENOTDIR);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E writeBufferToFile: Failed to create file directory " +
                          path("f/sub") + ": -20"));
}

// A file size limit makes the first write short and the next one fail, as a
// full disk would: the bytes that fit stay, the failure of the continued write
// is reported.
TEST_F(FileUtilTest, WriteCutShortByAFileSizeLimitReportsTheFailingWrite) {
  const std::string file = path("limited");
  // The limit applies to the captured log as well: it must hold the line.
  const std::string buffer(10000, 'z');
  testing::LogCapture capture;
  // The forked child sets the size limit, so the test process is unaffected. Ignoring SIGXFSZ
  // makes the write that crosses the limit fail with EFBIG instead of killing the child. The child
  // passes only if both the return value and errno are EFBIG.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int result = MorvikFileUtil::writeBufferToFile(buffer.data(), 10000, file, 0600);
    _exit(result == EFBIG && errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 4096 bytes is the limit set in the child: the first write is cut there, and those bytes remain
  // in the file.
  EXPECT_EQ(contentOf(file), std::string(4096, 'z'));
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E writeBufferToFile: Cannot write regular file " + file + ": -27"));
}

// A kernel control file takes every write as a value of its own, so a file
// that does not store data gets one write call: what it does not take is not
// sent after it, and the shortfall fails the write. The process's own OOM
// score file is such a file that anyone may write: it reads at most 12 bytes
// of a write, and refuses a write of zero bytes as a value. (Rewriting its
// current value changes nothing.)
TEST_F(FileUtilTest, KernelFileThatTakesFewerBytesGetsNoSecondWrite) {
  const std::string file = "/proc/self/oom_score_adj";
  const std::string current = contentOf(file);
  ASSERT_FALSE(current.empty());
  // The current value is copied without its newline into a zero-filled buffer. All 32 bytes are
  // sent, including the trailing zeros, and the kernel takes 12 of them.
  char value[32] = {};
  current.copy(value, current.find('\n'));
  testing::LogCapture capture;
  errno = 0;
  // The shortfall is reported as EIO with the counts 12 and 32. The file already exists, so the
  // mode argument 2 is not applied.
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile(value, sizeof(value), file, 2), EIO);
  EXPECT_EQ(errno, EIO);
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E writeBufferToFile: The number of bytes written (12) is less than "
                          "required bytes (32): 0"));
  // Rewriting the current value leaves it unchanged, so the test does not alter the process's OOM
  // score.
  EXPECT_EQ(contentOf(file), current);
}

// A device gets one write call too, also when the buffer is larger than one
// call moves (a little under 2 GiB). The source pages are never touched, so
// this costs no memory.
TEST_F(FileUtilTest, DeviceGetsOneWriteCallEvenForTheLargestBuffer) {
  const size_t size = 0x7fffffff;
  // The size is rounded down to a page multiple. With 4096-byte pages, 0x7fffffff becomes
  // 0x7ffff000, the most that one write call moves.
  const size_t oneCall = size & ~static_cast<size_t>(sysconf(_SC_PAGESIZE) - 1);
  // A read-only anonymous mapping with MAP_NORESERVE gives a buffer just under 2 GiB with no
  // backing memory. Writing to /dev/null never reads its pages.
  void* buffer =
      mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(buffer, MAP_FAILED);
  testing::LogCapture capture;
  EXPECT_EQ(MorvikFileUtil::writeBufferToFile(buffer, 0x7fffffff, "/dev/null", 0600), EIO);
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E writeBufferToFile: The number of bytes written (" +
                          std::to_string(oneCall) + ") is less than required bytes (" +
                          std::to_string(size) + "): 0"));
  munmap(buffer, size);
}

// ------------------------------------------------------------------- removal

TEST_F(FileUtilTest, RemovingARegularFileLeavesItsSiblings) {
  makeFile(path("a"), "1");
  makeFile(path("b"), "2");
  // The sibling "b" must survive, which shows that a regular file is removed on its own and not
  // through its parent.
  EXPECT_EQ(MorvikFileUtil::removePathRecursively(path("a").c_str()), 0);
  EXPECT_FALSE(exists(path("a")));
  EXPECT_TRUE(exists(path("b")));
}

TEST_F(FileUtilTest, RemovingATreeRemovesEverythingBeneathAndItself) {
  ASSERT_EQ(mkdir(path("t").c_str(), 0700), 0);
  ASSERT_EQ(MorvikFileUtil::mkdirRecursively(path("t/a/b/c").c_str()), 0);
  // The tree includes an empty directory with mode 0500, a file with mode 0, and a dangling link.
  // All of them must go without any log line.
  ASSERT_EQ(mkdir(path("t/empty").c_str(), 0500), 0);
  makeFile(path("t/top"), "1");
  makeFile(path("t/a/mid"), "2", 0);
  makeFile(path("t/a/b/c/leaf"), "3");
  ASSERT_EQ(symlink("/nonexistent", path("t/a/dangling").c_str()), 0);
  testing::LogCapture capture;
  EXPECT_EQ(MorvikFileUtil::removePathRecursively(path("t").c_str()), 0);
  EXPECT_FALSE(exists(path("t")));
  EXPECT_THAT(capture.lines(kTag), IsEmpty());
}

TEST_F(FileUtilTest, LinkToAnOutsideDirectoryIsRemovedWithoutTouchingTheTarget) {
  ASSERT_EQ(mkdir(path("outside").c_str(), 0700), 0);
  makeFile(path("outside/precious"), "keep");
  ASSERT_EQ(mkdir(path("tree").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("outside").c_str(), path("tree/link").c_str()), 0);
  makeFile(path("tree/file"), "x");

  // The link inside the tree is deleted as a link. The directory it points to, and the file in it,
  // must stay unchanged.
  EXPECT_EQ(MorvikFileUtil::removePathRecursively(path("tree").c_str()), 0);
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(contentOf(path("outside/precious")), "keep");

  // The link as the path itself is removed as well, its target kept.
  ASSERT_EQ(symlink(path("outside").c_str(), path("toplink").c_str()), 0);
  EXPECT_EQ(MorvikFileUtil::removePathRecursively(path("toplink").c_str()), 0);
  EXPECT_FALSE(exists(path("toplink")));
  EXPECT_EQ(contentOf(path("outside/precious")), "keep");
}

TEST_F(FileUtilTest, RemovingAMissingPathFailsToOpenIt) {
  testing::LogCapture capture;
  errno = 0;
  // A missing path is reported at the step that opens it as a directory, logging -2, the negated
  // ENOENT.
  EXPECT_EQ(MorvikFileUtil::removePathRecursively(path("missing").c_str()), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E removePathRecursively: Failed to open directory " +
                          path("missing") + ": -2"));
}

// A FIFO can be neither unlinked as a file nor opened as a directory, whoever
// runs the test, so the removal stops there. The entries the directory yielded
// before the failing child are gone, those after it and the failing chain stay.
TEST_F(FileUtilTest, RemovalFailingHalfWayKeepsWhatWasRemovedAndNamesTheFailingChild) {
  ASSERT_EQ(mkdir(path("t").c_str(), 0700), 0);
  for (int i = 0; i < 8; ++i) makeFile(path("t/f" + std::to_string(i)), "x");
  ASSERT_EQ(mkdir(path("t/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(path("t/sub/pipe").c_str(), 0600), 0);
  for (int i = 8; i < 16; ++i) makeFile(path("t/f" + std::to_string(i)), "x");

  // The order in which the directory yields its entries.
  std::vector<std::string> order;
  DIR* dir = opendir(path("t").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") order.push_back(name);
  }
  closedir(dir);

  testing::LogCapture capture;
  errno = 0;
  EXPECT_EQ(MorvikFileUtil::removePathRecursively(path("t").c_str()), ENOTDIR);
  EXPECT_EQ(errno, ENOTDIR);

  bool beforeFailure = true;
  for (const std::string& name : order) {
    if (name == "sub") {
      beforeFailure = false;
      continue;
    }
    // Entries yielded before "sub" must already be gone, and those yielded after it must still
    // exist. "sub" itself is skipped, because it stays as part of the failing chain.
    EXPECT_EQ(exists(path("t/" + name)), !beforeFailure) << name;
  }
  EXPECT_TRUE(exists(path("t/sub/pipe")));
  // The log runs from the inside out: the FIFO's failed open with -20, then its failed unlink,
  // then the failed deletion of "sub", which the FIFO still occupies.
  EXPECT_THAT(capture.lines(kTag),
              ElementsAre("E removePathRecursively: Failed to open directory " +
                              path("t/sub/pipe") + ": -20",
                          "E removePathRecursively: Failed to delete file: " + path("t/sub/pipe"),
                          "E removePathRecursively: Failed to delete file: " + path("t/sub")));
}

}  // namespace
}  // namespace morvik
