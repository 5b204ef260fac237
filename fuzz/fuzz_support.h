// Small checks the fuzzers share. Each stops the process with a message when
// a property the code promises does not hold, so that libFuzzer keeps the
// input as a crash.
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvik::fuzz {

// Stops the run: the input broke `what`. The message goes to the
// sanitizers' report stream, which libFuzzer keeps open also when
// -close_fd_mask has closed standard error.
[[noreturn]] inline void fail(const char* what) {
  const std::string summary = std::string("fuzz check failed: ") + what;
  __sanitizer_report_error_summary(summary.c_str());
  abort();
}

inline void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Little-endian unsigned value of `count` bytes (at most 4).
inline uint32_t readLe(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// 64 KiB of fixed, varied bytes for transfers, made once: loops in the
// fuzzers' own code are instrumented and would cost more than the code under
// test.
inline const std::vector<uint8_t>& transferPattern() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> made(65536);
    for (size_t i = 0; i < made.size(); ++i) made[i] = static_cast<uint8_t>(i * 7 + 1);
    return made;
  }();
  return bytes;
}

// The lowest descriptor number that is free.
inline int lowestFreeDescriptor() {
  const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) close(fd);
  return fd;
}

// Which file a descriptor refers to.
struct FileId {
  dev_t device;
  ino_t inode;
};

inline FileId fileIdOf(int fd) {
  struct stat st = {};
  fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

// True when a descriptor from `first` on (the first free one before the
// input; a descriptor the code under test kept takes the lowest free number)
// still refers to one of `files`. Descriptors of others (the sanitizers'
// symbolizer pipes) never match.
inline bool anyOpenFrom(int first, const std::vector<FileId>& files) {
  if (files.empty()) return false;
  for (int fd = first; fd < first + 32; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) continue;
    for (const FileId& file : files) {
      if (st.st_dev == file.device && st.st_ino == file.inode) return true;
    }
  }
  return false;
}

// The components of `path` as the file system reads it: up to its first NUL
// (a C string), with "." dropped and ".." removing the previous component
// (at the root it stays there). Symbolic links are not looked at.
inline std::vector<std::string> lexicalComponents(const std::string& path) {
  std::vector<std::string> parts;
  const std::string visible(path.c_str());
  size_t at = 0;
  while (at <= visible.size()) {
    size_t slash = visible.find('/', at);
    if (slash == std::string::npos) slash = visible.size();
    const std::string part = visible.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  return parts;
}

// True when `path`, read as the file system would, names `base` or something
// below it.
inline bool staysWithin(const std::string& path, const std::string& base) {
  const std::vector<std::string> resolved = lexicalComponents(path);
  const std::vector<std::string> prefix = lexicalComponents(base);
  if (resolved.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (resolved[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace morvik::fuzz
