// The service manager behind the start and stop handlers, fed the requests
// that parse, with a stand-in for the process calls: nothing is forked or
// signalled for real. Each input runs a fresh service manager through a
// sequence of operations, and every status report is checked against a
// model of which services run: refusals (1 already running, 2 not found,
// 4 not running), a failed fork (3), a start (state 1) and an end (state 2
// with the child's exit status, 0 after a signal).
//
// Input: a sequence of operations, each one byte `op` (modulo 5) and its
// arguments:
//   0 start      a length byte, then a StartServiceRequest of that length
//   1 stop       a length byte, then a StopServiceRequest
//   2 exit       a byte choosing a running service, a byte of exit status:
//                that service's child ends by itself
//   3 settings   a byte: bit 0 set, programs are missing; bit 1 set, fork
//                fails
//   4 overlap    a byte (bit 0 set: a stop, clear: a second start), then a
//                StartServiceRequest as for start: the start's fork is held
//                until the second request for the same service has been
//                handled on this thread (a second start is refused as
//                running, a stop as not running: there is no child yet)
// Requests that do not parse are skipped: the manager server stops on them
// before the service manager is called.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "morvikmanager.pb.h"
#include "server/manager_service.h"
#include "server/process_ops.h"
#include "server/service_path.h"

namespace {

using namespace std::chrono_literals;
using morvik::fuzz::require;
using namespace MorvikManagerService;

constexpr auto kDeadline = 10s;
// Far above any real process id: never a process of this machine.
constexpr pid_t kFirstPid = 0x40000000;

// Children that exist only here: fork hands out made-up ids, waitpid
// returns once the harness or a kill has ended the child.
class FakeProcessOps : public ProcessOps {
 public:
  bool isPathPresent(const std::string&) override {
    std::lock_guard<std::mutex> lock(mMutex);
    return !programsMissing;
  }

  pid_t forkExec(char* const argv[]) override {
    std::unique_lock<std::mutex> lock(mMutex);
    require(argv[0] != nullptr && argv[1] == nullptr, "the program is the only argument");
    lastProgram = argv[0];
    if (holdNextFork) {
      holdNextFork = false;
      forkHeld = true;
      mChanged.notify_all();
      require(mChanged.wait_for(lock, kDeadline, [&] { return forkReleased; }), "fork released");
    }
    if (forkFails) {
      errno = EAGAIN;
      return -1;
    }
    const pid_t pid = mNextPid++;
    mAlive.insert(pid);
    return pid;
  }

  pid_t waitpid(pid_t pid, int* status) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mEnded.count(pid) != 0; });
    *status = mEnded[pid];
    mEnded.erase(pid);
    mAlive.erase(pid);
    return pid;
  }

  int kill(pid_t pid, int signal) override {
    std::lock_guard<std::mutex> lock(mMutex);
    require(pid >= kFirstPid, "only children of the service manager are signalled");
    if (mAlive.count(pid) == 0 || mEnded.count(pid) != 0) {
      errno = ESRCH;
      return -1;
    }
    mEnded[pid] = signal;  // a wait status: ended by `signal`
    mChanged.notify_all();
    return 0;
  }

  // The child ends by itself with `code`.
  void endChild(pid_t pid, int code) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mAlive.count(pid) != 0 && mEnded.count(pid) == 0) mEnded[pid] = (code & 0xff) << 8;
    mChanged.notify_all();
  }

  void endAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (pid_t pid : mAlive) {
      if (mEnded.count(pid) == 0) mEnded[pid] = 0;
    }
    mChanged.notify_all();
  }

  // Waits until the held fork has been reached or `done` says the start
  // ended without forking.
  void waitForHeldFork(const bool& done) {
    std::unique_lock<std::mutex> lock(mMutex);
    require(mChanged.wait_for(lock, kDeadline, [&] { return forkHeld || done; }),
            "the start reached its fork or ended");
  }

  void releaseFork() {
    std::lock_guard<std::mutex> lock(mMutex);
    forkReleased = true;
    mChanged.notify_all();
  }

  void notify() {
    std::lock_guard<std::mutex> lock(mMutex);
    mChanged.notify_all();
  }

  // Guarded by mMutex.
  bool programsMissing = false;
  bool forkFails = false;
  bool holdNextFork = false;
  bool forkHeld = false;
  bool forkReleased = false;
  std::string lastProgram;  // argv[0] of the last forkExec
  std::mutex mMutex;

 private:
  std::condition_variable mChanged;
  pid_t mNextPid = kFirstPid;
  std::set<pid_t> mAlive;
  std::map<pid_t, int> mEnded;
};

class Reports {
 public:
  void add(const ServiceStatusResponse& response) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReports.push_back(response);
    mChanged.notify_all();
  }

  // The next report not yet looked at.
  ServiceStatusResponse next() {
    std::unique_lock<std::mutex> lock(mMutex);
    require(mChanged.wait_for(lock, kDeadline, [&] { return mReports.size() > mSeen; }),
            "a status report arrives");
    return mReports[mSeen++];
  }

  bool nonePending() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports.size() == mSeen;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<ServiceStatusResponse> mReports;
  size_t mSeen = 0;
};

void expectReport(Reports& reports, int service, Error error, ServiceState state,
                  int exitCode = 0) {
  const ServiceStatusResponse r = reports.next();
  require(r.has_service() && r.has_error() && r.has_state() && r.has_exit_code(),
          "every report has all four fields");
  require(r.service() == service, "report names the service");
  require(r.error() == error, "report's error");
  require(r.state() == state, "report's state");
  require(r.exit_code() == exitCode, "report's exit status");
}

// Reads a length byte and that many bytes; false when the input ends first
// or the bytes do not parse.
bool readRequest(const uint8_t* data, size_t size, size_t* at,
                 google::protobuf::MessageLite* request) {
  if (*at >= size) return false;
  size_t length = data[(*at)++];
  if (length > size - *at) length = size - *at;
  const bool parsed = request->ParseFromArray(data + *at, static_cast<int>(length));
  *at += length;
  return parsed;
}

struct Model {
  std::map<int, pid_t> running;  // service -> its child
  pid_t nextPid = kFirstPid;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("NIMBARI_LOG_LEVEL", "fatal", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ops = std::make_shared<FakeProcessOps>();
  Reports reports;
  auto service = std::make_unique<ManagerService>(
      [&reports](const ServiceStatusResponse& response) { reports.add(response); }, ops);
  Model model;

  // Expected outcome of a start that is not refused as running.
  auto expectStart = [&](int s, bool dynamic) {
    if (getServicePath(static_cast<Service>(s), dynamic).empty() || ops->programsMissing) {
      expectReport(reports, s, ERROR_SERVICE_NOT_FOUND, SERVICE_STATE_NONE);
      return;
    }
    if (ops->forkFails) {
      expectReport(reports, s, ERROR_SERVICE_START_FAILED, SERVICE_STATE_NONE);
    } else {
      expectReport(reports, s, ERROR_NONE, SERVICE_STATE_STARTED);
      model.running[s] = model.nextPid++;
    }
    std::lock_guard<std::mutex> lock(ops->mMutex);
    require(ops->lastProgram == getServicePath(static_cast<Service>(s), dynamic),
            "the service's program is started");
  };
  // A child that was signalled or exited is reported once and frees its slot.
  auto expectEnd = [&](int s, int exitCode) {
    expectReport(reports, s, ERROR_NONE, SERVICE_STATE_EXITED, exitCode);
    model.running.erase(s);
  };

  size_t at = 0;
  while (at < size) {
    const int op = data[at++] % 5;
    if (op == 0) {
      StartServiceRequest request;
      if (!readRequest(data, size, &at, &request)) continue;
      service->startService(request);
      const int s = request.service();
      if (model.running.count(s) != 0) {
        expectReport(reports, s, ERROR_SERVICE_ALREADY_RUNNING, SERVICE_STATE_NONE);
      } else {
        expectStart(s, request.dynamic());
      }
    } else if (op == 1) {
      StopServiceRequest request;
      if (!readRequest(data, size, &at, &request)) continue;
      service->stopService(request);
      const int s = request.service();
      if (model.running.count(s) == 0) {
        expectReport(reports, s, ERROR_SERVICE_NOT_RUNNING, SERVICE_STATE_NONE);
      } else {
        expectEnd(s, 0);
      }
    } else if (op == 2) {
      if (at + 2 > size) break;
      const size_t pick = data[at++];
      const int code = data[at++];
      if (model.running.empty()) continue;
      auto it = model.running.begin();
      std::advance(it, pick % model.running.size());
      const int s = it->first;
      ops->endChild(it->second, code);
      expectEnd(s, code);
    } else if (op == 3) {
      if (at >= size) break;
      std::lock_guard<std::mutex> lock(ops->mMutex);
      ops->programsMissing = (data[at] & 1) != 0;
      ops->forkFails = (data[at] & 2) != 0;
      ++at;
    } else {
      if (at >= size) break;
      const bool secondIsStop = (data[at++] & 1) != 0;
      StartServiceRequest request;
      if (!readRequest(data, size, &at, &request)) continue;
      const int s = request.service();
      {
        std::lock_guard<std::mutex> lock(ops->mMutex);
        ops->holdNextFork = true;
        ops->forkHeld = false;
        ops->forkReleased = false;
      }
      bool startDone = false;
      std::thread starter([&] {
        service->startService(request);
        {
          std::lock_guard<std::mutex> lock(ops->mMutex);
          startDone = true;  // read under the same lock by the wait below
          ops->holdNextFork = false;
        }
        ops->notify();
      });
      ops->waitForHeldFork(startDone);
      bool held;
      {
        std::lock_guard<std::mutex> lock(ops->mMutex);
        held = ops->forkHeld;
      }
      if (!held) {
        // Refused before forking: an ordinary start, then the second one.
        starter.join();
        if (model.running.count(s) != 0) {
          expectReport(reports, s, ERROR_SERVICE_ALREADY_RUNNING, SERVICE_STATE_NONE);
        } else {
          expectStart(s, request.dynamic());
        }
        continue;
      }
      // While the start forks, the service counts as running for a second
      // start, but a stop finds no child to signal yet.
      if (secondIsStop) {
        StopServiceRequest stop;
        stop.set_service(request.service());
        service->stopService(stop);
        expectReport(reports, s, ERROR_SERVICE_NOT_RUNNING, SERVICE_STATE_NONE);
      } else {
        service->startService(request);
        expectReport(reports, s, ERROR_SERVICE_ALREADY_RUNNING, SERVICE_STATE_NONE);
      }
      ops->releaseFork();
      starter.join();
      expectStart(s, request.dynamic());
    }
  }

  // Every child ends; then the table and its watchers go away.
  ops->endAll();
  while (!model.running.empty()) {
    // The watchers report in any order.
    const ServiceStatusResponse r = reports.next();
    require(r.error() == ERROR_NONE && r.state() == SERVICE_STATE_EXITED && r.exit_code() == 0 &&
                model.running.erase(r.service()) == 1,
            "each running service reports its end once");
  }
  require(reports.nonePending(), "no report beyond the expected ones");
  service.reset();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (ops.use_count() > 1) {
    require(std::chrono::steady_clock::now() < deadline, "the watchers finish");
    std::this_thread::yield();
  }
  return 0;
}
