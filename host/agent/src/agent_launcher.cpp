/*
 * Gets a command connected to the agent of one canonical link directory, starting that agent when
 * none answers. connect() first tries the agent's socket without waiting; if that fails, start()
 * finds the program, checks the per-user agent directory, and launches a detached agent that
 * reports on a pipe. connect() then tries again for up to kStartLimit. Only the exact line
 * "ready\n" on the pipe counts as success; any other text the agent writes becomes the error, and
 * silence becomes a timeout message naming the log file.
 */
#include <agent/agent_launcher.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <agent/agent_protocol.h>

namespace morvik::agent {
namespace {

// An empty path fails here without asking access(); only execute permission for the calling user
// is checked.
bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// Reads what the starting agent says on its ready descriptor, until it
// closes it or the limit passes.
std::string readAll(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on every pass, so interrupted polls and partial reads never
    // stretch the total wait past `deadline`; at zero or below, whatever arrived so far is
    // returned.
    if (left.count() <= 0) return text;
    pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout (0) or any poll error other than EINTR ends the read with the text gathered so
    // far.
    if (r <= 0) return text;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero means every copy of the write end is closed; a read error also ends the read with what
    // arrived.
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

AgentLauncher::AgentLauncher(std::string canonicalDir) : mDir(std::move(canonicalDir)) {}

std::string AgentLauncher::findProgram() {
  char self[PATH_MAX];
  // readlink does not add a terminator, so one byte is held back for the one written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string beside(self);
    // Keeps everything through the last slash and appends the program name, so /usr/bin/morvikctl
    // becomes /usr/bin/morvik-agent; with no slash, npos + 1 wraps to 0 and only the bare name
    // remains.
    beside = beside.substr(0, beside.rfind('/') + 1) + "morvik-agent";
    if (executable(beside)) return beside;
  }
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  // PATH entries are tried in order and empty entries are skipped; an unset PATH gives an empty
  // stream and no tries.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && executable(dir + "/morvik-agent")) return dir + "/morvik-agent";
  }
  return "";
}

bool AgentLauncher::connectRunning(peer::LinkPeer* peer) const {
  // A zero wait means only an agent that is already listening succeeds.
  return peer->connectPath(agentSocketPath(mDir), std::chrono::milliseconds(0)) == 0;
}

std::string AgentLauncher::connect(peer::LinkPeer* peer) const {
  if (connectRunning(peer)) return "";
  if (std::string why = start(); !why.empty()) return why;
  // `r` is a negative errno on failure, which is why it is negated for strerror.
  const int r = peer->connectPath(agentSocketPath(mDir), kStartLimit);
  if (r != 0) {
    return "cannot connect to morvik-agent at " + agentSocketPath(mDir) + ": " + strerror(-r);
  }
  return "";
}

std::string AgentLauncher::start() const {
  const std::string program = findProgram();
  if (program.empty()) return "cannot start morvik-agent: not found beside morvikctl or on PATH";
  if (std::string why = prepareAgentDirectory(); !why.empty()) {
    return "cannot start morvik-agent: " + why;
  }
  int ready[2];
  // Both ends are close-on-exec so the agent inherits neither; the child passes on a deliberate
  // duplicate of the write end instead.
  if (pipe2(ready, O_CLOEXEC) != 0) return std::string("cannot start morvik-agent: ") + strerror(errno);
  const std::string log = agentLogPath(mDir);
  const pid_t child = fork();
  if (child < 0) {
    close(ready[0]);
    close(ready[1]);
    return std::string("cannot start morvik-agent: ") + strerror(errno);
  }
  if (child == 0) {
    // Twice forked and in a session of its own, the agent outlives this
    // command and its terminal, and nobody has to reap it.
    if (fork() != 0) _exit(0);
    setsid();
    if (chdir("/") != 0) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(null, 0);
    dup2(null, 1);
    // If the log file cannot be opened, stderr goes to /dev/null as well.
    dup2(err >= 0 ? err : null, 2);
    // dup's new descriptor lacks FD_CLOEXEC, so it survives exec, and its number reaches the agent
    // as --ready-fd.
    const int readyFd = dup(ready[1]);  // without close-on-exec
    const std::string readyText = std::to_string(readyFd);
    execl(program.c_str(), program.c_str(), "--link-dir", mDir.c_str(), "--ready-fd",
          readyText.c_str(), static_cast<char*>(nullptr));
    const std::string why = "cannot run " + program + ": " + strerror(errno) + "\n";
    // An exec failure is reported over the same pipe, so the parent shows the reason instead of
    // waiting out the limit.
    ssize_t ignored = write(readyFd, why.data(), why.size());
    (void)ignored;
    _exit(127);
  }
  // Without closing the parent's copy of the write end, readAll would never see end of file and
  // would always wait the full limit.
  close(ready[1]);
  int status;
  // This reaps only the intermediate child; the agent's own exit status is never seen here.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string said = readAll(ready[0], std::chrono::steady_clock::now() + kStartLimit);
  close(ready[0]);
  if (said == "ready\n") return "";
  std::string why = said.empty() ? "it did not get ready within " +
                                       std::to_string(kStartLimit.count()) + " s (see " + log + ")"
                                 : said;
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return "cannot start morvik-agent: " + why;
}

}  // namespace morvik::agent
