// service_start_bench DAEMON [ITERATIONS]
//
// Start latency of a service through the real daemon in a simulated device:
// from sending the start request to receiving the "started" status report.
// Next to it, the bare cost of the same work: fork+exec of the same sample
// program until the exec has succeeded (a close-on-exec pipe reports it),
// and one bare link round trip (a seqpacket ping-pong between two
// processes). The goal allows 1.2x the bare start plus one round trip.
// Each iteration stops the service again (not timed); the daemon and the
// bare starts alternate. This process, which only takes the times, runs
// with a real-time policy when it may (see below).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"
#include "support/bare_echo.h"
#include "support/device_daemon.h"
#include "support/goal_line.h"
#include "support/samples.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvik::bench::BareEcho;
using morvik::bench::DeviceDaemon;
using morvik::bench::Samples;
namespace proto = ::MorvikManagerService;

constexpr proto::Service kService = proto::SERVICE_MERLIN;
constexpr char kProgram[] = "/system/bin/merlin_server";
// A start request and a status report are about this long on the link.
constexpr size_t kRecordSize = 24;

double nsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Waits for the report of kService in `state`; an error report or a timeout
// fails the benchmark.
void awaitReport(DeviceDaemon& daemon, proto::ServiceState state) {
  for (;;) {
    proto::ServiceStatusResponse report;
    if (!daemon.receive(SERVICE_STATUS, &report, 10s)) daemon.fail("no status report");
    if (report.service() != kService) continue;
    if (report.error() != proto::ERROR_NONE) {
      daemon.fail("the daemon refused: error " + std::to_string(report.error()));
    }
    if (report.state() == state) return;
  }
}

double daemonStartNs(DeviceDaemon& daemon) {
  proto::StartServiceRequest start;
  start.set_service(kService);
  const auto begin = Clock::now();
  if (daemon.send(START_SERVICE, start) != 0) daemon.fail("cannot send the start request");
  awaitReport(daemon, proto::SERVICE_STATE_STARTED);
  const double ns = nsSince(begin);

  proto::StopServiceRequest stop;
  stop.set_service(kService);
  if (daemon.send(STOP_SERVICE, stop) != 0) daemon.fail("cannot send the stop request");
  awaitReport(daemon, proto::SERVICE_STATE_EXITED);
  return ns;
}

void stopChild(pid_t pid) {
  kill(pid, SIGTERM);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// fork+exec as the daemon does it; the pipe's write end closes on exec, so
// end of file means the program runs.
double bareForkExecNs(const std::string& program) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
  }
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const auto begin = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    const char failed = 1;
    (void)!write(pipeFds[1], &failed, 1);
    _exit(127);
  }
  close(pipeFds[1]);
  char byte;
  ssize_t n;
  while ((n = read(pipeFds[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  const double ns = nsSince(begin);
  close(pipeFds[0]);
  if (pid < 0 || n != 0) throw std::runtime_error("cannot start " + program);
  stopChild(pid);
  return ns;
}

// posix_spawn returns once the program has been executed.
double bareSpawnNs(const std::string& program) {
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid;
  const auto begin = Clock::now();
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot spawn " + program);
  }
  const double ns = nsSince(begin);
  stopChild(pid);
  return ns;
}


int runBenchmark(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: service_start_bench DAEMON [ITERATIONS]\n");
    return 2;
  }
  const int iterations = argc > 2 ? atoi(argv[2]) : 300;

  // This process takes the times. On a machine whose cores are all busy its
  // own wake-up after the answer can wait for a whole scheduler slice (more
  // than a millisecond) while the new service starts up, which would be
  // counted against the daemon. A real-time policy lets it run at once; the
  // daemon and every program started here keep the normal policy
  // (SCHED_RESET_ON_FORK).
  sched_param realTime = {};
  realTime.sched_priority = 1;
  const bool timerIsRealTime =
      sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &realTime) == 0;
  if (!timerIsRealTime) {
    printf("note: no real-time policy for the timing process (%s); expect the medians to "
           "include its own wake-up delays\n",
           strerror(errno));
  }

  DeviceDaemon daemon(argv[1]);
  const std::string program = daemon.device().hostPath(kProgram);
  // The bare starts run the program with the same effects as the daemon's:
  // its log entries reach the device's log-writer socket, where the
  // daemon's log server takes them.
  setenv("NIMBARI_SOCKET_DIR", daemon.device().socketDir().c_str(), 1);
  BareEcho echo;
  for (int i = 0; i < 3; ++i) {
    daemonStartNs(daemon);
    bareForkExecNs(program);
  }

  Samples whole, forkExec, spawn, roundTrip;
  for (int i = 0; i < iterations; ++i) {
    whole.add(daemonStartNs(daemon));
    forkExec.add(bareForkExecNs(program));
    spawn.add(bareSpawnNs(program));
    for (int j = 0; j < 10; ++j) roundTrip.add(echo.roundTripNs(kRecordSize));
  }

  printf("service start, %d iterations\n", iterations);
  morvik::bench::printMicroseconds("daemon start -> started", whole);
  morvik::bench::printMicroseconds("bare fork+exec", forkExec);
  morvik::bench::printMicroseconds("bare posix_spawn", spawn);
  morvik::bench::printMicroseconds("bare link round trip", roundTrip);
  const double bare = forkExec.median() + roundTrip.median();
  const double limit = 1.2 * forkExec.median() + roundTrip.median();
  printf("limit 1.2 x fork+exec + round trip = %.1f us\n", limit / 1000);
  // The ratio is taken against the bare sum; the goal is the limit above
  // expressed in the same terms.
  morvik::bench::printGoal("service start", morvik::bench::withUnit(whole.median() / 1000, "us"),
                           morvik::bench::withUnit(bare / 1000, "us fork+exec+RTT"),
                           whole.median() / bare, morvik::bench::Want::kAtMost, limit / bare);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return morvik::bench::runBenchmarkMain(runBenchmark, argc, argv);
}
