// watchdog_bench DAEMON [SESSIONS] [ROUNDS] [PER_ROUND]
//
// Round trip of a watchdog record through the real daemon in a simulated
// device (an empty record on the watchdog channel of the manager endpoint,
// answered by an empty record) next to a bare seqpacket ping-pong between
// two processes with the same 16-byte record. Two more series say where
// the difference goes: the daemon asked with plain blocking calls instead
// of the peer library, and the bare echo answering from a second thread as
// the link does. The series alternate in blocks of PER_ROUND round trips so
// that all see the same load of the machine; medians over all rounds of all
// sessions (a fresh daemon each) are compared.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel_ids.h"
#include "support/bare_echo.h"
#include "support/device_daemon.h"
#include "support/goal_line.h"
#include "support/samples.h"

namespace {

using namespace std::chrono_literals;
using morvik::bench::BareEcho;
using morvik::bench::DeviceDaemon;
using morvik::bench::Samples;

constexpr size_t kLinkHeaderSize = 16;

double watchdogRoundTripNs(DeviceDaemon& daemon) {
  morvik::peer::LinkPeer& manager = daemon.manager();
  const auto start = std::chrono::steady_clock::now();
  if (manager.send(WATCHDOG, nullptr, 0) != 0) daemon.fail("cannot send the watchdog record");
  const auto deadline = start + 10s;
  morvik::peer::LinkRecord record;
  do {
    if (manager.receive(&record, deadline) != 0) daemon.fail("no watchdog answer");
  } while (record.channel != WATCHDOG);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
      .count();
}

// The same round trip on the same connection with one blocking send and one
// blocking receive: the daemon's share without the peer library's.
double rawWatchdogRoundTripNs(DeviceDaemon& daemon) {
  const int fd = daemon.manager().fd();
  uint8_t header[kLinkHeaderSize] = {};
  const uint32_t channel = WATCHDOG;
  memcpy(header, &channel, sizeof(channel));  // little-endian host
  uint8_t answer[kLinkHeaderSize + 64];
  const auto start = std::chrono::steady_clock::now();
  while (send(fd, header, sizeof(header), MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) daemon.fail("cannot send the watchdog record");
  }
  for (;;) {
    const ssize_t n = recv(fd, answer, sizeof(answer), 0);
    if (n == static_cast<ssize_t>(kLinkHeaderSize) && memcmp(answer, header, 4) == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) daemon.fail("no watchdog answer");
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
      .count();
}


int runBenchmark(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: watchdog_bench DAEMON [SESSIONS] [ROUNDS] [PER_ROUND]\n");
    return 2;
  }
  const int sessions = argc > 2 ? atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  const int perRound = argc > 4 ? atoi(argv[4]) : 250;

  // Where the scheduler places a set of communicating threads on a busy
  // machine can make one set's round trips ten times another's for as long
  // as they live. So every session starts a fresh daemon, and every round
  // fresh echo processes, and the medians are taken over all of them.
  Samples whole, raw, floor, floorHandoff;
  for (int session = 0; session < sessions; ++session) {
    DeviceDaemon daemon(argv[1]);
    // Warm the daemon up: it starts its channel worker on first use.
    for (int i = 0; i < 50; ++i) {
      watchdogRoundTripNs(daemon);
      rawWatchdogRoundTripNs(daemon);
    }
    Samples sessionWhole, sessionFloor;
    for (int round = 0; round < rounds; ++round) {
      BareEcho bare;
      BareEcho handoff(BareEcho::Mode::kHandoff);
      for (int i = 0; i < 20; ++i) {
        bare.roundTripNs(kLinkHeaderSize);
        handoff.roundTripNs(kLinkHeaderSize);
      }
      for (int i = 0; i < perRound; ++i) {
        const double ns = bare.roundTripNs(kLinkHeaderSize);
        floor.add(ns);
        sessionFloor.add(ns);
      }
      for (int i = 0; i < perRound; ++i) {
        const double ns = watchdogRoundTripNs(daemon);
        whole.add(ns);
        sessionWhole.add(ns);
      }
      for (int i = 0; i < perRound; ++i) floorHandoff.add(handoff.roundTripNs(kLinkHeaderSize));
      for (int i = 0; i < perRound; ++i) raw.add(rawWatchdogRoundTripNs(daemon));
    }
    printf("session %d: daemon median %.1f us, bare median %.1f us\n", session + 1,
           sessionWhole.median() / 1000, sessionFloor.median() / 1000);
  }

  printf("watchdog round trip, %d sessions of %d rounds of %d\n", sessions, rounds, perRound);
  morvik::bench::printMicroseconds("daemon watchdog", whole);
  morvik::bench::printMicroseconds("bare seqpacket echo", floor);
  printf("where the difference goes:\n");
  morvik::bench::printMicroseconds("daemon, blocking client", raw);
  morvik::bench::printMicroseconds("bare echo, 2nd thread", floorHandoff);
  morvik::bench::printGoal("watchdog round trip",
                           morvik::bench::withUnit(whole.median() / 1000, "us"),
                           morvik::bench::withUnit(floor.median() / 1000, "us bare"),
                           whole.median() / floor.median(), morvik::bench::Want::kAtMost, 1.3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return morvik::bench::runBenchmarkMain(runBenchmark, argc, argv);
}
