/*
 * Checks makeMemfd and makeMemfdFromFile. For sizes 0, 1 and 3 MiB, both must return a memfd that
 * holds exactly the source bytes and is sealed against change. The file variant must also refuse a
 * missing path and a directory, and leave the output empty.
 */
#include <peer/memfd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace morvik::peer {
namespace {

// Bytes vary with position and shift from one 4096-byte block to the next, so a misplaced block
// changes the comparison.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  return bytes;
}

// Reads the whole memfd from offset 0, with its length taken from fstat.
std::vector<uint8_t> contents(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

void expectSealed(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  // Writing must fail even though a memfd is opened read-write.
  EXPECT_LT(pwrite(fd, "x", 1, 0), 0) << "a sealed transfer must not change";
}

class MemfdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mDir.empty()); }

  std::string writeFile(const std::vector<uint8_t>& bytes) {
    const std::string path = mDir + "/file";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
  }

  nimbari::testing::ScopedTempDir mTemp;
  // Initialised after mTemp, which is declared first.
  const std::string mDir = mTemp.path();
};

TEST_F(MemfdTest, MemfdsHoldTheSourceBytesAndAreSealed) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const auto bytes = pattern(size);

    UniqueFd fromBytes;
    ASSERT_EQ(makeMemfd(bytes.data(), bytes.size(), &fromBytes), 0);
    EXPECT_EQ(contents(fromBytes.get()), bytes);
    expectSealed(fromBytes.get());

    UniqueFd fromFile;
    // Preset to a value no case yields, so a length left unwritten shows up.
    uint64_t length = 99;
    ASSERT_EQ(makeMemfdFromFile(writeFile(bytes), &fromFile, &length), 0);
    EXPECT_EQ(length, size);
    EXPECT_EQ(contents(fromFile.get()), bytes);
    expectSealed(fromFile.get());
  }
}

TEST_F(MemfdTest, FilesThatCannotBeCopiedAreRefused) {
  const struct {
    std::string path;
    int error;
  } cases[] = {{mDir + "/missing", -ENOENT}, {mDir, -EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UniqueFd fd;
    uint64_t length = 0;
    EXPECT_EQ(makeMemfdFromFile(c.path, &fd, &length), c.error);
    EXPECT_FALSE(fd.valid());
  }
}

}  // namespace
}  // namespace morvik::peer
