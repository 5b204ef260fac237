#include "server/manager_service.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "shared/testing/log_capture.h"

namespace MorvikManagerService {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 10s;
constexpr pid_t kFirstPid = 1000;

// Stands in for the process calls: forkExec hands out made-up pids (and can be
// held or made to fail), a child ends when the test says so, and signals
// are only recorded.
class FakeProcessOps : public ProcessOps {
 public:
  bool isPathPresent(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMissing.count(path) == 0;
  }

  pid_t forkExec(char* const /*argv*/[]) override {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mForks;
    mChanged.notify_all();
    // A fork nobody releases is a failure, not a hang.
    if (!mChanged.wait_for(lock, kTimeout, [&] { return !mHoldFork; })) {
      ADD_FAILURE() << "fork held for good";
    }
    if (mFailFork) {
      errno = EAGAIN;
      return -1;
    }
    return mNextPid++;
  }

  pid_t waitpid(pid_t pid, int* status) override {
    std::unique_lock<std::mutex> lock(mMutex);
    // Blocks like the real call until the test ends the child (the fixture
    // ends every child before it goes).
    mChanged.wait(lock, [&] { return mEnded.count(pid) != 0; });
    *status = mEnded[pid];
    mReaped.insert(pid);
    return pid;
  }

  int kill(pid_t pid, int signal) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSignals.emplace_back(pid, signal);
    return 0;
  }

  void setMissing(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMissing.insert(path);
  }
  void setFailFork(bool fail) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailFork = fail;
  }
  void setHoldFork(bool hold) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHoldFork = hold;
    mChanged.notify_all();
  }
  // Waits until fork has been entered `count` times in all.
  bool waitForForks(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kTimeout, [&] { return mForks >= count; });
  }
  // Lets child `pid` end with wait status `status`.
  void endChild(pid_t pid, int status) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEnded[pid] = status;
    mChanged.notify_all();
  }
  // Ends every child that fork handed out and has not ended yet.
  void endAllChildren() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (pid_t pid = kFirstPid; pid < mNextPid; ++pid) mEnded.emplace(pid, 0);
    mChanged.notify_all();
  }

  int forks() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mForks;
  }
  std::vector<std::pair<pid_t, int>> signals() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSignals;
  }
  std::set<pid_t> reaped() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReaped;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::set<std::string> mMissing;
  bool mFailFork = false;
  bool mHoldFork = false;
  int mForks = 0;
  pid_t mNextPid = kFirstPid;
  std::map<pid_t, int> mEnded;
  std::set<pid_t> mReaped;
  std::vector<std::pair<pid_t, int>> mSignals;
};

// service, error, state, exit_code
using Report = std::tuple<int, int, int, int>;

// Collects the status reports; checks that each one has all four fields.
class ReportLog {
 public:
  void add(const ServiceStatusResponse& response) {
    EXPECT_TRUE(response.has_service() && response.has_error() && response.has_state() &&
                response.has_exit_code());
    std::lock_guard<std::mutex> lock(mMutex);
    mReports.emplace_back(response.service(), response.error(), response.state(),
                          response.exit_code());
    mChanged.notify_all();
  }
  // The first `count` reports, waiting for them; fewer if they do not come.
  std::vector<Report> first(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kTimeout, [&] { return mReports.size() >= count; });
    return std::vector<Report>(mReports.begin(),
                               mReports.begin() + std::min(count, mReports.size()));
  }
  std::vector<Report> all() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Report> mReports;
};

StartServiceRequest startRequest(Service service, bool dynamic = false) {
  StartServiceRequest request;
  request.set_service(service);
  request.set_dynamic(dynamic);
  return request;
}

StopServiceRequest stopRequest(Service service) {
  StopServiceRequest request;
  request.set_service(service);
  return request;
}

Report started(int service) { return {service, ERROR_NONE, SERVICE_STATE_STARTED, 0}; }
Report ended(int service, int exitCode) {
  return {service, ERROR_NONE, SERVICE_STATE_EXITED, exitCode};
}
Report refused(int service, Error error) { return {service, error, SERVICE_STATE_NONE, 0}; }

class ManagerServiceTest : public ::testing::Test {
 protected:
  ManagerServiceTest()
      : mOps(std::make_shared<FakeProcessOps>()),
        mService(std::make_unique<ManagerService>(
            [this](const ServiceStatusResponse& response) { mReports.add(response); }, mOps)) {}

  // Every watcher must be gone before the fixture is: end all children and
  // wait until the last watcher has released the shared state (and so the
  // process calls).
  ~ManagerServiceTest() override {
    mService.reset();
    mOps->endAllChildren();
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (mOps.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(mOps.use_count(), 1) << "a watcher is still running";
  }

  ReportLog mReports;
  std::shared_ptr<FakeProcessOps> mOps;
  std::unique_ptr<ManagerService> mService;
};

TEST_F(ManagerServiceTest, StartedChildIsReportedAndItsEndFreesTheService) {
  mService->startService(startRequest(SERVICE_MERLIN));
  ASSERT_EQ(mReports.first(1), std::vector<Report>{started(2)});

  mOps->endChild(kFirstPid, 3 << 8);  // exit(3)
  ASSERT_EQ(mReports.first(2), (std::vector<Report>{started(2), ended(2, 3)}));

  mService->startService(startRequest(SERVICE_MERLIN));
  EXPECT_EQ(mReports.first(3), (std::vector<Report>{started(2), ended(2, 3), started(2)}));
  EXPECT_EQ(mOps->forks(), 2);
}

TEST_F(ManagerServiceTest, SecondStartOfRunningServiceIsRefusedAndLeavesTheChildAlone) {
  mService->startService(startRequest(SERVICE_KESTREL));
  mService->startService(startRequest(SERVICE_KESTREL, true));

  EXPECT_EQ(mReports.all(),
            (std::vector<Report>{started(1), refused(1, ERROR_SERVICE_ALREADY_RUNNING)}));
  EXPECT_EQ(mOps->forks(), 1);
  EXPECT_TRUE(mOps->signals().empty());
}

TEST_F(ManagerServiceTest, StartOfMissingProgramIsRefusedAsNotFound) {
  morvik::testing::LogCapture log;
  mOps->setMissing("/data/services/2/merlin_server");

  mService->startService(startRequest(SERVICE_MERLIN, true));
  mService->startService(startRequest(SERVICE_MERLIN, false));

  EXPECT_EQ(mReports.all(),
            (std::vector<Report>{refused(2, ERROR_SERVICE_NOT_FOUND), started(2)}));
  EXPECT_EQ(mOps->forks(), 1);
  const auto lines = log.lines("MorvikManagerService");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "E Morvik service not found at: \"/data/services/2/merlin_server\"");
}

TEST_F(ManagerServiceTest, FailedForkIsReportedAndFreesTheService) {
  mOps->setFailFork(true);
  mService->startService(startRequest(SERVICE_OSPREY));
  mOps->setFailFork(false);
  mService->startService(startRequest(SERVICE_OSPREY));

  EXPECT_EQ(mReports.all(),
            (std::vector<Report>{refused(3, ERROR_SERVICE_START_FAILED), started(3)}));
}

TEST_F(ManagerServiceTest, StopOfServiceNotRunningIsRefused) {
  mService->stopService(stopRequest(SERVICE_WREN));

  EXPECT_EQ(mReports.all(), std::vector<Report>{refused(7, ERROR_SERVICE_NOT_RUNNING)});
  EXPECT_TRUE(mOps->signals().empty());
}

TEST_F(ManagerServiceTest, StoppedChildKeepsItsServiceUntilItIsReaped) {
  mService->startService(startRequest(SERVICE_KESTREL));
  mService->stopService(stopRequest(SERVICE_KESTREL));

  // The stop only signals; the service stays taken until the child is gone.
  EXPECT_EQ(mOps->signals(), (std::vector<std::pair<pid_t, int>>{{kFirstPid, SIGTERM}}));
  mService->startService(startRequest(SERVICE_KESTREL));
  EXPECT_EQ(mReports.all(),
            (std::vector<Report>{started(1), refused(1, ERROR_SERVICE_ALREADY_RUNNING)}));

  mOps->endChild(kFirstPid, SIGTERM);  // killed by the signal: no exit status
  EXPECT_EQ(mReports.first(3), (std::vector<Report>{started(1),
                                                    refused(1, ERROR_SERVICE_ALREADY_RUNNING),
                                                    ended(1, 0)}));
}

TEST_F(ManagerServiceTest, StartArrivingWhileAnotherForksIsRefused) {
  mOps->setHoldFork(true);
  std::thread first([&] { mService->startService(startRequest(SERVICE_KESTREL)); });
  ASSERT_TRUE(mOps->waitForForks(1));

  mService->startService(startRequest(SERVICE_KESTREL));
  EXPECT_EQ(mReports.all(), std::vector<Report>{refused(1, ERROR_SERVICE_ALREADY_RUNNING)});

  mOps->setHoldFork(false);
  first.join();
  EXPECT_EQ(mReports.all(),
            (std::vector<Report>{refused(1, ERROR_SERVICE_ALREADY_RUNNING), started(1)}));
  EXPECT_EQ(mOps->forks(), 1);
}

// Until the start has created the process the service is not in the table:
// the stop is refused as not running, and nothing is signalled, least of all
// pid 0 (the daemon's own process group).
TEST_F(ManagerServiceTest, StopArrivingWhileTheStartCreatesTheProcessIsRefusedAsNotRunning) {
  morvik::testing::LogCapture log;
  mOps->setHoldFork(true);
  std::thread start([&] { mService->startService(startRequest(SERVICE_KESTREL)); });
  ASSERT_TRUE(mOps->waitForForks(1));

  mService->stopService(stopRequest(SERVICE_KESTREL));
  EXPECT_EQ(mReports.all(), std::vector<Report>{refused(1, ERROR_SERVICE_NOT_RUNNING)});

  mOps->setHoldFork(false);
  start.join();
  EXPECT_EQ(mReports.all(),
            (std::vector<Report>{refused(1, ERROR_SERVICE_NOT_RUNNING), started(1)}));
  EXPECT_TRUE(mOps->signals().empty());
  EXPECT_EQ(log.lines("MorvikManagerService"),
            std::vector<std::string>{"I Starting SERVICE 1"});

  // Once the child exists, a stop reaches it.
  mService->stopService(stopRequest(SERVICE_KESTREL));
  EXPECT_EQ(mOps->signals(), (std::vector<std::pair<pid_t, int>>{{kFirstPid, SIGTERM}}));
}

// The process calls themselves never signal more than one process.
TEST(ProcessOpsTest, KillRefusesPidsThatNameAGroupOrEveryProcess) {
  ProcessOps ops;
  for (const pid_t pid : {0, -1, -getpgrp()}) {
    errno = 0;
    // Signal 0 only checks, so a missing refusal harms nothing.
    EXPECT_EQ(ops.kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  EXPECT_EQ(ops.kill(getpid(), 0), 0);
}

TEST_F(ManagerServiceTest, ServicesRunSideBySideAndEndIndependently) {
  mService->startService(startRequest(SERVICE_KESTREL));
  mService->startService(startRequest(SERVICE_HERON_1));
  mOps->endChild(kFirstPid + 1, 7 << 8);
  ASSERT_EQ(mReports.first(3).back(), ended(10000, 7));

  mService->startService(startRequest(SERVICE_KESTREL));
  mService->startService(startRequest(SERVICE_HERON_1));
  EXPECT_EQ(mReports.first(5),
            (std::vector<Report>{started(1), started(10000), ended(10000, 7),
                                 refused(1, ERROR_SERVICE_ALREADY_RUNNING), started(10000)}));
}

TEST_F(ManagerServiceTest, DestroyedServiceReportsNothingMoreButItsWatchersStillReap) {
  mService->startService(startRequest(SERVICE_KESTREL));
  mService->startService(startRequest(SERVICE_MERLIN));
  mService.reset();

  mOps->endAllChildren();
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (mOps->reaped().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(mOps->reaped(), (std::set<pid_t>{kFirstPid, kFirstPid + 1}));
  EXPECT_EQ(mReports.all(), (std::vector<Report>{started(1), started(2)}));
  EXPECT_TRUE(mOps->signals().empty()) << "children are left running";
}

TEST_F(ManagerServiceTest, StartStopAndEndAreLogged) {
  morvik::testing::LogCapture log;
  mService->startService(startRequest(SERVICE_MERLIN, true));
  mService->stopService(stopRequest(SERVICE_MERLIN));
  mOps->endChild(kFirstPid, 3 << 8);
  ASSERT_EQ(mReports.first(2).size(), 2u);

  EXPECT_EQ(log.lines("MorvikManagerService"),
            (std::vector<std::string>{"I Starting SERVICE 2-dynamic", "I Stopping SERVICE 2",
                                      "I service 2 pid (1000) terminates, exit 3"}));
}

}  // namespace
}  // namespace MorvikManagerService
