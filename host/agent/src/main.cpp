// morvik-agent: the application processor's one owner of a link directory.
// morvikctl starts it on first use; see agent.h for what it does.
//
//   morvik-agent [--link-dir DIR] [--ready-fd N]
//   morvik-agent --version
//
// --ready-fd: a descriptor that receives "ready\n" once commands can
// connect (or another agent already serves the directory), or one line
// saying why the agent cannot run; then it is closed.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <agent/agent_protocol.h>
#include <peer/link_peer.h>

#include "agent.h"
#include "agent_socket.h"
#include "morvik_version.h"

namespace {

morvik::agent::Agent* gAgent = nullptr;

void onSignal(int) {
  if (gAgent != nullptr) gAgent->requestStop();
}

void report(int fd, const std::string& line) {
  if (fd < 0) {
    fprintf(stderr, "morvik-agent: %s", line.c_str());
    return;
  }
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

int fail(int readyFd, const std::string& why) {
  fprintf(stderr, "morvik-agent: %s\n", why.c_str());
  report(readyFd, why + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvik::agent;
  std::string linkDir = morvik::peer::LinkPeer::defaultLinkDir();
  int readyFd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--link-dir" && i + 1 < argc) {
      linkDir = argv[++i];
    } else if (arg == "--ready-fd" && i + 1 < argc) {
      readyFd = atoi(argv[++i]);
    } else if (arg == "--version") {
      printf("morvik-agent %s\n", MORVIK_VERSION);
      return 0;
    } else {
      fprintf(stderr, "usage: morvik-agent [--link-dir DIR] [--ready-fd N] | --version\n");
      return 2;
    }
  }
  const std::string dir = canonicalLinkDir(linkDir);
  if (dir.empty()) return fail(readyFd, "cannot use " + linkDir + ": " + strerror(errno));
  if (std::string why = prepareAgentDirectory(); !why.empty()) return fail(readyFd, why);

  // The lock makes one agent per directory. While another process holds
  // it, that agent either serves (its socket answers: the caller talks to
  // it) or is on its way out (then the lock comes free soon).
  morvik::peer::UniqueFd lock;
  const std::string socketPath = agentSocketPath(dir);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int locked = takeAgentLock(agentLockPath(dir), &lock);
    if (locked < 0) {
      return fail(readyFd, "cannot lock " + agentLockPath(dir) + ": " + strerror(-locked));
    }
    if (locked == 1) break;
    morvik::peer::LinkPeer probe;
    if (probe.connectPath(socketPath, std::chrono::milliseconds(0)) == 0) {
      report(readyFd, "ready\n");
      return 0;
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      return fail(readyFd, "another agent holds " + agentLockPath(dir) + " but does not serve");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  morvik::peer::UniqueFd listener;
  if (int r = listenAt(socketPath, &listener); r != 0) {
    return fail(readyFd, "cannot listen at " + socketPath + ": " + strerror(-r));
  }

  Agent agent(dir, std::move(listener), socketPath);
  gAgent = &agent;
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A command that leaves must never end the agent.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  report(readyFd, "ready\n");
  const int status = agent.run();
  unlink(socketPath.c_str());
  if (agent.linkDirectoryGone()) {
    // Nothing will use this directory's files again (test devices come and
    // go by the hundred). The lock is still held, so no new agent has them.
    unlink(agentLogPath(dir).c_str());
    unlink(agentLockPath(dir).c_str());
  }
  return status;
}
