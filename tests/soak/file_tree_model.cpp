/*
 * Keeps an in-memory picture of the files and directories expected under the services directory
 * and compares it with the real host tree. push and remove update two containers, a map from file
 * path to content and mode and a set of directory paths, and their return values predict whether
 * the device should accept the same request. parentsOf and isBelow give the prefix logic both rely
 * on. differences walks the host tree of the named services, turns each mismatch into a text line,
 * then reports model entries that were never met on disk.
 */
#include "file_tree_model.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace morvik::soak {
namespace {

namespace fs = std::filesystem;

// Permission bits expected on the host for every directory, before the creation mask is cleared
// from them.
constexpr mode_t kDirectoryMode = 0700;
// ORed into each new file's mode, so a requested 0644 becomes 0744 and a requested 0 becomes 0700
// before the mask applies.
constexpr mode_t kOwnerBits = 0700;

// "a/b/c" -> "a", "a/b".
std::vector<std::string> parentsOf(const std::string& path) {
  std::vector<std::string> parents;
  // Each slash ends one ancestor, so a path without a slash yields nothing, and "2/lib/a" yields
  // "2" and "2/lib"; the service directory is thus a parent of anything pushed into it.
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    parents.push_back(path.substr(0, slash));
  }
  return parents;
}

bool isBelow(const std::string& path, const std::string& top) {
  // Strict descendants only: the size check excludes top itself, and the '/' check keeps "2/libx"
  // from counting as below "2/lib".
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

std::string octal(mode_t mode) {
  std::ostringstream text;
  // Octal digits without a leading zero, e.g. 0755 prints as "755".
  text << std::oct << mode;
  return text.str();
}

}  // namespace

bool FileTreeModel::push(const std::string& path, const std::string& content, uint32_t mode) {
  // All checks run before anything changes, so a refused push leaves the model untouched.
  for (const auto& parent : parentsOf(path)) {
    if (isFile(parent)) return false;  // not a directory
  }
  if (isDirectory(path)) return false;  // is a directory
  // Missing parents are created implicitly; the set ignores ones already present.
  for (const auto& parent : parentsOf(path)) mDirectories.insert(parent);
  auto found = mFiles.find(path);
  if (found != mFiles.end()) {
    // An overwrite replaces only the content; the stored mode stays and the mode argument is
    // ignored.
    found->second.content = content;
  } else {
    // The 07777 mask drops any file-type bits; e.g. mode 0755 under umask 077 gives (0755 | 0700)
    // & ~077 = 0700.
    mFiles[path] = {content, ((mode & 07777) | kOwnerBits) & ~mUmask};
  }
  return true;
}

bool FileTreeModel::remove(const std::string& path) {
  // Removing a file leaves its parent directories in place.
  if (mFiles.erase(path) != 0) return true;
  if (mDirectories.erase(path) == 0) return false;
  // Removing a directory drops its whole subtree; erase returns the next iterator, so the loop
  // stays valid while erasing.
  for (auto it = mFiles.begin(); it != mFiles.end();) {
    it = isBelow(it->first, path) ? mFiles.erase(it) : std::next(it);
  }
  for (auto it = mDirectories.begin(); it != mDirectories.end();) {
    it = isBelow(*it, path) ? mDirectories.erase(it) : std::next(it);
  }
  return true;
}

std::vector<std::string> FileTreeModel::pathsBelow(const std::string& top) const {
  std::vector<std::string> paths;
  for (const auto& [path, file] : mFiles) {
    if (isBelow(path, top)) paths.push_back(path);
  }
  for (const auto& path : mDirectories) {
    if (path == top || isBelow(path, top)) paths.push_back(path);
  }
  return paths;
}

std::vector<std::string> FileTreeModel::differences(const std::string& servicesDir,
                                                    const std::vector<std::string>& services) const {
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (const auto& service : services) {
    const fs::path top = fs::path(servicesDir) / service;
    std::error_code error;
    // A service directory absent on the host is skipped; its model entries then come out as
    // missing at the end.
    if (!fs::exists(fs::symlink_status(top, error))) continue;
    // The service directory itself is compared too, so its own mode is checked.
    std::vector<fs::path> paths = {top};
    // The first iteration error ends the walk; entries not reached are then never marked seen.
    for (auto it = fs::recursive_directory_iterator(top, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      paths.push_back(it->path());
    }
    for (const auto& hostPath : paths) {
      // Relative to servicesDir gives the model's key form, e.g. ".../services/2/lib/a" becomes
      // "2/lib/a".
      const std::string path = fs::relative(hostPath, servicesDir).string();
      // Marked seen even when it mismatches, so one fault is reported once and not again as
      // missing.
      seen.insert(path);
      struct stat st;
      // lstat does not follow symlinks, so a symlink falls through to "neither file nor
      // directory".
      if (lstat(hostPath.c_str(), &st) != 0) {
        found.push_back(path + ": vanished while compared");
      } else if (S_ISDIR(st.st_mode)) {
        if (!isDirectory(path)) {
          found.push_back(path + ": unexpected directory");
        } else if ((st.st_mode & 07777) != (kDirectoryMode & ~mUmask)) {
          found.push_back(path + ": directory mode " + octal(st.st_mode & 07777));
        }
      } else if (S_ISREG(st.st_mode)) {
        const auto file = mFiles.find(path);
        if (file == mFiles.end()) {
          found.push_back(path + ": unexpected file");
          continue;
        }
        std::ifstream in(hostPath, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        if (content != file->second.content) {
          found.push_back(path + ": content differs (" + std::to_string(content.size()) +
                          " bytes, expected " + std::to_string(file->second.content.size()) + ")");
        }
        if ((st.st_mode & 07777) != file->second.mode) {
          found.push_back(path + ": mode " + octal(st.st_mode & 07777) + ", expected " +
                          octal(file->second.mode));
        }
      } else {
        found.push_back(path + ": neither file nor directory");
      }
    }
  }
  // Whatever the model holds but the walk never met.
  for (const auto& [path, file] : mFiles) {
    if (seen.count(path) == 0) found.push_back(path + ": file missing");
  }
  for (const auto& path : mDirectories) {
    if (seen.count(path) == 0) found.push_back(path + ": directory missing");
  }
  return found;
}

}  // namespace morvik::soak
