#pragma once

#include <functional>
#include <memory>

#include "morvikmanager.pb.h"
#include "server/process_ops.h"

namespace MorvikManagerService {

// Starts the co-processor's service programs on request, keeps at most one
// running instance per service, stops them with SIGTERM and watches each
// child on a detached thread until it ends. Every outcome is reported through
// the status callback as a ServiceStatusResponse with all four fields set:
// refusals (already running 1, not found 2, not running 4), a failed fork (3),
// a started child (state 1) and an ended child (state 2, its exit status
// byte; 0 when a signal ended it). A successful stop reports nothing itself;
// the child's end follows.
//
// A program runs with its path as the only argument and the daemon's
// environment. A service counts as running from the moment a start request
// has claimed it until its watcher has reaped the child, so a second start
// is refused even while the first is still forking or while a stopped child
// has not yet ended. A stop counts a service as running only once its child
// exists: a stop that arrives while the start is still creating the process
// is refused as not running (4), and no signal ever goes to a pid of 0 or
// below.
//
// Threads: startService and stopService may be called from any thread, also
// at the same time. The callback is called with the internal lock held, from
// those threads and from the watchers; it must not call back into this
// object.
//
// Lifetime: the watchers share the service table with this object, so it may
// be destroyed while children still run (it must not be destroyed during a
// startService or stopService call). Destroying it drops the table without
// signalling or waiting for any child, and no report is made after the
// destructor returns; a watcher still waiting goes on to reap its child
// silently. So the callback need stay callable only as long as this object
// lives.
class ManagerService {
 public:
  using StatusCallback = std::function<void(const ServiceStatusResponse&)>;

  explicit ManagerService(StatusCallback statusCallback);
  // The same, making its process calls through `processOps` (not null;
  // tests pass a stand-in).
  ManagerService(StatusCallback statusCallback, std::shared_ptr<ProcessOps> processOps);
  ~ManagerService();

  ManagerService(const ManagerService&) = delete;
  ManagerService& operator=(const ManagerService&) = delete;

  // Uses `service` and `dynamic`. If a std::thread for the watcher cannot
  // be created, the standard library's exception escapes.
  void startService(const StartServiceRequest& request);
  // Uses `service`.
  void stopService(const StopServiceRequest& request);

 private:
  struct State;

  static void watch(std::shared_ptr<State> state, int service, pid_t pid);

  std::shared_ptr<State> mState;
};

}  // namespace MorvikManagerService
