/*
 * Claims the agent role for a link directory with a non-blocking flock and opens the agent's
 * listening socket. The lock has to be held before listenAt is called, because listenAt unlinks
 * whatever file is at the socket path.
 */
#include "agent_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvik::agent {

int takeAgentLock(const std::string& lockPath, peer::UniqueFd* lock) {
  peer::UniqueFd fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return -errno;
  int r;
  do {
    r = flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  // EWOULDBLOCK means another process holds the lock, which is reported as 0 rather than as an
  // error.
  if (r != 0) return errno == EWOULDBLOCK ? 0 : -errno;
  *lock = std::move(fd);
  return 1;
}

int listenAt(const std::string& path, peer::UniqueFd* listener) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminator, so a path of exactly its size is refused.
  if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  peer::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return -errno;
  // Removes a leftover socket file; a failure here is ignored, and bind reports the problem if the
  // file remains.
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return -errno;
  if (listen(fd.get(), 128) != 0) return -errno;
  *listener = std::move(fd);
  return 0;
}

}  // namespace morvik::agent
