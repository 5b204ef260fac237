// One request of a command on its way to the daemon, as the agent holds it
// until the daemon's link may take it.
#ifndef MORVIK_HOST_AGENT_LINK_REQUEST_H
#define MORVIK_HOST_AGENT_LINK_REQUEST_H

#include <chrono>
#include <cstdint>
#include <vector>

#include <peer/unique_fd.h>

namespace morvik::agent {

struct LinkRequest {
  enum class Kind { kPlain, kStart, kStop, kLogControl };

  uint64_t client = 0;     // the command that sent it
  uint32_t channel = 0;    // the channel of its endpoint
  std::vector<uint8_t> payload;
  peer::UniqueFd dmaFd;
  uint64_t dmaSize = 0;
  bool answered = false;   // the daemon answers it on the same channel
  Kind kind = Kind::kPlain;
  int service = 0;         // start and stop: the service concerned
  // Until when an absent daemon is waited for before the command hears so.
  std::chrono::steady_clock::time_point connectDeadline;
};

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_LINK_REQUEST_H
