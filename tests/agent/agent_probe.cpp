#include "agent_probe.h"

#include <regex>

#include "sim/wait_until.h"

namespace morvik::agenttest {

AgentCounters AgentProbe::read() {
  const ctltest::CtlResult result = mCtl->run({"agent", "status"});
  AgentCounters counters;
  std::smatch match;
  if (std::regex_search(result.out, match, std::regex("\\(pid ([0-9]+)\\)"))) {
    counters.pid = std::stoi(match[1]);
  }
  if (std::regex_search(result.out, match,
                        std::regex("requests forwarded: ([0-9]+); records delivered: ([0-9]+)"))) {
    counters.forwarded = std::stoull(match[1]);
    counters.delivered = std::stoull(match[2]);
  }
  return counters;
}

bool AgentProbe::waitForwarded(uint64_t forwarded, std::chrono::milliseconds timeout) {
  return sim::waitUntil([&] { return read().forwarded > forwarded; }, timeout);
}

bool AgentProbe::waitDelivered(uint64_t delivered, std::chrono::milliseconds timeout) {
  return sim::waitUntil([&] { return read().delivered > delivered; }, timeout);
}

}  // namespace morvik::agenttest
