// agent_bench DAEMON [ROUNDS [PART]]   PART: idle, loaded or logs (default all)
//
// The agent's share of the daemon's paths, with the real daemon in a
// simulated device and the real agent, talked to from this process as
// morvikctl talks to it:
//   1. idle: a watchdog round trip through the agent next to the same round
//      trip on a direct connection to the daemon (the rounds alternate,
//      since only one of them can hold the endpoint);
//   2. loaded: watchdog round trips through the agent while a push of
//      2 GiB - 1 (the largest the device takes) and four log writers at
//      full speed run; the 99.9th percentile against 1 ms;
//   3. logs: entries written at 20,000 a second reach a follower of the
//      agent; the 99th percentile of write-to-arrival against 1 ms.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <agent/agent_launcher.h>
#include <agent/agent_protocol.h>
#include <peer/link_peer.h>
#include <peer/link_wire.h>

#include "log/testing/log_datagram.h"
#include "morvikmanager.pb.h"
#include "sim/sim_device.h"
#include "support/goal_line.h"
#include "support/samples.h"

namespace {

using namespace std::chrono_literals;
using morvik::bench::Samples;
using morvik::peer::LinkPeer;
using morvik::peer::LinkRecord;
using morvik::peer::UniqueFd;
using Clock = std::chrono::steady_clock;
namespace agent = morvik::agent;
namespace wire = morvik::peer::wire;

constexpr uint64_t kLargestPush = (uint64_t{1} << 31) - 1;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double nanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A connection to the agent, as a command has one.
LinkPeer connectAgent(const std::string& linkDir) {
  LinkPeer peer;
  const std::string dir = agent::canonicalLinkDir(linkDir);
  if (std::string why = agent::AgentLauncher(dir).connect(&peer); !why.empty()) fail(why);
  const uint8_t wait[4] = {0x30, 0x75, 0, 0};  // 30 s for the daemon
  if (peer.send(agent::kHello, wait, sizeof(wait)) != 0) fail("cannot greet the agent");
  return peer;
}

void stopAgent(const std::string& linkDir) {
  LinkPeer peer;
  const std::string dir = agent::canonicalLinkDir(linkDir);
  if (!agent::AgentLauncher(dir).connectRunning(&peer)) return;
  peer.send(agent::kStop, nullptr, 0);
  LinkRecord record;
  while (peer.receive(&record, 20s) == 0) {
  }
  // Gone once its socket refuses.
  while (agent::AgentLauncher(dir).connectRunning(&peer)) std::this_thread::sleep_for(1ms);
}

// One watchdog round trip on `peer` with `channel` for the watchdog.
double roundTripNs(LinkPeer& peer, uint32_t channel) {
  const auto start = Clock::now();
  if (peer.send(channel, nullptr, 0) != 0) fail("cannot send the watchdog record");
  LinkRecord record;
  do {
    if (peer.receive(&record, start + 10s) != 0) fail("no watchdog answer");
  } while (record.channel != channel);
  return nanosSince(start);
}

void idleOverhead(morvik::sim::SimDevice& device, int rounds) {
  Samples direct, through;
  const uint32_t viaAgent = agent::linkChannel(wire::kManagerEndpoint, wire::kWatchdog);
  for (int round = 0; round < rounds; ++round) {
    {
      LinkPeer peer;
      if (peer.connect(wire::kManagerEndpoint, 30s, device.linkDir()) != 0) fail("no daemon");
      for (int i = 0; i < 100; ++i) roundTripNs(peer, wire::kWatchdog);
      for (int i = 0; i < 1000; ++i) direct.add(roundTripNs(peer, wire::kWatchdog));
    }
    {
      LinkPeer peer = connectAgent(device.linkDir());
      for (int i = 0; i < 100; ++i) roundTripNs(peer, viaAgent);
      for (int i = 0; i < 1000; ++i) through.add(roundTripNs(peer, viaAgent));
    }
    stopAgent(device.linkDir());
  }
  morvik::bench::printMicroseconds("watchdog, direct", direct);
  morvik::bench::printMicroseconds("watchdog, through agent", through);
  morvik::bench::printGoal("agent idle watchdog round trip",
                           morvik::bench::withUnit(through.median() / 1000, "us"),
                           morvik::bench::withUnit(direct.median() / 1000, "us direct"),
                           through.median() / direct.median(), morvik::bench::Want::kAtMost, 1.5);
}

UniqueFd sealedZeros(uint64_t size) {
  UniqueFd fd(memfd_create("bench-push", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    fail("cannot make the push's memfd");
  }
  return fd;
}

// Watchdog round trips while a push of 2 GiB - 1 and four log writers at
// full speed run; through the agent, or (`direct`) on one connection of our
// own for the push and the watchdog, as a peer did before the agent.
Samples watchdogUnderLoad(morvik::sim::SimDevice& device, bool direct) {
  LinkPeer watchdog;
  LinkPeer pusher;
  uint32_t watchdogChannel = wire::kWatchdog;
  uint32_t pushChannel = wire::kPushFile;
  if (direct) {
    if (watchdog.connect(wire::kManagerEndpoint, 30s, device.linkDir()) != 0) fail("no daemon");
  } else {
    watchdog = connectAgent(device.linkDir());
    pusher = connectAgent(device.linkDir());
    watchdogChannel = agent::linkChannel(wire::kManagerEndpoint, wire::kWatchdog);
    pushChannel = agent::linkChannel(wire::kManagerEndpoint, wire::kPushFile);
  }
  LinkPeer& push = direct ? watchdog : pusher;
  for (int i = 0; i < 100; ++i) roundTripNs(watchdog, watchdogChannel);

  std::vector<std::unique_ptr<morvik::sim::SimProcess>> writers;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(device.spawn(
        {LOG_FLOOD_WRITER, "/dev/socket/logdw", "w" + std::to_string(i), "1000000000"}));
  }
  UniqueFd memfd = sealedZeros(kLargestPush);
  MorvikManagerService::PushFileRequest request;
  request.set_service(MorvikManagerService::SERVICE_MERLIN);
  request.set_file_mode(0644);
  request.set_file_size(kLargestPush);
  request.set_file_path("bench.bin");
  std::string bytes = request.SerializeAsString();
  const auto began = Clock::now();
  if (push.send(pushChannel, bytes.data(), bytes.size(), memfd.get(), kLargestPush) != 0) {
    fail("cannot send the push");
  }
  Samples loaded;
  for (bool pushed = false; !pushed;) {
    // Direct, the push answer may come while a watchdog answer is awaited:
    // then roundTripNs() skips it, and the push counts as done.
    const auto start = Clock::now();
    if (watchdog.send(watchdogChannel, nullptr, 0) != 0) fail("cannot send the watchdog record");
    LinkRecord record;
    for (;;) {
      if (watchdog.receive(&record, start + 10s) != 0) fail("no watchdog answer");
      if (record.channel == pushChannel) pushed = true;
      if (record.channel == watchdogChannel) break;
    }
    loaded.add(nanosSince(start));
    if (!direct && pusher.tryReceive(&record) == 0 && record.channel == pushChannel) pushed = true;
    if (Clock::now() - began > 300s) fail("the push did not finish in 5 minutes");
  }
  const double seconds = nanosSince(began) / 1e9;
  for (auto& writer : writers) writer->killGroup(SIGKILL);
  const char* how = direct ? "direct" : "through agent";
  printf("push of %llu bytes took %.1f s with four log writers at full speed (%s)\n",
         static_cast<unsigned long long>(kLargestPush), seconds, how);
  printf("watchdog, loaded, %-13s median %.1f us  p99 %.1f us  p99.9 %.1f us  max %.1f us (%zu)\n",
         how, loaded.median() / 1000, loaded.quantile(0.99) / 1000,
         loaded.quantile(0.999) / 1000, loaded.max() / 1000, loaded.size());
  return loaded;
}

void logLatency(morvik::sim::SimDevice& device) {
  constexpr int kRate = 20'000;
  constexpr int kEntries = kRate * 3;
  LinkPeer follower = connectAgent(device.linkDir());
  const uint8_t minimum[4] = {2, 0, 0, 0};
  if (follower.send(agent::kFollow, minimum, sizeof(minimum)) != 0) fail("cannot follow");
  LinkRecord record;
  do {
    if (follower.receive(&record, 30s) != 0) fail("the agent did not start following");
  } while (record.channel != agent::kFollow);

  morvik::testing::DatagramSender sender(device.socketDir() + "/logdw");
  if (sender.connectNow() != 0) fail("cannot reach the log-writer socket");
  const auto tid = static_cast<unsigned int>(syscall(SYS_gettid));
  auto entry = [&](const std::string& message) {
    return morvik::testing::logDatagram(0, tid, morvik::testing::logPayload(6, "lat", message));
  };
  // The control record takes effect asynchronously: entries until one comes.
  const uint32_t logChannel = agent::linkChannel(wire::kLogEndpoint, wire::kLog);
  for (bool seen = false; !seen;) {
    sender.send(entry("sync"));
    while (follower.receive(&record, 50ms) == 0) seen |= record.channel == logChannel;
  }

  std::vector<std::atomic<int64_t>> sent(kEntries);
  std::thread writer([&] {
    prctl(PR_SET_TIMERSLACK, 1);
    const auto start = Clock::now();
    for (int i = 0; i < kEntries; ++i) {
      const auto due = start + std::chrono::nanoseconds(int64_t{1'000'000'000} * i / kRate);
      std::this_thread::sleep_until(due);
      sent[i] = Clock::now().time_since_epoch().count();
      sender.send(entry("n " + std::to_string(i)));
    }
  });
  Samples latency;
  int received = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(kEntries / kRate + 10);
  while (received < kEntries && follower.receive(&record, deadline) == 0) {
    const int64_t now = Clock::now().time_since_epoch().count();
    if (record.channel != logChannel || record.payload.size() < 27) continue;
    const char* text = reinterpret_cast<const char*>(record.payload.data()) + 27;  // after priority
    const char* message = text + strnlen(text, 64) + 1;
    if (strncmp(message, "n ", 2) != 0) continue;
    const int i = atoi(message + 2);
    if (i < 0 || i >= kEntries || sent[i] == 0) continue;
    latency.add(static_cast<double>(now - sent[i]));
    ++received;
  }
  writer.join();
  printf("log entries: %d written at %d/s, %d arrived\n", kEntries, kRate, received);
  morvik::bench::printMicroseconds("log entry to follower", latency);
  printf("log entry to follower p99 %.1f us  p99.9 %.1f us\n", latency.quantile(0.99) / 1000,
         latency.quantile(0.999) / 1000);
  morvik::bench::printGoal("log entry to an agent follower p99 at 20000/s",
                           morvik::bench::withUnit(latency.quantile(0.99) / 1000, "us"),
                           "1000 us", latency.quantile(0.99) / 1e6,
                           morvik::bench::Want::kAtMost, 1.0);
}

int run(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: agent_bench DAEMON [ROUNDS [idle|loaded|logs]]\n");
    return 2;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  const std::string part = argc > 3 ? argv[3] : "";
  const auto wanted = [&](const char* name) { return part.empty() || part == name; };
  // The agent is found on PATH when it is not beside this program.
  const std::string agentDir = std::string(MORVIK_AGENT).substr(0, std::string(MORVIK_AGENT).rfind('/'));
  const char* path = getenv("PATH");
  setenv("PATH", (agentDir + ":" + (path != nullptr ? path : "")).c_str(), 1);
  signal(SIGPIPE, SIG_IGN);

  morvik::sim::SimDevice device;
  auto daemon = device.spawn({argv[1]});
  try {
    if (wanted("idle")) idleOverhead(device, rounds);
    if (wanted("loaded")) {
      // The same load on a direct connection first: what the machine allows.
      const Samples bare = watchdogUnderLoad(device, true);
      const Samples loaded = watchdogUnderLoad(device, false);
      printf("INFO agent watchdog p99.9 under load %.1f us, direct %.1f us\n",
             loaded.quantile(0.999) / 1000, bare.quantile(0.999) / 1000);
      morvik::bench::printGoal("agent watchdog p99.9 during a 2 GiB push and 4 log floods",
                               morvik::bench::withUnit(loaded.quantile(0.999) / 1000, "us"),
                               "1000 us", loaded.quantile(0.999) / 1e6,
                               morvik::bench::Want::kAtMost, 1.0);
    }
    if (wanted("logs")) logLatency(device);
  } catch (const std::exception& e) {
    fprintf(stderr, "agent_bench: %s\ndaemon:\n%s\n", e.what(), daemon->err().c_str());
    stopAgent(device.linkDir());
    return 1;
  }
  stopAgent(device.linkDir());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
