/*
 * Runs a poll loop on a thread of its own. startListener makes a wake pipe and the thread, which
 * repeats serveOnce until it returns false; stopListener writes one byte into the pipe, joins the
 * thread, then closes the pipe and every accepted connection. In each round the thread polls the
 * pipe, the given socket and the accepted connections: a listening socket yields new connections,
 * and any other socket is handed to onDataAvailable as mOwnSocket. mConnections belongs to the
 * thread until stopListener has joined it.
 */
#include <nimbari-listener/SocketListener.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

SocketListener::SocketListener(int socketFd, bool listen)
    : mSocket(socketFd), mListen(listen), mOwnSocket(socketFd) {}

SocketListener::~SocketListener() { stopListener(); }

int SocketListener::startListener() { return startListener(SOMAXCONN); }

int SocketListener::startListener(int backlog) {
  std::lock_guard<std::mutex> guard(mLock);
  if (mSocket < 0) {
    errno = EBADF;
    return -1;
  }
  if (mStarted) {
    errno = EBUSY;
    return -1;
  }
  if (mListen && listen(mSocket, backlog) != 0) return -1;
  // The pipe exists only while the thread runs, and its read end is what lets stopListener end a
  // poll that otherwise waits with no timeout.
  if (pipe2(mWakePipe, O_CLOEXEC) != 0) return -1;
  const int error = pthread_create(&mThread, nullptr, threadStart, this);
  // pthread_create returns its error instead of setting errno, so it is copied over; the pipe is
  // closed and reset so that a later start can make a new one.
  if (error != 0) {
    close(mWakePipe[0]);
    close(mWakePipe[1]);
    mWakePipe[0] = mWakePipe[1] = -1;
    errno = error;
    return -1;
  }
  mStarted = true;
  return 0;
}

int SocketListener::stopListener() {
  std::lock_guard<std::mutex> guard(mLock);
  if (!mStarted) {
    errno = EINVAL;
    return -1;
  }
  // A callback that stops its own listener would otherwise join the thread it runs on and wait
  // forever.
  if (pthread_equal(pthread_self(), mThread)) {
    errno = EDEADLK;
    return -1;
  }
  const char wake = 0;
  while (write(mWakePipe[1], &wake, 1) < 0 && errno == EINTR) {
  }
  pthread_join(mThread, nullptr);
  close(mWakePipe[0]);
  close(mWakePipe[1]);
  mWakePipe[0] = mWakePipe[1] = -1;
  // Connections are closed only after the join, so the thread can no longer poll them or call back
  // on them.
  for (const auto& connection : mConnections) close(connection->getSocket());
  mConnections.clear();
  mStarted = false;
  return 0;
}

void* SocketListener::threadStart(void* listener) {
  static_cast<SocketListener*>(listener)->runListener();
  return nullptr;
}

void SocketListener::runListener() {
  while (serveOnce()) {
  }
}

bool SocketListener::serveOnce() {
  // Slot 0 is the wake pipe, slot 1 the socket, then the connections.
  std::vector<pollfd> fds;
  fds.reserve(2 + mConnections.size());
  fds.push_back({mWakePipe[0], POLLIN, 0});
  fds.push_back({mSocket, POLLIN, 0});
  for (const auto& connection : mConnections) fds.push_back({connection->getSocket(), POLLIN, 0});

  // An interrupted poll just starts another round; any other poll failure ends the thread.
  if (poll(fds.data(), fds.size(), -1) < 0) return errno == EINTR || errno == EAGAIN;
  // The wake pipe is checked first, so once a stop is requested no callback runs, even if sockets
  // are ready.
  if (fds[0].revents != 0) return false;

  const short own = fds[1].revents;
  if (own & POLLNVAL) return false;
  if (own != 0) {
    if (mListen) {
      const int fd = accept4(mSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) mConnections.push_back(std::make_unique<SocketClient>(fd));
    } else if (own & (POLLIN | POLLERR)) {
      onDataAvailable(&mOwnSocket);  // the socket is served whatever it returns
    } else {
      return false;  // hung up with nothing to read: nothing more will come
    }
  }

  // Connections accepted in this round are not in fds; they wait for the next.
  std::vector<std::unique_ptr<SocketClient>> open;
  open.reserve(mConnections.size());
  for (size_t i = 0; i < mConnections.size(); ++i) {
    auto& connection = mConnections[i];
    // A connection accepted in this round has no slot in fds, so its events are 0 and it is kept.
    // With 2 older connections fds has 4 slots, and the new third one has i=2, so i+2=4 is not
    // below 4.
    const short events = i + 2 < fds.size() ? fds[i + 2].revents : 0;
    if (events != 0 && ((events & POLLNVAL) || !onDataAvailable(connection.get()))) {
      // POLLNVAL means the descriptor is no longer open, so it is not closed again; in either case
      // the entry is dropped from the list.
      if (!(events & POLLNVAL)) close(connection->getSocket());
      continue;
    }
    open.push_back(std::move(connection));
  }
  mConnections = std::move(open);
  return true;
}
