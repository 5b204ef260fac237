#define LOG_TAG "MorvikManagerService"

#include "server/manager_service.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <nimbari-base/logging.h>

#include "server/service_path.h"

namespace MorvikManagerService {
namespace {

// A service's slot in the table. pid 0 means the slot is claimed by a start
// that is still creating the process: no child to signal yet.
struct Child {
  pid_t pid = 0;
};

// Bits 8 to 15 of a wait status: the exit status of a child that exited, 0
// for one that a signal ended.
int exitStatusByte(int status) { return (status >> 8) & 0xff; }

}  // namespace

// Everything the watchers need, shared with them so that it outlives the
// ManagerService for as long as a watcher waits.
struct ManagerService::State {
  std::mutex mMutex;
  // Guarded by mMutex; emptied by the destructor, after which nothing is
  // reported.
  StatusCallback mStatusCallback;
  // Service value -> its child. Guarded by mMutex.
  std::unordered_map<int, Child> mRunningServices;
  const std::shared_ptr<ProcessOps> mProcessOps;

  State(StatusCallback callback, std::shared_ptr<ProcessOps> processOps)
      : mStatusCallback(std::move(callback)), mProcessOps(std::move(processOps)) {}

  // Requires mMutex.
  void report(int service, Error error, ServiceState state, int exitCode) {
    if (!mStatusCallback) return;
    ServiceStatusResponse response;
    response.set_service(static_cast<Service>(service));
    response.set_error(error);
    response.set_state(state);
    response.set_exit_code(exitCode);
    mStatusCallback(response);
  }
};

ManagerService::ManagerService(StatusCallback statusCallback)
    : ManagerService(std::move(statusCallback), std::make_shared<ProcessOps>()) {}

ManagerService::ManagerService(StatusCallback statusCallback,
                               std::shared_ptr<ProcessOps> processOps)
    : mState(std::make_shared<State>(std::move(statusCallback), std::move(processOps))) {}

ManagerService::~ManagerService() {
  std::lock_guard<std::mutex> lock(mState->mMutex);
  mState->mStatusCallback = nullptr;
  mState->mRunningServices.clear();
}

void ManagerService::startService(const StartServiceRequest& request) {
  State& state = *mState;
  const int service = request.service();
  const bool dynamic = request.dynamic();

  std::string path;
  {
    std::lock_guard<std::mutex> lock(state.mMutex);
    if (state.mRunningServices.count(service) != 0) {
      state.report(service, ERROR_SERVICE_ALREADY_RUNNING, SERVICE_STATE_NONE, 0);
      return;
    }
    path = getServicePath(static_cast<Service>(service), dynamic);
    if (path.empty() || !state.mProcessOps->isPathPresent(path)) {
      LOG(ERROR) << "Morvik service not found at: \"" << path << "\"";
      state.report(service, ERROR_SERVICE_NOT_FOUND, SERVICE_STATE_NONE, 0);
      return;
    }
    // Claim the slot before the lock is let go, so that a start arriving
    // while this one forks is refused instead of forking a second instance.
    state.mRunningServices.emplace(service, Child());
  }

  LOG(INFO) << "Starting SERVICE " << service << (dynamic ? "-dynamic" : "");

  // The child of a multithreaded process may only make async-signal-safe
  // calls, so everything it needs is ready before the fork.
  char* const argv[] = {path.data(), nullptr};
  const pid_t pid = state.mProcessOps->forkExec(argv);

  std::lock_guard<std::mutex> lock(state.mMutex);
  if (pid < 0) {
    state.mRunningServices.erase(service);
    state.report(service, ERROR_SERVICE_START_FAILED, SERVICE_STATE_NONE, 0);
    return;
  }
  Child& child = state.mRunningServices[service];
  try {
    // The watcher reaps the child whatever happens next; it cannot report
    // before this lock is let go.
    std::thread(&ManagerService::watch, mState, service, pid).detach();
  } catch (...) {
    // Leave no slot behind that no watcher would ever free.
    state.mRunningServices.erase(service);
    throw;
  }
  child.pid = pid;
  state.report(service, ERROR_NONE, SERVICE_STATE_STARTED, 0);
}

void ManagerService::stopService(const StopServiceRequest& request) {
  State& state = *mState;
  const int service = request.service();

  std::lock_guard<std::mutex> lock(state.mMutex);
  const auto found = state.mRunningServices.find(service);
  // A slot whose start is still creating the process holds no child yet: the
  // service is not running, and there is nothing to signal (kill with pid 0
  // or below would reach the daemon's own process group, or every process).
  if (found == state.mRunningServices.end() || found->second.pid <= 0) {
    state.report(service, ERROR_SERVICE_NOT_RUNNING, SERVICE_STATE_NONE, 0);
    return;
  }
  LOG(INFO) << "Stopping SERVICE " << service;
  // The slot stays until the watcher has reaped the child.
  state.mProcessOps->kill(found->second.pid, SIGTERM);
}

void ManagerService::watch(std::shared_ptr<State> state, int service, pid_t pid) {
  int status = 0;
  state->mProcessOps->waitpid(pid, &status);
  const int exitCode = exitStatusByte(status);
  LOG(INFO) << "service " << service << " pid (" << pid << ") terminates, exit " << exitCode;

  std::lock_guard<std::mutex> lock(state->mMutex);
  // Only this child's own slot is freed; the table may have been dropped
  // meanwhile.
  const auto found = state->mRunningServices.find(service);
  if (found != state->mRunningServices.end() && found->second.pid == pid) {
    state->mRunningServices.erase(found);
  }
  state->report(service, ERROR_NONE, SERVICE_STATE_EXITED, exitCode);
}

}  // namespace MorvikManagerService
