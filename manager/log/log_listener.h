// Receives log entries on the log-writer socket "logdw" and hands them to a
// log buffer.
//
// Dropping: nothing is buffered here. Each datagram is read, checked and
// handed on (or dropped) before the next one is read; while the listener
// thread is busy, the kernel queues a few datagrams on the socket, and
// writers that send without blocking lose their entries once that queue is
// full. Dropped silently: datagrams of 11 bytes or fewer, entries from the
// log daemon's own user (1036) or, without credentials, from this process,
// log ids above 6, and security entries (id 6) while security logging is off
// or from a sender without log rights. Longer datagrams are cut to 4079
// bytes (a payload of 4068). Descriptors that a writer attaches to a
// datagram are closed as it is read. Nothing here writes a log line.
#pragma once

#include <nimbari-listener/SocketListener.h>

#include <cstddef>

#include "log/log_buffer_interface.h"

class LogListener : public SocketListener {
 public:
  // Bytes of one datagram that are read: the 11-byte header and up to 4068
  // payload bytes.
  static constexpr size_t kHeaderSize = 11;
  static constexpr size_t kMaxDatagram = 4079;

  // Takes the socket "logdw" handed over by the init system, or else binds
  // a datagram socket "logdw" in the socket directory with credential
  // passing on. When neither works the listener holds descriptor -1 and
  // startListener fails. `buffer` is not owned and must outlive the
  // listener. The caller then calls startListener.
  explicit LogListener(LogBufferInterface* buffer);
  // Stops the listener thread, then closes the socket.
  ~LogListener() override;

 protected:
  // Reads and handles the waiting datagrams on the listener thread, one at a
  // time in arrival order: the one that made the socket readable, then any
  // others already queued, up to kMaxBatch. False when the first one was
  // dropped before it reached the buffer (or there was none). The first call
  // in the process names its thread "logd.writer".
  bool onDataAvailable(SocketClient* client) override;

 private:
  static constexpr int kMaxBatch = 64;

  enum class Outcome { kHanded, kDropped, kNone };
  // Receives one datagram without waiting and hands it on or drops it;
  // kNone when there was none to receive.
  Outcome handleDatagram(int fd);

  LogListener(LogBufferInterface* buffer, int socket);
  static int getLogSocket();

  const int mSocket;  // owned; -1 when none could be had
  LogBufferInterface* const mBuffer;
};
