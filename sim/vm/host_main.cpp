// morvik-vm-host: the host's end of the emulated co-processor.
//
//   morvik-vm-host link --state DIR --link-dir DIR --endpoints N,N... -- EMULATOR ARGS...
//       Listens at DIR/port-N.sock (one per endpoint) and DIR/console.sock,
//       starts the emulator (which connects to them as a client), copies the
//       guest's console to standard error and relays each endpoint between
//       <link dir>/endpoint-N and its port. Ends with the emulator; SIGTERM
//       or SIGINT stops the emulator first. Exit status: the emulator's.
//   morvik-vm-host control SOCKET read PATH | write PATH MODE | remove PATH |
//                  exists PATH | exec PROGRAM ARGS...
//       One request on the guest's control port. read prints the file,
//       write takes the content on standard input (MODE in octal), exec
//       prints the program's streams and exits with its status; file
//       requests exit 0, or 1 with the error on standard error.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nimbari-base/unique_fd.h>

#include "sim/vm/control_client.h"
#include "sim/vm/guest_console.h"
#include "sim/vm/host_endpoint_relay.h"
#include "sim/vm/port_stream.h"

namespace {

using morvik::vm::ControlOp;
using nimbari::base::UniqueFd;

constexpr auto kEmulatorConnectTimeout = std::chrono::seconds(60);

int usage() {
  std::fprintf(stderr,
               "usage: morvik-vm-host link --state DIR --link-dir DIR --endpoints N,... -- "
               "EMULATOR ARGS...\n"
               "       morvik-vm-host control SOCKET read PATH | write PATH MODE | "
               "remove PATH | exists PATH | exec PROGRAM ARGS...\n");
  return 2;
}

UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd.get(), 1) != 0) {
    std::fprintf(stderr, "morvik-vm: cannot listen at %s: %s\n", path.c_str(), strerror(errno));
    return UniqueFd();
  }
  return fd;
}

// Waits for the emulator to connect; -1 when it ended or did not come.
int acceptEmulator(int listener, pid_t emulator) {
  const auto deadline = std::chrono::steady_clock::now() + kEmulatorConnectTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {listener, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (waitpid(emulator, nullptr, WNOHANG) == emulator) return -1;
  }
  return -1;
}

int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runLink(int argc, char** argv) {
  std::string state, linkDir;
  std::vector<int> endpoints;
  int i = 0;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--" ) {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--state") {
      state = argv[++i];
    } else if (arg == "--link-dir") {
      linkDir = argv[++i];
    } else if (arg == "--endpoints") {
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) endpoints.push_back(std::atoi(n.c_str()));
    } else {
      return usage();
    }
  }
  if (state.empty() || linkDir.empty() || endpoints.empty() || i >= argc) return usage();

  std::vector<UniqueFd> portListeners;
  for (int endpoint : endpoints) {
    portListeners.push_back(listenAt(state + "/port-" + std::to_string(endpoint) + ".sock"));
    if (!portListeners.back().valid()) return 1;
  }
  const UniqueFd consoleListener = listenAt(state + "/console.sock");
  if (!consoleListener.valid()) return 1;

  // Signals are taken by sigwait below; the emulator gets the defaults back.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const pid_t emulator = fork();
  if (emulator < 0) return 1;
  if (emulator == 0) {
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "morvik-vm: cannot start %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }

  const int consoleFd = acceptEmulator(consoleListener.get(), emulator);
  if (consoleFd < 0) {
    kill(emulator, SIGKILL);
    int status = 0;
    waitpid(emulator, &status, 0);
    std::fprintf(stderr, "morvik-vm: the emulator did not connect its console\n");
    return 1;
  }
  auto* console = new morvik::vm::GuestConsole(consoleFd, STDERR_FILENO);
  std::thread([console] { console->run(); }).detach();
  for (size_t e = 0; e < endpoints.size(); ++e) {
    const int portFd = acceptEmulator(portListeners[e].get(), emulator);
    if (portFd < 0) {
      kill(emulator, SIGKILL);
      std::fprintf(stderr, "morvik-vm: the emulator did not connect port %d\n", endpoints[e]);
      return 1;
    }
    // Relays run for the life of the process.
    auto* relay = new morvik::vm::HostEndpointRelay(
        endpoints[e], portFd, linkDir + "/endpoint-" + std::to_string(endpoints[e]), console);
    relay->start();
  }

  int result = 1;
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig == SIGCHLD) {
      int status = 0;
      if (waitpid(emulator, &status, WNOHANG) == emulator) {
        result = exitStatus(status);
        break;
      }
      continue;
    }
    kill(emulator, SIGTERM);
    int status = 0;
    waitpid(emulator, &status, 0);
    result = 128 + sig;
    break;
  }
  for (int endpoint : endpoints) unlink((linkDir + "/endpoint-" + std::to_string(endpoint)).c_str());
  // Relay threads may still be inside a call on their descriptors.
  std::fflush(stderr);
  _exit(result);
}

int runControl(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string socketPath = argv[0];
  const std::string verb = argv[1];
  morvik::vm::ControlResult result;
  int r;
  if (verb == "read" && argc == 3) {
    r = morvik::vm::controlRequest(socketPath, ControlOp::kRead, 0, argv[2], "", &result);
  } else if (verb == "write" && argc == 4) {
    const std::string data{std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>()};
    const auto mode = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 8));
    r = morvik::vm::controlRequest(socketPath, ControlOp::kWrite, mode, argv[2], data, &result);
  } else if (verb == "remove" && argc == 3) {
    r = morvik::vm::controlRequest(socketPath, ControlOp::kRemove, 0, argv[2], "", &result);
  } else if (verb == "exists" && argc == 3) {
    r = morvik::vm::controlRequest(socketPath, ControlOp::kExists, 0, argv[2], "", &result);
  } else if (verb == "exec") {
    std::string args;
    for (int a = 2; a < argc; ++a) args.append(argv[a]).push_back('\0');
    r = morvik::vm::controlRequest(socketPath, ControlOp::kExec, 0, args, "", &result);
  } else {
    return usage();
  }
  if (r != 0) {
    std::fprintf(stderr, "morvik-vm: the guest's control port failed: %s\n", strerror(-r));
    return 3;
  }
  morvik::vm::writeFully(STDOUT_FILENO, result.out.data(), result.out.size());
  morvik::vm::writeFully(STDERR_FILENO, result.err.data(), result.err.size());
  if (verb == "exec") return result.status;
  if (result.status != 0) {
    if (verb != "exists") std::fprintf(stderr, "morvik-vm: %s: %s\n", argv[2], strerror(result.status));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "link") return runLink(argc - 2, argv + 2);
  if (mode == "control") return runControl(argc - 2, argv + 2);
  return usage();
}
