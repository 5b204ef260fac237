/*
 * Starts the runner with posix_spawn in a new process group and keeps a pidfd for it, so its end
 * can be awaited with poll and then reaped with waitpid, with the status cached in mStatus. The
 * program's process ids come from parsing the runner's info file again on each query. pid() and
 * waitForRestart() keep the latest id in mProgramPid, which kill() signals; killGroup() and the
 * destructor signal the whole group through the runner's id. running() is a zero-timeout wait(),
 * so checking it may reap the runner, after which both signal calls return false.
 */
#include "sim/sim_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/wait_until.h"

namespace morvik::sim {

namespace {

// Reads the file in binary mode; a missing or unreadable file gives an empty string rather than an
// error.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "child-pid" values of the complete records in the runner's info file,
// one per start of the program (several under the restart mode).
std::vector<pid_t> parseChildPids(const std::string& info) {
  const std::string key = "\"child-pid\":";
  std::vector<pid_t> pids;
  // Each search starts one past the previous match, so ids come out in file order, oldest first.
  for (auto at = info.find(key); at != std::string::npos; at = info.find(key, at + 1)) {
    const char* digits = info.c_str() + at + key.size();
    char* end = nullptr;
    const long value = strtol(digits, &end, 10);
    // A record is complete only once its closing brace is there.
    if (end == digits || value <= 0 || info.find('}', at) == std::string::npos) break;
    pids.push_back(static_cast<pid_t>(value));
  }
  return pids;
}

// Maps a wait status to the shell convention: the exit code, or 128+N for signal N (SIGKILL gives
// 137); any other status gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<SimProcess> SimProcess::start(const std::vector<std::string>& runnerArgv,
                                              const std::vector<std::string>& env,
                                              const std::string& outPath,
                                              const std::string& errPath,
                                              const std::string& infoPath, bool restarting) {
  // posix_spawn takes arrays of mutable char*; the strings stay owned by runnerArgv and env, which
  // outlive the call.
  std::vector<char*> argv;
  for (const auto& arg : runnerArgv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& var : env) envp.push_back(const_cast<char*>(var.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0, 1 and 2 are opened only in the child, so the caller's own streams are
  // untouched; the output files are truncated on each start.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the whole run can be signalled at once.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // Group id 0 makes the child's pid its group id, which is why -pid addresses the whole run.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask and default actions for every signal keep a mask or ignored signals inherited
  // from the caller from carrying over to the runner.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  // argv[0] is used as a path: posix_spawn, unlike posix_spawnp, does not search PATH.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + runnerArgv[0] + ": " + strerror(rc));
  }
  // The pidfd lets wait() poll for the runner's end with a timeout instead of blocking in waitpid.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    // errno is saved first because kill and waitpid below may overwrite it.
    const int err = errno;
    ::kill(-pid, SIGKILL);
    int status;
    // Reaping here leaves no zombie runner behind the exception.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error(std::string("pidfd_open: ") + strerror(err));
  }
  return std::unique_ptr<SimProcess>(
      new SimProcess(pid, pidFd, outPath, errPath, infoPath, restarting));
}

SimProcess::SimProcess(pid_t runnerPid, int pidFd, std::string outPath, std::string errPath,
                       std::string infoPath, bool restarting)
    : mRunnerPid(runnerPid),
      mPidFd(pidFd),
      mRestarting(restarting),
      mOutPath(std::move(outPath)),
      mErrPath(std::move(errPath)),
      mInfoPath(std::move(infoPath)) {}

SimProcess::~SimProcess() {
  // Only an unreaped runner is killed; the 30-second bound limits how long destruction can block.
  if (!mStatus) {
    ::kill(-mRunnerPid, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  close(mPidFd);
}

std::vector<pid_t> SimProcess::incarnations() const {
  return parseChildPids(readWholeFile(mInfoPath));
}

pid_t SimProcess::pid(std::chrono::milliseconds timeout) {
  // Under the restart mode the latest start counts; otherwise there is one.
  if (mProgramPid > 0 && !mRestarting) return mProgramPid;
  waitUntil(
      [&] {
        const auto pids = incarnations();
        // Every try rereads the whole info file, so the last complete record is the newest start.
        if (!pids.empty()) mProgramPid = pids.back();
        // A runner that ended without reporting never will.
        return !pids.empty() || !running();
      },
      timeout);
  return mProgramPid;
}

pid_t SimProcess::waitForRestart(pid_t previous, std::chrono::milliseconds timeout) {
  pid_t next = -1;
  waitUntil(
      [&] {
        const auto pids = incarnations();
        // Only a last id different from previous counts, so an earlier incarnation still listed
        // does not end the wait.
        if (!pids.empty() && pids.back() != previous) next = pids.back();
        return next > 0 || !running();
      },
      timeout);
  // mProgramPid changes only on success, so a timeout leaves kill() aimed at the last known id.
  if (next > 0) mProgramPid = next;
  return next;
}

std::optional<int> SimProcess::wait(std::chrono::milliseconds timeout) {
  if (mStatus) return mStatus;
  // The pidfd becomes readable when the runner exits, without reaping it.
  struct pollfd pfd = {mPidFd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed after each interrupted poll and clamped at 0, so a timeout
    // of 0 is a non-blocking check.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int rc = poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc > 0) break;
    if (rc == 0) return std::nullopt;
    if (errno != EINTR) return std::nullopt;
  }
  int status = 0;
  pid_t got;
  do {
    // Poll has already reported the end, so this reap does not block.
    got = waitpid(mRunnerPid, &status, 0);
  } while (got < 0 && errno == EINTR);
  // A failed waitpid still records -1, so the end is not polled for again.
  mStatus = got == mRunnerPid ? decodeStatus(status) : -1;
  return mStatus;
}

bool SimProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

bool SimProcess::kill(int sig) {
  if (!running()) return false;
  // pid() may wait up to its default ten seconds when the program's id is not yet known.
  const pid_t program = pid();
  return program > 0 && ::kill(program, sig) == 0;
}

bool SimProcess::killGroup(int sig) {
  // The group id stays valid while the runner is unreaped.
  if (!running()) return false;
  // A negative pid signals every process in the group whose id is the runner's pid.
  return ::kill(-mRunnerPid, sig) == 0;
}

std::string SimProcess::out() const { return readWholeFile(mOutPath); }

std::string SimProcess::err() const { return readWholeFile(mErrPath); }

}  // namespace morvik::sim
