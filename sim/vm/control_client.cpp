#include "sim/vm/control_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nimbari-base/unique_fd.h>

#include "sim/vm/port_stream.h"

namespace morvik::vm {

int controlRequest(const std::string& socketPath, ControlOp op, uint32_t mode,
                   const std::string& arg, const std::string& data, ControlResult* result) {
  using nimbari::base::UniqueFd;
  const UniqueFd lock(open((socketPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return -errno;
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return -errno;
  }
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return -errno;
  }
  ControlRequest request;
  request.op = op;
  request.mode = mode;
  request.argSize = static_cast<uint32_t>(arg.size());
  request.dataSize = data.size();
  uint8_t head[ControlRequest::kSize];
  request.encode(head);
  if (int r = writeFully(fd.get(), head, sizeof(head)); r != 0) return r;
  if (int r = writeFully(fd.get(), arg.data(), arg.size()); r != 0) return r;
  if (int r = writeFully(fd.get(), data.data(), data.size()); r != 0) return r;
  uint8_t answerHead[ControlAnswer::kSize];
  if (int r = readFully(fd.get(), answerHead, sizeof(answerHead)); r != 0) return r;
  const ControlAnswer answer = ControlAnswer::decode(answerHead);
  result->status = answer.status;
  result->out.assign(static_cast<size_t>(answer.outSize), '\0');
  result->err.assign(static_cast<size_t>(answer.errSize), '\0');
  if (int r = readFully(fd.get(), result->out.data(), result->out.size()); r != 0) return r;
  return readFully(fd.get(), result->err.data(), result->err.size());
}

}  // namespace morvik::vm
