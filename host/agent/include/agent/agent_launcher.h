// How a command reaches the agent of a link directory: connect to its
// socket, and when none answers there, start morvik-agent (found beside
// the calling program first, then on PATH) in a session of its own, wait
// until it is ready, and connect then. Single-threaded use; forks.
#ifndef MORVIK_HOST_AGENT_AGENT_LAUNCHER_H
#define MORVIK_HOST_AGENT_AGENT_LAUNCHER_H

#include <chrono>
#include <string>

#include <peer/link_peer.h>

namespace morvik::agent {

class AgentLauncher {
 public:
  static constexpr std::chrono::seconds kStartLimit{10};

  // `canonicalDir`: see canonicalLinkDir().
  explicit AgentLauncher(std::string canonicalDir);

  // Connects `peer` to the running agent; false when none answers.
  bool connectRunning(peer::LinkPeer* peer) const;
  // Connects `peer` to the agent, starting one first when none runs.
  // Empty on success, else one line saying why not.
  std::string connect(peer::LinkPeer* peer) const;
  // Starts an agent and waits until it is ready. Empty or why not.
  std::string start() const;

  // morvik-agent beside the running program, else on PATH; empty if neither.
  static std::string findProgram();

 private:
  std::string mDir;
};

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_AGENT_LAUNCHER_H
