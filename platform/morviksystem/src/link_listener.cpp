/*
 * Sets up and serves the listening Unix seqpacket socket of one endpoint. create checks the path
 * fits, makes the parent directories, binds (removing a stale socket file and binding again),
 * records the bound file's device and inode, and listens. The destructor compares that device and
 * inode with the file now at the path before unlinking it. accept polls the socket and a wake
 * descriptor together, so a caller can cancel a blocked wait.
 */
#include "link_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "retry.h"

namespace morvik {
namespace {

constexpr const char* kDefaultLinkDir = "/dev/socket/morvik";
constexpr int kBacklog = 8;
// How long to wait before accepting again when the process ran out of
// descriptors or memory.
constexpr int kResourceRetryMs = 100;

int makeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path, so the longest path allowed is one
  // byte shorter than the array.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return -ENAMETOOLONG;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return 0;
}

// mkdir -p with mode 0755; an existing component is fine (binding reports a
// component that is not a directory).
int makeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // Only a '/' or the end of the string marks a prefix, and pos starts at 1 so the root is
    // skipped: for "/a/b" this calls mkdir on "/a", then "/a/b".
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  }
  return 0;
}

// True when a socket file exists at `addr` but nobody listens on it.
bool isStaleSocket(const sockaddr_un& addr) {
  struct stat st;
  if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  const int r = retryOnEintr([&] {
    return connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  });
  // Only ECONNREFUSED counts as stale; any other connect failure, or a connect that succeeds,
  // leaves the file in place.
  return r != 0 && errno == ECONNREFUSED;
}

}  // namespace

std::string LinkListener::endpointPath(int endpoint) {
  const char* dir = getenv("MORVIK_LINK_DIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : kDefaultLinkDir;
  return path + "/endpoint-" + std::to_string(endpoint);
}

int LinkListener::create(const std::string& path, std::unique_ptr<LinkListener>* out) {
  sockaddr_un addr;
  if (int r = makeAddress(path, &addr); r != 0) return r;
  const size_t slash = path.rfind('/');
  // slash > 0 skips a path directly under the root such as "/x", whose parent needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (int r = makeDirectories(path.substr(0, slash)); r != 0) return r;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -errno;
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (bind(fd.get(), sa, sizeof(addr)) != 0) {
    const int err = errno;
    if (err != EADDRINUSE || !isStaleSocket(addr)) return -err;
    // The file was just confirmed to be a socket nobody listens on, so removing it and binding
    // again is what reclaims the path.
    unlink(addr.sun_path);
    if (bind(fd.get(), sa, sizeof(addr)) != 0) return -errno;
  }
  struct stat st;
  // Running lstat right after bind records the identity of the file this socket created; if it or
  // listen fails, the fresh file is unlinked.
  if (lstat(addr.sun_path, &st) != 0 || listen(fd.get(), kBacklog) != 0) {
    const int err = errno;
    unlink(addr.sun_path);
    return -err;
  }
  out->reset(new LinkListener(std::move(fd), path, st.st_dev, st.st_ino));
  return 0;
}

LinkListener::LinkListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
    : mFd(std::move(fd)), mPath(std::move(path)), mDev(dev), mIno(ino) {}

LinkListener::~LinkListener() {
  // Another endpoint may have replaced our file meanwhile; leave that alone.
  struct stat st;
  if (lstat(mPath.c_str(), &st) == 0 && st.st_dev == mDev && st.st_ino == mIno) {
    unlink(mPath.c_str());
  }
}

int LinkListener::accept(int wakeFd, UniqueFd* peer) {
  for (;;) {
    pollfd fds[2] = {{mFd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (retryOnEintr([&] { return poll(fds, 2, -1); }) < 0) return -errno;
    // The wake descriptor is checked first, so cancellation wins even when a connection is also
    // pending.
    if (fds[1].revents != 0) return -ECANCELED;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return -EIO;
    const int fd = accept4(mFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer->reset(fd);
      return 0;
    }
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // Wait for descriptors or memory to come back, but stay cancellable.
        pollfd wake = {wakeFd, POLLIN, 0};
        // Only a readable wake descriptor makes poll return above zero; a timeout falls through to
        // try accept again.
        if (retryOnEintr([&] { return poll(&wake, 1, kResourceRetryMs); }) > 0) {
          return -ECANCELED;
        }
        continue;
      }
      default:
        return -errno;
    }
  }
}

}  // namespace morvik
