// Serves one socket on a thread of its own and calls back when it is readable.
//
// Without listen, the socket itself (a datagram socket, say) is polled and
// onDataAvailable is called with a client for it at every readable event; the
// result is ignored. The thread ends early only if the socket is closed under
// it or hangs up with nothing left to read.
//
// With listen, the socket is put into the listening state and connections are
// accepted; onDataAvailable is called for each readable (or hung-up)
// connection, and a false result closes that connection. The listener owns
// accepted connections and closes them when they end or when it stops.
//
// The descriptor given to the constructor is not owned: the caller closes it,
// after stopListener. onDataAvailable runs only on the listener thread, one
// call at a time, and must not close the client's socket.
#ifndef NIMBARI_LISTENER_SOCKET_LISTENER_H
#define NIMBARI_LISTENER_SOCKET_LISTENER_H

#include <nimbari-listener/SocketClient.h>

#include <pthread.h>

#include <memory>
#include <mutex>
#include <vector>

class SocketListener {
 public:
  SocketListener(int socketFd, bool listen);
  // Stops the thread if it still runs. A derived class whose onDataAvailable
  // uses its own members must call stopListener in its own destructor, since
  // the thread may call back until then.
  virtual ~SocketListener();

  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Starts the listener thread; with listen, calls listen(backlog) first
  // (SOMAXCONN for the form without a backlog). Returns 0, or -1 with errno
  // set when the descriptor is negative, the listener already runs, listen
  // fails or no thread could be made.
  int startListener();
  int startListener(int backlog);

  // Wakes the thread and waits for it to end (a callback in progress finishes
  // first); closes accepted connections. Returns 0, or -1 when the listener
  // was not running or this is the listener thread itself. The listener can be
  // started again afterwards.
  int stopListener();

 protected:
  virtual bool onDataAvailable(SocketClient* client) = 0;

 private:
  static void* threadStart(void* listener);
  void runListener();
  // Handles one poll() round; false when the thread should end.
  bool serveOnce();

  const int mSocket;
  const bool mListen;
  std::mutex mLock;  // guards the started state against concurrent start/stop
  bool mStarted = false;
  pthread_t mThread{};
  int mWakePipe[2] = {-1, -1};
  // Touched only by the listener thread while it runs.
  SocketClient mOwnSocket;
  std::vector<std::unique_ptr<SocketClient>> mConnections;
};

#endif  // NIMBARI_LISTENER_SOCKET_LISTENER_H
