/*
 * Two C entry points for local sockets. One validates a socket number inherited through the
 * environment. The other builds an address for one of three namespaces, removes a leftover socket
 * file and binds, then listens for stream and seqpacket types. MakeAddress does all address layout
 * and size checks before any socket exists, so a bad name costs no descriptor.
 */
#include <nimbari-util/sockets.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kDefaultSocketDir[] = "/dev/socket";

// Fills address for name in the namespace; false (errno set) when it does not
// fit or the namespace is unknown.
bool MakeAddress(const char* name, int namespaceId, sockaddr_un* address, socklen_t* length) {
  std::string path;
  switch (namespaceId) {
    case NIMBARI_SOCKET_NAMESPACE_RESERVED: {
      const char* dir = std::getenv("NIMBARI_SOCKET_DIR");
      // An empty NIMBARI_SOCKET_DIR is treated like an unset one.
      path = std::string(dir != nullptr && dir[0] != '\0' ? dir : kDefaultSocketDir) + "/" + name;
      break;
    }
    case NIMBARI_SOCKET_NAMESPACE_FILESYSTEM:
    case NIMBARI_SOCKET_NAMESPACE_ABSTRACT:
      path = name;
      break;
    default:
      errno = EINVAL;
      return false;
  }
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // An abstract name starts with a NUL and is not terminated; a path is.
  const bool abstract = namespaceId == NIMBARI_SOCKET_NAMESPACE_ABSTRACT;
  const size_t offset = abstract ? 1 : 0;
  // With Linux's 108-byte sun_path, a path may take 107 bytes plus its NUL, and an abstract name
  // 107 bytes after its leading NUL.
  const size_t room = sizeof(address->sun_path) - offset - (abstract ? 0 : 1);
  if (path.empty() || path.size() > room) {
    errno = path.empty() ? EINVAL : ENAMETOOLONG;
    return false;
  }
  memcpy(address->sun_path + offset, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                   (abstract ? 0 : 1));
  return true;
}

}  // namespace

extern "C" int nimbari_get_control_socket(const char* name) {
  if (name == nullptr) return -1;
  const std::string variable = std::string("NIMBARI_SOCKET_") + name;
  const char* text = std::getenv(variable.c_str());
  // Requiring a leading digit rejects signs and leading spaces, which strtol would otherwise
  // accept.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const long fd = strtol(text, &end, 10);
  // errno catches values beyond long. *end rejects trailing characters. The INT_MAX test catches
  // numbers that fit a long but not an int.
  if (errno != 0 || *end != '\0' || fd > INT_MAX) return -1;
  struct stat st {};
  // A number that is closed makes fstat fail, so it is refused just like a descriptor that is not
  // a socket.
  if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  return static_cast<int>(fd);
}

extern "C" int socket_local_server(const char* name, int namespaceId, int type) {
  sockaddr_un address;
  socklen_t length = 0;
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!MakeAddress(name, namespaceId, &address, &length)) return -1;
  // SOCK_CLOEXEC is ORed in, so the result is close-on-exec whatever the caller passed.
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (namespaceId != NIMBARI_SOCKET_NAMESPACE_ABSTRACT) {
    // A socket file left by an earlier server is stale: nobody can use it.
    struct stat st {};
    // lstat does not follow a symlink, and only a socket is unlinked. Any other file stays, and
    // bind then fails.
    if (lstat(address.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(address.sun_path);
  }
  // The flag bits are stripped so that, for example, SOCK_STREAM | SOCK_NONBLOCK still counts as a
  // stream.
  const int baseType = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  const bool listening = baseType == SOCK_STREAM || baseType == SOCK_SEQPACKET;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && listen(fd, SOMAXCONN) != 0)) {
    // errno is saved because close may overwrite it before the caller reads it.
    const int failure = errno;
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}
