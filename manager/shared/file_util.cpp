#define LOG_TAG "MorvikFileUtil"

#include "shared/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
// Pushed files live below this directory, and deletes act there. Below it no
// symbolic link is followed, in any component: a link that a service program
// planted in its directory must not carry a later push or delete outside.
// The directory itself and what lies above it resolve as usual, and paths
// elsewhere (the kernel control files) are not affected.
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

// A path below kConfinedRoot, split into the components after it ("" and "."
// dropped). `trailingSlash` is set when the path ends with "/" or "/.", which
// makes its last kept component name a directory: "1/." is the directory 1,
// never a file to create in its place.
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
  out->trailingSlash =
      rest.back() == '/' || (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "/.") == 0);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") out->components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return !out->components.empty();
}

// Opens kConfinedRoot and then the first `count` components of `path` below
// it as directories without following a symbolic link in any of them (a link
// fails with ELOOP, a file with ENOTDIR, ".." with EACCES). With `create`,
// missing directories are made with mode 0700, kConfinedRoot and its parents
// through mkdirRecursively, and the failure of a component before the last
// one is logged the way mkdirRecursively logs it. Returns the descriptor, or
// -1 with errno set.
int openConfinedDirectory(const ConfinedPath& path, size_t count, bool create) {
  int fd = openRetrying(kConfinedRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    if (const int error = mkdirRecursively(kConfinedRoot); error != 0) {
      errno = error;
      return -1;
    }
    fd = openRetrying(kConfinedRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  std::string prefix = kConfinedRoot;
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = path.components[i];
    prefix += "/" + name;
    int next = -1;
    if (name == "..") {
      errno = EACCES;
    } else {
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      next = openAtRetrying(fd, name.c_str(), flags);
      if (next < 0 && errno == ENOENT && create) {
        if (mkdirat(fd, name.c_str(), kDirectoryMode) == 0 || errno == EEXIST) {
          next = openAtRetrying(fd, name.c_str(), flags);
        }
      }
    }
    const int error = errno;
    closeKeepingErrno(fd);
    if (next < 0) {
      if (create && i + 1 < count) {
        logError("mkdirRecursively", "Failed to create file directory ", prefix, ": ", -error);
      }
      errno = error;
      return -1;
    }
    fd = next;
  }
  return fd;
}

// Writes all `size` bytes, continuing after partial writes (a single write
// call moves at most about 2 GiB). Returns 0 or the error number.
int writeAll(int fd, const char* data, size_t size, const char* path) {
  size_t written = 0;
  while (written < size) {
    errno = 0;
    const ssize_t count = write(fd, data + written, size - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return failWith(errno, "writeBufferToFile", "Cannot write regular file ", path);
    }
    if (count == 0) {
      // No progress and no error: the file takes no more bytes.
      logError("writeBufferToFile", "The number of bytes written (", written,
               ") is less than required bytes (", size, "): ", -errno);
      errno = EIO;
      return EIO;
    }
    written += static_cast<size_t>(count);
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
  const mode_t fileMode = (static_cast<mode_t>(mode) & kPermissionBits) | kOwnerBits;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd;
  ConfinedPath confined;
  if (splitConfined(path, &confined)) {
    // The directories, then the file, each without following a link.
    const int dirFd = openConfinedDirectory(confined, confined.components.size() - 1, true);
    if (dirFd < 0) {
      return failWith(errno, "writeBufferToFile", "Failed to create file directory ", directory);
    }
    const std::string& name = confined.components.back();
    if (name == "..") {
      errno = EACCES;
      fd = -1;
    } else {
      // A trailing "/" names a directory, which the open then refuses.
      const std::string target = confined.trailingSlash ? name + "/" : name;
      fd = openAtRetrying(dirFd, target.c_str(), flags | O_NOFOLLOW, fileMode);
    }
    closeKeepingErrno(dirFd);
  } else {
    const int dirResult = mkdirRecursively(directory.c_str());
    if (dirResult != 0) {
      return failWith(dirResult, "writeBufferToFile", "Failed to create file directory ",
                      directory);
    }
    fd = openRetrying(path, flags, fileMode);
  }
  if (fd < 0) {
    return failWith(errno, "writeBufferToFile", "Cannot create regular file ", path);
  }

  const int result =
      writeAll(fd, static_cast<const char*>(buffer), static_cast<size_t>(size), path);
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
    parentFd = openConfinedDirectory(confined, confined.components.size() - 1, false);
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
