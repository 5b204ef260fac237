#define LOG_TAG "MorvikFileUtil"

#include "shared/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nimbari-base/logging.h>

namespace morvik {
namespace MorvikFileUtil {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kOwnerBits = 0700;
constexpr mode_t kPermissionBits = 07777;
// Working copy of a path in mkdirRecursively; longer paths are refused.
constexpr size_t kPathBufferSize = 4096;
// Deletes act below this directory, and below it the removal follows no
// symbolic link in any component: a link that a service program planted in
// its directory must not carry a later delete outside. The directory itself
// and what lies above it resolve as usual, and removals elsewhere are not
// affected.
constexpr char kConfinedRoot[] = "/data/services";

// Logs "<operation>: <parts...>" at error severity. errno is left as it was.
template <typename... Parts>
void logError(const char* operation, const Parts&... parts) {
  const int savedErrno = errno;
  if (nimbari::base::ShouldLog(nimbari::base::ERROR)) {
    std::ostringstream text;
    (text << ... << parts);
    LOG(ERROR) << operation << ": " << text.str();
  }
  errno = savedErrno;
}

// The one place that turns a failed call into a result: logs
// "<operation>: <parts...>: -<error>", leaves errno set to `error` and
// returns it.
template <typename... Parts>
int failWith(int error, const char* operation, const Parts&... parts) {
  logError(operation, parts..., ": ", -error);
  errno = error;
  return error;
}

// Result of a plain system call that reports failure as -1 with errno.
int resultOf(int callResult) {
  return callResult == 0 ? 0 : errno;
}

// Makes sure one directory of a path exists: 0, or the error number of mkdir.
// A directory created by someone else between the check and mkdir counts as
// present.
int ensureDirectory(const char* path) {
  struct stat status;
  if (stat(path, &status) == 0) return 0;
  if (mkdir(path, kDirectoryMode) == 0) return 0;
  const int error = errno;
  if (error == EEXIST && stat(path, &status) == 0) return 0;
  errno = error;
  return error;
}

// The directory part of `path` (POSIX dirname) in storage owned by the caller:
// everything before the last "/" (trailing separators ignored), "/" for a file
// in the root, "." for a bare name.
std::string directoryOf(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  path = path.substr(0, end + 1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = path.substr(0, slash);
  end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  return std::string(path.substr(0, end + 1));
}

int openAtRetrying(int dirFd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(dirFd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  return openAtRetrying(AT_FDCWD, path, flags, mode);
}

// Closes a descriptor whose close result does not matter, keeping errno.
void closeKeepingErrno(int fd) {
  const int savedErrno = errno;
  close(fd);
  errno = savedErrno;
}

void closeDirKeepingErrno(DIR* dir) {
  const int savedErrno = errno;
  closedir(dir);
  errno = savedErrno;
}

// A path below kConfinedRoot, split into the components after it ("" and an
// inner "." dropped). A last "." is kept: "sub/." names the directory sub
// itself, which the removal empties and then fails to remove, as rmdir of a
// path ending in "." does. `trailingSlash` is set when the path ends with "/",
// which makes its last component name a directory.
struct ConfinedPath {
  std::vector<std::string> components;
  bool trailingSlash = false;
};

// True, with `*out` filled, when `path` starts with kConfinedRoot followed by
// "/" and names something below it.
bool splitConfined(const char* path, ConfinedPath* out) {
  const std::string_view whole(path);
  const std::string_view root(kConfinedRoot);
  if (whole.size() <= root.size() || whole.compare(0, root.size(), root) != 0 ||
      whole[root.size()] != '/') {
    return false;
  }
  std::string_view rest = whole.substr(root.size());
  out->components.clear();
  out->trailingSlash = rest.back() == '/';
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    if (component.empty() || (component == "." && !last)) continue;
    out->components.emplace_back(component);
  }
  return !out->components.empty();
}

// Opens kConfinedRoot and then the first `count` components of `path` below
// it as directories without following a symbolic link in any of them (a link
// or a file fails with ENOTDIR, ".." with EACCES). Returns the
// descriptor, or -1 with errno set.
int openConfinedDirectory(const ConfinedPath& path, size_t count) {
  int fd = openRetrying(kConfinedRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < count; ++i) {
    const std::string& name = path.components[i];
    int next = -1;
    if (name == "..") {
      errno = EACCES;
    } else {
      next = openAtRetrying(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    closeKeepingErrno(fd);
    fd = next;
  }
  return fd;
}

// True for a regular file of a file system that stores what is written. The
// kernel's control files (sysfs, procfs and the like) look regular too, but
// their driver takes every write as a new value.
bool storesData(int fd) {
  struct stat status;
  struct statfs fileSystem;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fstatfs(fd, &fileSystem) != 0) {
    return false;
  }
  switch (fileSystem.f_type) {
    case SYSFS_MAGIC:
    case PROC_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return false;
    default:
      return true;
  }
}

// Writes the buffer to an open file. A file that stores data is written
// whole, continuing after partial writes (one write call moves at most about
// 2 GiB). Anything else, a kernel control file above all, gets exactly one
// write: the rest of a short write would reach the driver as a value of its
// own, so the shortfall is reported instead. Returns 0 or the error number.
int writeContent(int fd, const char* data, size_t size, const char* path) {
  const bool continueAfterShortWrite = storesData(fd);
  size_t written = 0;
  while (written < size) {
    errno = 0;
    const ssize_t count = write(fd, data + written, size - written);
    if (count < 0) {
      // Nothing was written, so trying again is still the one write.
      if (errno == EINTR) continue;
      return failWith(errno, "writeBufferToFile", "Cannot write regular file ", path);
    }
    written += static_cast<size_t>(count);
    // A file that takes no byte and reports no error takes no more.
    if (written < size && (!continueAfterShortWrite || count == 0)) {
      logError("writeBufferToFile", "The number of bytes written (", written,
               ") is less than required bytes (", size, "): ", -errno);
      errno = EIO;
      return EIO;
    }
  }
  return 0;
}

int removeAt(int parentFd, const char* name, bool mustBeDirectory, const char* path);

// Removes every entry of `dir` (which names `path` in log lines) depth
// first, and closes it. The first failure ends the removal.
int removeEntries(DIR* dir, const char* path) {
  const size_t pathLength = strlen(path);
  while (const struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

    const size_t childSize = pathLength + strlen(name) + 2;
    std::unique_ptr<char[]> child(new (std::nothrow) char[childSize]);
    if (!child) {
      logError("removePathRecursively", "Failed to allocate memory.");
      closeDirKeepingErrno(dir);
      errno = ENOMEM;
      return -1;
    }
    snprintf(child.get(), childSize, "%s/%s", path, name);

    const int childResult = removeAt(dirfd(dir), name, false, child.get());
    if (childResult != 0) {
      logError("removePathRecursively", "Failed to delete file: ", child.get());
      closeDirKeepingErrno(dir);
      return childResult;
    }
  }
  closedir(dir);
  return 0;
}

// Removes `name` relative to `parentFd` (AT_FDCWD: a path): a regular file or
// a symbolic link (never followed) is unlinked unless `mustBeDirectory`; a
// directory is emptied and removed. `path` names it in log lines.
int removeAt(int parentFd, const char* name, bool mustBeDirectory, const char* path) {
  struct stat status;
  if (!mustBeDirectory && fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
    return resultOf(unlinkat(parentFd, name, 0));
  }

  // O_NOFOLLOW keeps a link that replaced a directory meanwhile from being
  // followed; O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd =
      openAtRetrying(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return failWith(error, "removePathRecursively", "Failed to open directory ", path);
  }
  if (const int result = removeEntries(dir, path); result != 0) return result;
  return resultOf(unlinkat(parentFd, name, AT_REMOVEDIR));
}

}  // namespace

bool isPathPresent(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

int mkdirRecursively(const char* path) {
  struct stat status;
  if (stat(path, &status) == 0) return 0;

  // A longer path cannot name anything; cutting it would create a different
  // directory and report success.
  size_t length = strnlen(path, kPathBufferSize);
  if (length >= kPathBufferSize) {
    errno = ENAMETOOLONG;
    return ENAMETOOLONG;
  }
  char copy[kPathBufferSize];
  memcpy(copy, path, length);
  copy[length] = '\0';
  if (length > 0 && copy[length - 1] == '/') copy[--length] = '\0';

  // From the second character, so that a leading "/" never yields an empty
  // prefix.
  for (size_t i = 1; i < length; ++i) {
    if (copy[i] != '/') continue;
    copy[i] = '\0';
    const int error = ensureDirectory(copy);
    if (error != 0) {
      return failWith(error, "mkdirRecursively", "Failed to create file directory ", copy);
    }
    copy[i] = '/';
  }
  // The caller logs a failure of the last directory.
  return ensureDirectory(copy);
}

int writeBufferToFile(const void* buffer, int32_t size, const char* path, uint32_t mode) {
  if (size < 0) {
    logError("writeBufferToFile", "File content should not be empty.");
    return -1;
  }

  const std::string directory = directoryOf(path);
  const int dirResult = mkdirRecursively(directory.c_str());
  if (dirResult != 0) {
    return failWith(dirResult, "writeBufferToFile", "Failed to create file directory ",
                    directory);
  }

  const mode_t fileMode = (static_cast<mode_t>(mode) & kPermissionBits) | kOwnerBits;
  const int fd = openRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode);
  if (fd < 0) {
    return failWith(errno, "writeBufferToFile", "Cannot create regular file ", path);
  }

  const int result =
      writeContent(fd, static_cast<const char*>(buffer), static_cast<size_t>(size), path);
  closeKeepingErrno(fd);
  return result;
}

int writeBufferToFile(const void* buffer, int32_t size, const std::string& path, uint32_t mode) {
  return writeBufferToFile(buffer, size, path.c_str(), mode);
}

int removePathRecursively(const char* path) {
  ConfinedPath confined;
  if (!splitConfined(path, &confined)) return removeAt(AT_FDCWD, path, false, path);

  // The directories above the target are opened without following links;
  // the target itself is never followed either.
  const std::string& name = confined.components.back();
  int parentFd = -1;
  if (name == "..") {
    errno = EACCES;
  } else {
    parentFd = openConfinedDirectory(confined, confined.components.size() - 1);
  }
  if (parentFd < 0) {
    return failWith(errno, "removePathRecursively", "Failed to open directory ", path);
  }
  const int result = removeAt(parentFd, name.c_str(), confined.trailingSlash, path);
  closeKeepingErrno(parentFd);
  return result;
}

bool isPathAllowed(const std::string& path) {
  std::string_view rest(path);
  for (;;) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) return true;
    rest.remove_prefix(start);
    const std::string_view component = rest.substr(0, rest.find('/'));
    if (component.find("..") != std::string_view::npos ||
        component.find_first_of("*$") != std::string_view::npos) {
      logError("isPathAllowed", "'..', '*' and '$' are not allowed in the path!");
      return false;
    }
    rest.remove_prefix(component.size());
  }
}

}  // namespace MorvikFileUtil
}  // namespace morvik
