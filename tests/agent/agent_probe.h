// What a test learns of the link directory's agent through `morvikctl agent
// status`: its process id and its counters of commands' requests forwarded
// to the daemon and of the daemon's records handed to commands. Tests wait
// on these counters instead of on time. One thread at a time.
#ifndef MORVIK_TESTS_AGENT_AGENT_PROBE_H
#define MORVIK_TESTS_AGENT_AGENT_PROBE_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "ctl_process.h"

namespace morvik::agenttest {

struct AgentCounters {
  pid_t pid = -1;  // -1: no agent answered
  uint64_t forwarded = 0;
  uint64_t delivered = 0;
};

class AgentProbe {
 public:
  explicit AgentProbe(ctltest::CtlProcess* ctl) : mCtl(ctl) {}

  AgentCounters read();
  // Waits until the agent has forwarded more than `forwarded` requests /
  // delivered more than `delivered` records.
  bool waitForwarded(uint64_t forwarded, std::chrono::milliseconds timeout);
  bool waitDelivered(uint64_t delivered, std::chrono::milliseconds timeout);

 private:
  ctltest::CtlProcess* mCtl;
};

}  // namespace morvik::agenttest

#endif  // MORVIK_TESTS_AGENT_AGENT_PROBE_H
