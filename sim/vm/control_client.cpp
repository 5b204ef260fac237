/*
 * Sends one control request over the Unix socket and reads its answer, holding an exclusive flock
 * on a lock file next to the socket so that requests from different processes never interleave on
 * the port. exchange() writes the header, argument and data, then reads the answer header and
 * exactly the out and err bytes it announces; socket timeouts turn a silent guest into -ETIMEDOUT.
 */
#include "sim/vm/control_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nimbari-base/unique_fd.h>

#include "sim/vm/port_stream.h"

namespace morvik::vm {
namespace {

// A suspended guest does not serve its control port (only link requests
// wake it): a request then fails rather than waiting for ever.
constexpr time_t kAnswerTimeoutSeconds = 60;

// SO_RCVTIMEO and SO_SNDTIMEO make a blocked read or write fail with EAGAIN or EWOULDBLOCK, which
// is reported as -ETIMEDOUT; any other result passes through unchanged.
int timedOut(int r) { return r == -EAGAIN || r == -EWOULDBLOCK ? -ETIMEDOUT : r; }

int exchange(int fd, const ControlRequest& request, const std::string& arg,
             const std::string& data, ControlResult* result) {
  uint8_t head[ControlRequest::kSize];
  request.encode(head);
  if (int r = writeFully(fd, head, sizeof(head)); r != 0) return r;
  if (int r = writeFully(fd, arg.data(), arg.size()); r != 0) return r;
  if (int r = writeFully(fd, data.data(), data.size()); r != 0) return r;
  uint8_t answerHead[ControlAnswer::kSize];
  if (int r = readFully(fd, answerHead, sizeof(answerHead)); r != 0) return r;
  const ControlAnswer answer = ControlAnswer::decode(answerHead);
  result->status = answer.status;
  // The strings are sized from the answer header before reading, so result holds exactly outSize
  // and errSize bytes.
  result->out.assign(static_cast<size_t>(answer.outSize), '\0');
  result->err.assign(static_cast<size_t>(answer.errSize), '\0');
  if (int r = readFully(fd, result->out.data(), result->out.size()); r != 0) return r;
  return readFully(fd, result->err.data(), result->err.size());
}

}  // namespace

int controlRequest(const std::string& socketPath, ControlOp op, uint32_t mode,
                   const std::string& arg, const std::string& data, ControlResult* result) {
  using nimbari::base::UniqueFd;
  // The lock descriptor is declared before the socket, so on return the socket is closed before
  // the lock is released.
  const UniqueFd lock(open((socketPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return -errno;
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return -errno;
  }
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // snprintf truncates a path longer than sun_path.
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return -errno;
  }
  const timeval timeout = {kAnswerTimeoutSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  ControlRequest request;
  request.op = op;
  request.mode = mode;
  request.argSize = static_cast<uint32_t>(arg.size());
  request.dataSize = data.size();
  return timedOut(exchange(fd.get(), request, arg, data, result));
}

}  // namespace morvik::vm
