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
#include <string_view>

#include <nimbari-base/logging.h>

namespace morvik {
namespace MorvikFileUtil {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kOwnerBits = 0700;
constexpr mode_t kPermissionBits = 07777;
// Working copy of a path in mkdirRecursively; longer paths are refused.
constexpr size_t kPathBufferSize = 4096;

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

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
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
      writeAll(fd, static_cast<const char*>(buffer), static_cast<size_t>(size), path);
  closeKeepingErrno(fd);
  return result;
}

int writeBufferToFile(const void* buffer, int32_t size, const std::string& path, uint32_t mode) {
  return writeBufferToFile(buffer, size, path.c_str(), mode);
}

int removePathRecursively(const char* path) {
  struct stat status;
  // lstat: a symbolic link is removed itself, never followed.
  if (lstat(path, &status) == 0 && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
    return resultOf(unlink(path));
  }

  // O_NOFOLLOW keeps a link that replaced a directory meanwhile from being
  // followed; O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd =
      openRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return failWith(error, "removePathRecursively", "Failed to open directory ", path);
  }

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

    const int childResult = removePathRecursively(child.get());
    if (childResult != 0) {
      logError("removePathRecursively", "Failed to delete file: ", child.get());
      closeDirKeepingErrno(dir);
      return childResult;
    }
  }
  closedir(dir);
  return resultOf(rmdir(path));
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
