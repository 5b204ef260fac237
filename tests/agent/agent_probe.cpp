/*
 * Runs `agent status` through the control process and pulls the numbers that follow fixed labels
 * out of its output; the wait methods repeat that read until a counter passes a given value.
 */
#include "agent_probe.h"

#include <cstdlib>
#include <string>

#include "sim/wait_until.h"

namespace morvik::agenttest {

namespace {

// The number that follows `label` in `text`; 0 when there is none.
uint64_t numberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  // strtoull reads the digits right after the label and stops at the first non-digit, so "(pid
  // 412)" gives 412; a label followed by no digits also gives 0.
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

}  // namespace

AgentCounters AgentProbe::read() {
  const ctltest::CtlResult result = mCtl->run({"agent", "status"});
  AgentCounters counters;
  // A failed status run leaves the defaults: pid -1 and both counters 0.
  if (result.status != 0) return counters;
  counters.pid = static_cast<pid_t>(numberAfter(result.out, "(pid "));
  counters.forwarded = numberAfter(result.out, "requests forwarded: ");
  counters.delivered = numberAfter(result.out, "records delivered: ");
  return counters;
}

bool AgentProbe::waitForwarded(uint64_t forwarded, std::chrono::milliseconds timeout) {
  // The test is strictly greater, so passing a count read before an action waits until that action
  // adds to it; each poll runs a whole status command.
  return sim::waitUntil([&] { return read().forwarded > forwarded; }, timeout);
}

bool AgentProbe::waitDelivered(uint64_t delivered, std::chrono::milliseconds timeout) {
  return sim::waitUntil([&] { return read().delivered > delivered; }, timeout);
}

}  // namespace morvik::agenttest
