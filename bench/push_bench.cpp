// push_bench DAEMON [SIZE_MIB:ITERATIONS]...   (default 64:15 512:5)
//
// Pushed-file throughput of the real daemon in a simulated device: a sealed
// memfd of SIZE_MIB sent with a push request on the manager endpoint, timed
// from the send to the push answer, next to `cp` of a file of the same size
// on the same file system (the device's /data). Pushes and copies alternate,
// every target is removed before its run, so both write a new file, and
// each pair starts once the daemon has unmapped the previous transfer.
// For the largest size one more push runs while a thread samples the
// daemon's /proc/<pid>/smaps_rollup: its anonymous memory must not grow by
// the size of the transfer (the daemon writes from the mapped memfd instead
// of a copy).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <peer/memfd.h>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"
#include "support/device_daemon.h"
#include "support/goal_line.h"
#include "support/process_memory.h"
#include "support/samples.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using morvik::bench::DeviceDaemon;
using morvik::bench::MemoryUse;
using morvik::bench::Samples;
using morvik::peer::UniqueFd;
namespace proto = ::MorvikManagerService;

constexpr proto::Service kService = proto::SERVICE_PLOVER;
constexpr char kPushedName[] = "bench_push";
constexpr uint64_t kMiB = 1 << 20;
constexpr long kMemoryGoalKb = 32 * 1024;

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file of `size` bytes that do not compress or repeat in pages.
void writeSourceFile(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path + ": " + strerror(errno));
  std::vector<uint64_t> chunk(kMiB / sizeof(uint64_t));
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (uint64_t& word : chunk) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      word = state;
    }
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kMiB, size - done));
    if (write(fd, chunk.data(), length) != static_cast<ssize_t>(length)) die("cannot write " + path);
  }
  close(fd);
}

bool sameContent(const std::string& a, const std::string& b) {
  FILE* fa = fopen(a.c_str(), "re");
  FILE* fb = fopen(b.c_str(), "re");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> ba(kMiB), bb(kMiB);
  while (same) {
    const size_t na = fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && memcmp(ba.data(), bb.data(), na) == 0;
    if (na == 0) break;
  }
  if (fa != nullptr) fclose(fa);
  if (fb != nullptr) fclose(fb);
  return same;
}

double cpSeconds(const std::string& from, const std::string& to) {
  unlink(to.c_str());
  char* const argv[] = {const_cast<char*>("cp"), const_cast<char*>(from.c_str()),
                        const_cast<char*>(to.c_str()), nullptr};
  const auto begin = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) die("cannot run cp");
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = secondsSince(begin);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cp failed");
  return seconds;
}

// The daemon unmaps a transfer only after it has answered; the next run
// waits for that, so that no run pays for the one before.
void awaitDaemonSettled(DeviceDaemon& daemon, long idleRssKb) {
  const auto deadline = Clock::now() + 10s;
  while (morvik::bench::readMemoryUse(daemon.pid()).rssKb > idleRssKb + 16 * 1024 &&
         Clock::now() < deadline) {
    usleep(1000);
  }
}

double pushSeconds(DeviceDaemon& daemon, int memfd, uint64_t size, const std::string& target) {
  unlink(target.c_str());
  proto::PushFileRequest request;
  request.set_service(kService);
  request.set_file_path(kPushedName);
  request.set_file_size(size);
  request.set_file_mode(0644);
  const auto begin = Clock::now();
  if (daemon.send(PUSH_FILE, request, memfd, size) != 0) daemon.fail("cannot send the push");
  proto::PushFileResponse response;
  if (!daemon.receive(PUSH_FILE, &response, 120s)) daemon.fail("no answer to the push");
  const double seconds = secondsSince(begin);
  if (response.error() != proto::ERROR_NONE) {
    daemon.fail("the push failed: error " + std::to_string(response.error()));
  }
  return seconds;
}

struct SizeRun {
  uint64_t mib;
  int iterations;
};

std::vector<SizeRun> parseSizes(int argc, char** argv) {
  std::vector<SizeRun> sizes;
  for (int i = 2; i < argc; ++i) {
    SizeRun run{};
    if (sscanf(argv[i], "%lu:%d", &run.mib, &run.iterations) != 2 || run.mib == 0 ||
        run.iterations < 1) {
      die(std::string("bad size: ") + argv[i] + " (want SIZE_MIB:ITERATIONS)");
    }
    sizes.push_back(run);
  }
  if (sizes.empty()) sizes = {{64, 15}, {512, 5}};
  return sizes;
}

void measureMemory(DeviceDaemon& daemon, int memfd, uint64_t size, const std::string& target,
                   long idleRssKb) {
  const pid_t pid = daemon.pid();
  awaitDaemonSettled(daemon, idleRssKb);
  const MemoryUse before = morvik::bench::readMemoryUse(pid);
  morvik::bench::MemoryPeakSampler sampler(pid);
  const double seconds = pushSeconds(daemon, memfd, size, target);
  const MemoryUse peak = sampler.stop();
  const MemoryUse after = morvik::bench::readMemoryUse(pid);
  printf("daemon memory during a %lu MiB push (%d samples over %.2f s), kB before / peak / after:\n",
         static_cast<unsigned long>(size / kMiB), sampler.samples(), seconds);
  printf("  Anonymous      %8ld / %8ld / %8ld\n", before.anonymousKb, peak.anonymousKb,
         after.anonymousKb);
  printf("  Private_Dirty  %8ld / %8ld / %8ld  (includes memfd pages only the daemon maps)\n",
         before.privateDirtyKb, peak.privateDirtyKb, after.privateDirtyKb);
  printf("  Shared         %8ld / %8ld / %8ld\n", before.sharedKb, peak.sharedKb, after.sharedKb);
  printf("  Rss            %8ld / %8ld / %8ld\n", before.rssKb, peak.rssKb, after.rssKb);
  const long growthKb = peak.anonymousKb - before.anonymousKb;
  morvik::bench::printGoal(
      "push " + std::to_string(size / kMiB) + " MiB: daemon anonymous memory growth",
      morvik::bench::withUnit(growthKb / 1024.0, "MiB"),
      morvik::bench::withUnit(kMemoryGoalKb / 1024.0, "MiB allowed"),
      static_cast<double>(growthKb) / kMemoryGoalKb, morvik::bench::Want::kAtMost, 1.0);
}

int runBenchmark(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: push_bench DAEMON [SIZE_MIB:ITERATIONS]...\n");
    return 2;
  }
  const std::vector<SizeRun> sizes = parseSizes(argc, argv);

  DeviceDaemon daemon(argv[1]);
  morvik::sim::SimDevice& device = daemon.device();
  device.writeFile("/data/bench/.keep", "");
  const std::string source = device.hostPath("/data/bench/source");
  const std::string copy = device.hostPath("/data/bench/copy");
  const std::string pushed =
      device.hostPath("/data/services/" + std::to_string(kService) + "/" + kPushedName);

  const long idleRssKb = morvik::bench::readMemoryUse(daemon.pid()).rssKb;
  uint64_t largest = 0;
  for (const SizeRun& run : sizes) largest = std::max(largest, run.mib);

  for (const SizeRun& run : sizes) {
    const uint64_t size = run.mib * kMiB;
    writeSourceFile(source, size);
    UniqueFd memfd;
    uint64_t memfdSize = 0;
    if (const int r = morvik::peer::makeMemfdFromFile(source, &memfd, &memfdSize); r != 0) {
      die(std::string("cannot make the memfd: ") + strerror(-r));
    }

    // One of each untimed, to settle the page cache and check the result.
    cpSeconds(source, copy);
    pushSeconds(daemon, memfd.get(), size, pushed);
    if (!sameContent(source, pushed)) die("the pushed file differs from the source");

    Samples push, cp;
    const auto timeCp = [&] {
      awaitDaemonSettled(daemon, idleRssKb);
      cp.add(cpSeconds(source, copy));
    };
    const auto timePush = [&] {
      awaitDaemonSettled(daemon, idleRssKb);
      push.add(pushSeconds(daemon, memfd.get(), size, pushed));
    };
    for (int i = 0; i < run.iterations; ++i) {
      if (i % 2 == 0) {
        timeCp();
        timePush();
      } else {
        timePush();
        timeCp();
      }
    }
    const double pushRate = run.mib / push.median();
    const double cpRate = run.mib / cp.median();
    printf("push %lu MiB, %d iterations: push median %.1f ms (%.0f MiB/s, best %.1f ms), "
           "cp median %.1f ms (%.0f MiB/s, best %.1f ms)\n",
           static_cast<unsigned long>(run.mib), run.iterations, push.median() * 1000, pushRate,
           push.min() * 1000, cp.median() * 1000, cpRate, cp.min() * 1000);
    morvik::bench::printGoal("push " + std::to_string(run.mib) + " MiB throughput",
                             morvik::bench::withUnit(pushRate, "MiB/s"),
                             morvik::bench::withUnit(cpRate, "MiB/s cp"), pushRate / cpRate,
                             morvik::bench::Want::kAtLeast, 0.7);
    if (run.mib == largest) measureMemory(daemon, memfd.get(), size, pushed, idleRssKb);
    unlink(copy.c_str());
    unlink(pushed.c_str());
  }
  unlink(source.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return morvik::bench::runBenchmarkMain(runBenchmark, argc, argv);
}
