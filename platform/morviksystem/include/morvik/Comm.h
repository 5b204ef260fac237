#pragma once

#include <cstddef>
#include <memory>

#include <morvik/HardwareBuffer.h>
#include <morvik/Handler.h>
#include <morvik/Message.h>

namespace morvik {

// The message channel to the application processor: one endpoint with
// numbered channels.
//
// Results are 0 or a negative errno. Send and the other operations may be
// called from any thread, including from handlers, except that Close (and
// the destructor) must not be called from a handler. Handlers are owned by
// the caller and must stay alive until Close returns, the Comm is destroyed,
// or OpenPersistent has returned.
//
// On this machine endpoint N is a Unix seqpacket socket at
// $MORVIK_LINK_DIR/endpoint-N (default directory /dev/socket/morvik); one
// peer is served at a time and the next one is accepted when it leaves.
// Every well-formed record a peer sent is delivered, also when the peer
// closed right after sending.
class Comm {
 public:
  enum class Type : int { LINK = 1 };

  // Returns null for an unknown type.
  static std::unique_ptr<Comm> Create(Type type);
  virtual ~Comm();

  Comm(const Comm&) = delete;
  Comm& operator=(const Comm&) = delete;

  // Binds the endpoint and returns at once; a background thread accepts
  // peers. Messages are delivered once StartReceiving has been called.
  // -EALREADY if an endpoint is already open.
  virtual int Open(int endpoint) = 0;
  // Binds the endpoint and serves it on the calling thread, delivering
  // messages at once. Returns only when the endpoint fails (a negative errno,
  // for example when the socket path is unusable) or Close is called from
  // another thread (-ECANCELED); by then no handler runs any more. Both
  // values of `persistent` behave the same on this transport.
  virtual int OpenPersistent(int endpoint, bool persistent) = 0;
  // Disconnects the peer, stops the threads (waiting for running handlers to
  // return), drops undelivered messages and removes the socket. Does nothing
  // when nothing is open.
  virtual void Close() = 0;
  // Starts delivering messages to handlers. -EBADF if no endpoint is open.
  virtual int StartReceiving() = 0;

  // Sends a message without payload. `buffer`, if not null, travels as the
  // message's DMA transfer (its bytes are copied before the call returns).
  // `fd` has no meaning on this transport and is ignored (callers pass -1).
  //
  // A handler's Send on its own channel, while it handles a message, answers
  // the connection that message came from and never a later peer: -EPIPE
  // once that connection is gone. Any other Send goes to the current peer:
  // -ENOTCONN when there is none, -EPIPE when it went away. No SIGPIPE is
  // ever raised. -EINVAL for a negative channel. Also sets errno on failure.
  // Blocks while the peer does not read. Thread-safe.
  virtual int Send(int channel, const HardwareBuffer* buffer, int fd = -1) = 0;
  // As above with `size` payload bytes (at most 65536, else -EMSGSIZE), read
  // only during the call.
  virtual int Send(int channel, const void* payload, size_t size,
                   const HardwareBuffer* buffer = nullptr, int fd = -1) = 0;

  // Places the DMA transfer of `message` in `buffer`: 0 on success (also for
  // a transfer of 0 bytes); -EINVAL if `buffer` is null or smaller than the
  // transfer, or a non-empty transfer has no descriptor.
  virtual int ReceiveDma(const Message& message, HardwareBuffer* buffer) = 0;
  // Binds `handler` to `channel`, replacing any earlier one; null unbinds.
  // Messages for a channel without a handler are dropped.
  virtual void RegisterHandler(int channel, Handler* handler) = 0;

 protected:
  Comm() = default;
};

}  // namespace morvik
