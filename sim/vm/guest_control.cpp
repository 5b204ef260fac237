/*
 * Serves the guest side of the control port. run() reads one request at a time from the port,
 * serve() dispatches it on the op to a file read, write, removal or existence check or to a
 * program run, and the outcome goes back as an answer header followed by the out and err bytes.
 * File operations report 0 or an errno value as status. runProgram() reports the exit status,
 * 128+N for signal N, or 127 when the program cannot be started.
 */
#include "sim/vm/guest_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "sim/vm/port_stream.h"

namespace morvik::vm {
namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(20);

// Creates the directories above path, as a device file write would need.
void makeParents(const std::string& path) {
  // The search starts at index 1, so a leading '/' makes no empty directory; for "/data/a/b" it
  // creates "/data" and "/data/a", ignoring errors such as EEXIST.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

int readWholeFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file returns 0; a read error returns its errno, keeping the bytes read so far in
      // out.
      const int error = n < 0 ? errno : 0;
      close(fd);
      return error;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

int writeWholeFile(const std::string& path, const std::string& data, mode_t mode) {
  makeParents(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  const int r = writeFully(fd, data.data(), data.size());
  // fchmod applies mode to a file that already existed as well, and undoes umask's reduction at
  // creation.
  fchmod(fd, mode);
  close(fd);
  // writeFully returns 0 or a negative errno; negating it gives the positive errno the protocol
  // expects.
  return -r;
}

std::vector<std::string> splitArgv(const std::string& arg) {
  std::vector<std::string> argv;
  size_t begin = 0;
  while (begin < arg.size()) {
    const size_t end = arg.find('\0', begin);
    // "ls\0-l\0" gives {"ls", "-l"}: a trailing NUL adds no empty argument, but two NULs in a row
    // give one.
    argv.push_back(arg.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return argv;
}

}  // namespace

void GuestControl::run() {
  for (;;) {
    uint8_t head[ControlRequest::kSize];
    if (readFully(mPortFd, head, sizeof(head)) != 0) {
      // A failed header read means nothing usable is on the port; the pause keeps the loop from
      // spinning.
      std::this_thread::sleep_for(kIdlePause);  // no host client connected
      continue;
    }
    const ControlRequest request = ControlRequest::decode(head);
    std::string arg(request.argSize, '\0');
    std::string data(static_cast<size_t>(request.dataSize), '\0');
    if (readFully(mPortFd, arg.data(), arg.size()) != 0 ||
        readFully(mPortFd, data.data(), data.size()) != 0) {
      // A request whose body could not be read gets no answer.
      continue;
    }
    const Outcome outcome = serve(request, arg, data);
    ControlAnswer answer;
    answer.status = outcome.status;
    answer.outSize = outcome.out.size();
    answer.errSize = outcome.err.size();
    uint8_t answerHead[ControlAnswer::kSize];
    answer.encode(answerHead);
    if (writeFully(mPortFd, answerHead, sizeof(answerHead)) == 0 &&
        writeFully(mPortFd, outcome.out.data(), outcome.out.size()) == 0) {
      writeFully(mPortFd, outcome.err.data(), outcome.err.size());
    }
  }
}

GuestControl::Outcome GuestControl::serve(const ControlRequest& request, const std::string& arg,
                                          const std::string& data) {
  Outcome outcome;
  struct stat st;
  switch (request.op) {
    case ControlOp::kRead:
      outcome.status = readWholeFile(arg, &outcome.out);
      break;
    case ControlOp::kWrite:
      outcome.status = writeWholeFile(arg, data, static_cast<mode_t>(request.mode & 07777));
      break;
    case ControlOp::kRemove:
      // unlink fails with EISDIR on a directory, which is then tried with rmdir; the errno of the
      // last failing call is returned.
      outcome.status = (unlink(arg.c_str()) == 0 || (errno == EISDIR && rmdir(arg.c_str()) == 0))
                           ? 0
                           : errno;
      break;
    case ControlOp::kExists:
      outcome.status = lstat(arg.c_str(), &st) == 0 ? 0 : errno;
      break;
    case ControlOp::kExec:
      outcome = runProgram(splitArgv(arg));
      break;
    default:
      outcome.status = EINVAL;
  }
  return outcome;
}

GuestControl::Outcome GuestControl::runProgram(const std::vector<std::string>& argv) {
  Outcome outcome;
  if (argv.empty()) {
    outcome.status = 127;
    return outcome;
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {127, "", "pipe failed\n"};
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return {127, "", "pipe failed\n"};
  }
  const pid_t child = fork();
  if (child == 0) {
    // dup2 gives descriptors 1 and 2 without close-on-exec, so they survive execvp while the pipe
    // ends themselves close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  // Both pipes are drained together, so a child that fills one pipe cannot stall while the other
  // is read; the loop ends when both reach end of file.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // When fork failed, the write ends were already closed above, so the loop saw end of file at
  // once.
  if (child < 0) return {127, "", "fork failed\n"};
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace morvik::vm
