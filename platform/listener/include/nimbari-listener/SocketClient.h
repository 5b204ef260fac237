// One socket that a SocketListener serves: the listener's own socket, or a
// connection it accepted.
#ifndef NIMBARI_LISTENER_SOCKET_CLIENT_H
#define NIMBARI_LISTENER_SOCKET_CLIENT_H

class SocketClient {
 public:
  // Does not take ownership: the listener that created the client closes
  // accepted connections itself, and never closes its own socket.
  explicit SocketClient(int fd) : mSocket(fd) {}

  int getSocket() const { return mSocket; }

 private:
  const int mSocket;
};

#endif  // NIMBARI_LISTENER_SOCKET_CLIENT_H
