// What service directories under /data/services should hold after a series
// of pushes and deletes, and which of them should succeed: a push fails
// where a file stands in for one of its directories or a directory has the
// file's name; a delete fails for a missing path. An overwritten file keeps
// its permissions; new files and directories get the daemon's modes under
// its creation mask.
//
// Paths are relative to /data/services and start with the service number
// ("2/lib/a"), "/"-separated, without empty, "." or ".." components; the
// number alone names the service's directory. Not thread-safe.
#ifndef MORVIK_TESTS_SOAK_FILE_TREE_MODEL_H
#define MORVIK_TESTS_SOAK_FILE_TREE_MODEL_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace morvik::soak {

class FileTreeModel {
 public:
  explicit FileTreeModel(mode_t umask) : mUmask(umask) {}

  // Applies a push and returns whether it should succeed.
  bool push(const std::string& path, const std::string& content, uint32_t mode);
  // Applies a delete and returns whether it should succeed.
  bool remove(const std::string& path);

  // Every file and directory below `top` (a service's directory), and `top`
  // itself when it exists.
  std::vector<std::string> pathsBelow(const std::string& top) const;

  bool isFile(const std::string& path) const { return mFiles.count(path) != 0; }
  bool isDirectory(const std::string& path) const { return mDirectories.count(path) != 0; }

  // Where the tree under `servicesDir` (a host path) differs from the
  // model, for the service directories named in `services`.
  std::vector<std::string> differences(const std::string& servicesDir,
                                       const std::vector<std::string>& services) const;

 private:
  struct File {
    std::string content;
    mode_t mode;
  };

  const mode_t mUmask;
  std::map<std::string, File> mFiles;
  std::set<std::string> mDirectories;
};

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_FILE_TREE_MODEL_H
