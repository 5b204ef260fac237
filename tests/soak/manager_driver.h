// The manager part of the soak: service starts and stops, pushes and
// deletes, watchdog pings, on the manager endpoint.
//
// Services are of three kinds: built-in sample services that run until they
// are stopped (or killed with SIGKILL from outside), built-in ones that exit
// at once with a status chosen per start, and shell scripts pushed before
// each start that sleep a random time and exit with a chosen status. Every
// start must be answered with one started report and, later, exactly one
// exit report with the expected exit code; a deliberately refused start or
// stop with its error. Pushes and deletes go to a few other service
// directories, whose expected contents a FileTreeModel keeps.
//
// Each step sends a batch (a push, a delete, a watchdog ping and a service
// request) before awaiting the answers, so the daemon's handlers of
// different channels run at once. Now and then the peer hangs up and
// connects again, when no answer or exit report is due (one sent to a peer
// that went away is lost by design).
//
// Threads: one driver thread.
#ifndef MORVIK_TESTS_SOAK_MANAGER_DRIVER_H
#define MORVIK_TESTS_SOAK_MANAGER_DRIVER_H

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channel_peer.h"
#include "file_tree_model.h"
#include "soak_context.h"
#include "soak_random.h"

namespace MorvikManagerService {
class ServiceStatusResponse;
}

namespace morvik::soak {

class ManagerDriver {
 public:
  struct Counts {
    long batches = 0;
    long starts = 0;
    long exits = 0;
    long stops = 0;
    long kills = 0;
    long refusals = 0;
    long pushes = 0;
    long pushesRefused = 0;
    long deletes = 0;
    long deletesRefused = 0;
    long reconnects = 0;
  };

  ManagerDriver(SoakContext* context, Random random, mode_t umask);

  bool connect();
  // Every channel used once, and a service started and stopped.
  bool warmUp();
  void run(SoakContext::Clock::time_point deadline);
  // Stops what still runs, waits for every exit report, then checks the
  // reports of every service and the pushed files.
  void finish();
  const Counts& counts() const { return mCounts; }

 private:
  enum class Kind { kWaiter, kExiter, kScript };
  struct Instance {
    bool started = false;
    bool ending = false;          // a stop or SIGKILL was sent
    std::set<int> exitCodes;      // the exit codes its report may carry
  };
  struct Track {
    Track(int service, Kind kind, std::string program)
        : service(service), kind(kind), program(std::move(program)) {}
    int service;
    Kind kind;
    std::string program;               // device path
    std::optional<Instance> instance;  // from the start request to the exit report
    std::deque<int> refusals;          // errors of refusals still to come
    long starts = 0;
    long exits = 0;
    std::string script;                // last pushed script (kScript)
  };
  struct FileRequest {
    int service;
    std::string path;  // below the service's directory; "" for the directory
    std::string content;
    uint32_t mode;
    bool succeeds;
  };
  struct ServiceRequest {
    Track* track;
    bool start;
    int refusal;  // 0, or the error this request must be refused with
  };
  struct Batch {
    std::optional<FileRequest> push;
    std::optional<FileRequest> remove;
    std::optional<ServiceRequest> service;
  };

  bool step();
  std::optional<ServiceRequest> chooseServiceRequest(Track* track);
  FileRequest choosePush(int service);
  FileRequest chooseRemove(int service);
  bool runBatch(const Batch& batch);
  bool pushScript(Track* track);
  bool kill(Track* track);
  bool reconnect();

  bool sendPush(int service, const std::string& path, const std::string& content, uint32_t mode);
  bool awaitPushAnswer(int service, const std::string& path, bool succeeds);
  bool sendDelete(int service, const std::string& path);
  bool awaitDeleteAnswer(int service, const std::string& path, bool succeeds);

  void onReport(const MorvikManagerService::ServiceStatusResponse& report);
  // Takes status reports until `done` holds; false (reported) at the
  // timeout, when the connection ends, or once the soak has failed.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               const std::string& what);
  // No answer and no exit report due, except those of services that run
  // until stopped.
  bool quiet() const;

  SoakContext* const mContext;
  Random mRandom;
  ChannelPeer mPeer;
  FileTreeModel mFiles;
  std::vector<Track> mTracks;
  Counts mCounts;
};

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_MANAGER_DRIVER_H
