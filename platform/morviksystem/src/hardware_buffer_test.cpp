/*
 * Tests HardwareBuffer allocation and LoadFrom. Allocation must reserve lazily and refuse bad
 * flags or overflowing sizes. Transfer files sealed against shrinking must be mapped in place and
 * others copied, writes must stay private to the buffer, and loads that do not fit must return
 * their documented errors.
 */
#include <morvik/HardwareBuffer.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "test_support.h"
#include "unique_fd.h"

namespace morvik {
namespace {

using testing::isMemfdMapping;
using testing::pattern;

// Seals against both shrinking and growing; LoadFrom's mapping path needs only F_SEAL_SHRINK.
constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
// What a peer's transfer carries.
constexpr int kAllSeals = kSizeSeals | F_SEAL_WRITE | F_SEAL_SEAL;

// A memfd with `size` pattern bytes and the given seals (0: none).
UniqueFd transferFile(size_t size, int seals) {
  // MFD_ALLOW_SEALING is required, or F_ADD_SEALS below fails.
  UniqueFd fd(memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const auto bytes = pattern(size);
  EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(size));
  // Seals are added after the write, since F_SEAL_GROW and F_SEAL_WRITE would refuse it.
  if (seals != 0) {
    EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(HardwareBuffer, AllocateGivesUsableBuffersOrNull) {
  auto empty = HardwareBuffer::Allocate(0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty->GetData(), nullptr);
  EXPECT_EQ(empty->GetSize(), 0u);

  // Only address space is reserved: a buffer far larger than this test could
  // afford to fill is still handed out, and its pages read as zero.
  auto large = HardwareBuffer::Allocate(size_t{1} << 30, 0);
  ASSERT_NE(large, nullptr);
  auto* bytes = static_cast<uint8_t*>(large->GetData());
  // Reads the last byte, on a page nothing has touched, which must come back zero.
  EXPECT_EQ(bytes[large->GetSize() - 1], 0);

  EXPECT_EQ(HardwareBuffer::Allocate(16, 1), nullptr);
  // Rounding SIZE_MAX up to whole pages overflows, so wholePages gives 0 and Allocate returns
  // null.
  EXPECT_EQ(HardwareBuffer::Allocate(std::numeric_limits<size_t>::max(), 0), nullptr);
}

TEST(HardwareBuffer, TransfersArriveIntactMappedWhenSealedCopiedOtherwise) {
  const struct {
    const char* name;
    size_t bufferSize;
    size_t transferSize;
    int seals;
    bool mapped;
  } cases[] = {
      {"sealed, whole pages", 1 << 20, 1 << 20, kSizeSeals, true},
      {"sealed against writing as well", 1 << 20, 1 << 20, kAllSeals, true},
      {"sealed, part of a page, larger buffer", 20000, 5000, kSizeSeals, true},
      {"unsealed", 1 << 20, 1 << 20, 0, false},
      {"single byte", 1, 1, kSizeSeals, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd file = transferFile(c.transferSize, c.seals);
    auto buffer = HardwareBuffer::Allocate(c.bufferSize, 0);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->LoadFrom(file.get(), c.transferSize), 0);
    const auto expected = pattern(c.transferSize);
    EXPECT_EQ(std::memcmp(buffer->GetData(), expected.data(), expected.size()), 0);
    // The unsealed case must come out copied, because LoadFrom maps only files sealed against
    // shrinking.
    EXPECT_EQ(isMemfdMapping(buffer->GetData()), c.mapped);

    // The buffer is the receiver's own: it can be written at either end,
    // and that leaves the file alone.
    auto* data = static_cast<uint8_t*>(buffer->GetData());
    // For the one-byte transfer both ends are index 0, so the same byte is written twice.
    for (const size_t at : {size_t{0}, c.transferSize - 1}) {
      // XOR with 0xFF always changes the byte, so the check cannot pass by accident.
      data[at] = static_cast<uint8_t>(expected[at] ^ 0xFF);
      EXPECT_EQ(data[at], static_cast<uint8_t>(expected[at] ^ 0xFF));
      uint8_t inFile = 0;
      // The file still holds the original byte: the private mapping copied the page on write, and
      // the copy path never wrote to the file.
      ASSERT_EQ(pread(file.get(), &inFile, 1, static_cast<off_t>(at)), 1);
      EXPECT_EQ(inFile, expected[at]);
    }
  }
}

TEST(HardwareBuffer, LoadRefusesWhatDoesNotFit) {
  UniqueFd small = transferFile(10, kSizeSeals);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  auto buffer = HardwareBuffer::Allocate(100, 0);
  ASSERT_NE(buffer, nullptr);

  const struct {
    const char* name;
    int fd;
    uint64_t size;
    int result;
  } cases[] = {
      {"larger than the buffer", small.get(), 101, -EINVAL},
      {"no descriptor", -1, 10, -EINVAL},
      {"file shorter than the transfer", small.get(), 11, -EIO},
      {"not a regular file", pipeRead.get(), 10, -EINVAL},
      {"nothing to load", small.get(), 0, 0},
  };
  // One buffer serves every case, since a failed LoadFrom leaves it usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size checks come first: 101 fails with -EINVAL before the file is examined, and a size
    // of 0 returns 0 without reading anything.
    EXPECT_EQ(buffer->LoadFrom(c.fd, c.size), c.result);
  }
}

}  // namespace
}  // namespace morvik
