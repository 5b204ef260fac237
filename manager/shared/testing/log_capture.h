#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace morvik::testing {

// Redirects the process's standard error (descriptor 2) into an anonymous
// in-memory file for the lifetime of the object, so a test can read the lines
// the stream logger wrote. Child processes forked meanwhile write into the same
// capture. Not copyable; one capture at a time.
class LogCapture {
 public:
  LogCapture() {
    fflush(stderr);
    mSaved = dup(STDERR_FILENO);
    mFile = memfd_create("log-capture", MFD_CLOEXEC);
    dup2(mFile, STDERR_FILENO);
  }
  ~LogCapture() {
    fflush(stderr);
    dup2(mSaved, STDERR_FILENO);
    close(mSaved);
    close(mFile);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    fflush(stderr);
    std::string all;
    char chunk[4096];
    off_t offset = 0;
    ssize_t count;
    while ((count = pread(mFile, chunk, sizeof(chunk), offset)) > 0) {
      all.append(chunk, static_cast<size_t>(count));
      offset += count;
    }
    return all;
  }

  // The logger's lines of `tag`, each as its severity letter, a space and the
  // message text ("E setMode: Invalid operating mode 6").
  std::vector<std::string> lines(const std::string& tag) const {
    std::vector<std::string> found;
    const std::string all = text();
    const std::string marker = " " + tag + ": ";
    size_t begin = 0;
    while (begin < all.size()) {
      size_t end = all.find('\n', begin);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(begin, end - begin);
      const size_t at = line.find(marker);
      if (at != std::string::npos && at >= 1) {
        found.push_back(std::string(1, line[at - 1]) + " " + line.substr(at + marker.size()));
      }
      begin = end + 1;
    }
    return found;
  }

 private:
  int mSaved = -1;
  int mFile = -1;
};

}  // namespace morvik::testing
