// Test helper: a fresh directory under /tmp, removed with its contents when
// the object goes out of scope.
#ifndef NIMBARI_TESTING_SCOPED_TEMP_DIR_H
#define NIMBARI_TESTING_SCOPED_TEMP_DIR_H

#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nimbari::testing {

class ScopedTempDir {
 public:
  // An empty path() tells that the directory could not be made.
  ScopedTempDir() {
    char pattern[] = "/tmp/nimbari-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) mPath = pattern;
  }
  ~ScopedTempDir() {
    if (!mPath.empty()) nftw(mPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return mPath; }

 private:
  static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
  }
  std::string mPath;
};

}  // namespace nimbari::testing

#endif  // NIMBARI_TESTING_SCOPED_TEMP_DIR_H
