/*
 * Stores properties as files, one per key, in the directory named by NIMBARI_PROPERTY_DIR or the
 * default. GetProperty opens the file, requires a regular file and reads it whole, returning the
 * default on any failure or empty content. SetProperty writes a hidden temporary file beside the
 * target and renames it over the target.
 */
#include <nimbari-base/properties.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits.h>

namespace nimbari::base {

namespace {

constexpr char kDefaultDirectory[] = "/data/property";
// Leaves room in a file name for the temporary-file suffix.
constexpr size_t kMaxKeyLength = NAME_MAX - 16;

std::string PropertyDirectory() {
  const char* dir = std::getenv("NIMBARI_PROPERTY_DIR");
  // An empty variable counts as unset.
  return dir != nullptr && dir[0] != '\0' ? dir : kDefaultDirectory;
}

// A key names a file directly inside the property directory, nothing else.
bool IsValidKey(const std::string& key) {
  return !key.empty() && key.size() <= kMaxKeyLength && key != "." && key != ".." &&
         key.find('/') == std::string::npos && key.find('\0') == std::string::npos;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string GetProperty(const std::string& key, const std::string& default_value) {
  if (!IsValidKey(key)) return default_value;
  const std::string path = PropertyDirectory() + "/" + key;
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting when the key names a FIFO; such an entry then fails
    // the S_ISREG test.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return default_value;
  struct stat st {};
  std::string value;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok) {
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // A read of 0 is end of file; an error has already cleared ok.
    if (n <= 0) break;
    value.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok && !value.empty() ? value : default_value;
}

bool SetProperty(const std::string& key, const std::string& value) {
  if (!IsValidKey(key)) {
    errno = EINVAL;
    return false;
  }
  const std::string dir = PropertyDirectory();
  const std::string path = dir + "/" + key;
  // The temporary file lives in the same directory so that rename() is atomic.
  std::string temp = dir + "/." + key + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, value);
  // Saved before close() can overwrite errno, so a write failure keeps its own reason.
  const int writeErrno = errno;
  if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
    // When writing succeeded, the failure came from close or rename and errno holds it; the unlink
    // removes the temporary file so no hidden leftover remains.
    const int failure = ok ? errno : writeErrno;
    unlink(temp.c_str());
    errno = failure;
    return false;
  }
  return true;
}

}  // namespace nimbari::base
