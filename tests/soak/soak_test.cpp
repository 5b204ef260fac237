// The whole daemon under a long mixed load in the simulated device: a log
// flood from several writers, pushes and deletes, services that start, stop,
// get killed or exit on their own at random times, clock requests and
// suspends, and peers of all three endpoints that hang up and connect again.
// Afterwards nothing may be lost and the daemon must be back at the descriptors,
// threads and memory it started with.
//
// MORVIK_SOAK_SECONDS sets the duration (default 30), MORVIK_SOAK_SEED the
// seed of every choice (printed at the start; the default is fixed, so runs
// repeat the same requests, though the daemon's timing differs).
// scripts/soak.sh runs this test for longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "log_flood.h"
#include "manager_driver.h"
#include "power_driver.h"
#include "proc_view.h"
#include "sim/sim_device.h"
#include "soak_context.h"
#include "soak_random.h"

namespace morvik::soak {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kDefaultSeed = 20240611;
constexpr long kDefaultSeconds = 30;
// Memory the daemon may hold after the soak beyond what it held after the
// warm-up: allocator arenas and cached thread stacks that grow with the
// number of threads that ran at once settle at a level that depends on the
// load's peaks, not on its length. A leak grows with the duration instead.
constexpr long kMemoryToleranceKb = 2048;
// Under the sanitizers memory is not comparable (quarantined and shadow
// memory), so only descriptors and threads are checked there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryComparable = false;
#else
constexpr bool kMemoryComparable = true;
#endif

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

mode_t umaskOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// The daemon's resources once it has no child left and its thread count
// holds still (the watcher of a service ends right after its report).
std::optional<ProcessResources> settledResources(pid_t daemon) {
  std::optional<ProcessResources> last;
  int steady = 0;
  sim::waitUntil(
      [&] {
        auto now = readResources(daemon);
        if (!now || !childrenOf(daemon).empty()) {
          steady = 0;
        } else if (last && now->threads == last->threads && now->descriptors == last->descriptors) {
          ++steady;
        } else {
          steady = 0;
        }
        last = now;
        return steady >= 5;
      },
      30s);
  return last;
}

// True while the process exists and is not a zombie.
bool processAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The highest number in the daemon's "suspend channel: got message #N" lines.
long suspendsLogged(const std::string& err) {
  const std::string marker = "suspend channel: got message #";
  long highest = 0;
  for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    highest = std::max(highest, std::strtol(err.c_str() + at + marker.size(), nullptr, 10));
  }
  return highest;
}

TEST(SoakTest, DaemonUnderMixedLoadLosesNothingAndReturnsToItsResources) {
  const uint64_t seed = envNumber("MORVIK_SOAK_SEED", kDefaultSeed);
  const auto duration = std::chrono::seconds(envNumber("MORVIK_SOAK_SECONDS", kDefaultSeconds));
  printf("[ soak     ] seed %llu, %lld s (MORVIK_SOAK_SEED, MORVIK_SOAK_SECONDS)\n",
         static_cast<unsigned long long>(seed), static_cast<long long>(duration.count()));
  fflush(stdout);

  sim::SimDevice device;
  auto daemon = device.spawn({MORVIKMANAGER});
  const pid_t pid = daemon->pid();
  ASSERT_GT(pid, 0) << daemon->err();
  SoakContext context(&device, pid);
  LogFlood logs(&context, Random(seed * 3 + 1), SOAK_LOG_WRITER);
  PowerDriver power(&context, Random(seed * 3 + 2));
  ManagerDriver manager(&context, Random(seed * 3 + 3), umaskOf(pid));

  ASSERT_TRUE(logs.connect() && power.connect() && manager.connect()) << daemon->err();
  ASSERT_TRUE(logs.burst() && logs.waitForAll(60s));
  ASSERT_TRUE(power.warmUp());
  ASSERT_TRUE(manager.warmUp()) << daemon->err();
  const auto before = settledResources(pid);
  ASSERT_TRUE(before);
  printf("[ soak     ] after the warm-up: %s\n", describe(*before).c_str());
  fflush(stdout);

  // The drivers stop early once the daemon has gone.
  std::atomic<bool> checking{true};
  std::thread sentinel([&] {
    while (checking && !context.failed()) {
      if (!processAlive(pid)) context.fail("the daemon ended");
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto deadline = SoakContext::Clock::now() + duration;
  std::thread logThread([&] { logs.run(deadline); });
  std::thread powerThread([&] { power.run(deadline); });
  manager.run(deadline);
  powerThread.join();
  logThread.join();
  checking = false;
  sentinel.join();
  if (context.failed()) FAIL() << "the daemon's log:\n" << daemon->err().substr(0, 20000);
  EXPECT_TRUE(logs.waitForAll(60s));
  power.finish();
  manager.finish();
  const long suspends = power.counts().suspends;
  EXPECT_TRUE(sim::waitUntil([&] { return suspendsLogged(daemon->err()) >= suspends; }, 30s));
  EXPECT_EQ(suspendsLogged(daemon->err()), suspends);

  // Descriptors and threads come back exactly; memory within the tolerance.
  std::optional<ProcessResources> after;
  EXPECT_TRUE(sim::waitUntil(
      [&] {
        after = settledResources(pid);
        return after && after->descriptors == before->descriptors &&
               after->threads == before->threads;
      },
      30s));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->descriptors, before->descriptors);
  EXPECT_EQ(after->threads, before->threads);
  if (kMemoryComparable) {
    EXPECT_LE(after->anonKb, before->anonKb + kMemoryToleranceKb);
    EXPECT_LE(after->rssKb, before->rssKb + kMemoryToleranceKb);
  }

  const auto l = logs.counts();
  const auto p = power.counts();
  const auto m = manager.counts();
  printf("[ soak     ] after the soak:  %s\n", describe(*after).c_str());
  printf("[ soak     ] log: %ld bursts, %ld entries accepted, %ld came back, %ld out of order, "
         "%ld other records, %ld reconnections\n",
         l.bursts, l.accepted, l.received, l.misordered, l.others, l.reconnects);
  printf("[ soak     ] power: %ld clock requests (%ld answered), %ld suspends, %ld reconnections\n",
         p.clocks, p.answered, p.suspends, p.reconnects);
  printf("[ soak     ] manager: %ld batches, %ld starts, %ld exit reports, %ld stops, %ld kills, "
         "%ld refusals, %ld pushes (+%ld refused), %ld deletes (+%ld refused), "
         "%ld reconnections\n",
         m.batches, m.starts, m.exits, m.stops, m.kills, m.refusals, m.pushes, m.pushesRefused,
         m.deletes, m.deletesRefused, m.reconnects);
  fflush(stdout);
  EXPECT_EQ(l.received, l.accepted);
  EXPECT_EQ(l.misordered, 0);
  EXPECT_EQ(m.starts, m.exits);

  EXPECT_TRUE(daemon->running());
  const std::string err = daemon->err();
  EXPECT_EQ(err.find("Check failed"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 4000);
}

}  // namespace
}  // namespace morvik::soak
