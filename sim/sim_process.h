// One program started inside the simulated device through the runner.
//
// The runner (bubblewrap) is started in a process group of its own; the
// program inside keeps that group, and so do the processes it starts unless
// they move away. The program shares the host's process ids.
//
// Under the runner's restart mode the runner stays in front and starts the
// program again each time it exits, as the device's init does for the
// daemon; each start is an incarnation with a process id of its own, and the
// runner runs (and wait() waits) until it is stopped.
//
// Ownership: the object owns the runner process. Destroying it while the
// runner still runs kills the whole group with SIGKILL and reaps the runner,
// so a failing test leaves nothing behind. Not copyable. Use one object from
// one thread.
#ifndef MORVIK_SIM_SIM_PROCESS_H
#define MORVIK_SIM_SIM_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvik::sim {

class SimProcess {
 public:
  // Starts runnerArgv (the runner's full command line, which must include
  // "--info-file infoPath"), with standard output and error written to
  // outPath and errPath and standard input from /dev/null. env is the
  // runner's environment; restarting says that runnerArgv asks for the
  // restart mode. Throws std::runtime_error when it cannot start.
  static std::unique_ptr<SimProcess> start(const std::vector<std::string>& runnerArgv,
                                           const std::vector<std::string>& env,
                                           const std::string& outPath,
                                           const std::string& errPath,
                                           const std::string& infoPath,
                                           bool restarting = false);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The runner's process id (also the process group id).
  pid_t runnerPid() const { return mRunnerPid; }

  // The program's process id (the latest incarnation's under the restart
  // mode), waiting up to timeout for the runner to report it; -1 when it is
  // not known by then (the program never started).
  pid_t pid(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Under the restart mode: waits up to timeout until an incarnation other
  // than the one with process id `previous` has started, and returns its
  // process id; -1 when none has by then or the runner ended.
  pid_t waitForRestart(pid_t previous, std::chrono::milliseconds timeout);

  // The process ids of every start of the program so far, oldest first.
  std::vector<pid_t> incarnations() const;

  // Waits up to timeout for the program to end. Returns its exit status, or
  // 128+N when it died of signal N; nothing when it still runs. Once the end
  // has been seen, every later call returns the same status at once.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // True while the program has not been seen to end (does not block).
  bool running();

  // Sends sig to the program itself (its latest incarnation). Returns false
  // when the runner has already been reaped or the id is unknown.
  bool kill(int sig = SIGTERM);

  // Sends sig to every process of the run's process group.
  bool killGroup(int sig);

  // Everything the program wrote so far to standard output / error.
  std::string out() const;
  std::string err() const;

 private:
  SimProcess(pid_t runnerPid, int pidFd, std::string outPath, std::string errPath,
             std::string infoPath, bool restarting);

  pid_t mRunnerPid;
  int mPidFd;  // pidfd of the runner, readable when it ends
  bool mRestarting;
  pid_t mProgramPid = -1;
  std::optional<int> mStatus;
  std::string mOutPath;
  std::string mErrPath;
  std::string mInfoPath;
};

}  // namespace morvik::sim

#endif  // MORVIK_SIM_SIM_PROCESS_H
