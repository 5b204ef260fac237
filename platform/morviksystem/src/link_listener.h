#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "unique_fd.h"

namespace morvik {

// The listening seqpacket socket of one endpoint. Creating it makes the
// directory if needed and replaces a stale socket file (one nobody listens
// on); a live endpoint or a path that is not a socket is left alone.
// Destroying it closes the socket and removes the socket file if it is
// still the one this listener bound. Not copyable.
class LinkListener {
 public:
  // The socket path of `endpoint` in `$MORVIK_LINK_DIR` (default
  // /dev/socket/morvik).
  static std::string endpointPath(int endpoint);

  // Binds and listens at `path`. Returns 0 and sets `*out`, or a negative
  // errno (-EADDRINUSE for a live endpoint or a path that is not a socket).
  static int create(const std::string& path, std::unique_ptr<LinkListener>* out);
  ~LinkListener();

  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  // Waits for the next peer. Returns 0 and sets `*peer`, -ECANCELED as soon
  // as `wakeFd` becomes readable, or a negative errno when the endpoint
  // failed. Transient failures (an aborted connection, no descriptors left)
  // are waited out. A peer that has already closed its end is accepted all
  // the same: the records it sent before closing are still to be read.
  int accept(int wakeFd, UniqueFd* peer);

 private:
  LinkListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino);

  UniqueFd mFd;
  std::string mPath;
  dev_t mDev;
  ino_t mIno;
};

}  // namespace morvik
