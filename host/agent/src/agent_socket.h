// The agent's place on the machine: its lock, which makes it the only agent
// of its link directory, and its listening socket.
#ifndef MORVIK_HOST_AGENT_AGENT_SOCKET_H
#define MORVIK_HOST_AGENT_AGENT_SOCKET_H

#include <string>

#include <peer/unique_fd.h>

namespace morvik::agent {

// Takes the lock at `lockPath` without waiting. 1 when taken (`*lock` holds
// it for as long as it lives), 0 when another process holds it, or a
// negative errno.
int takeAgentLock(const std::string& lockPath, peer::UniqueFd* lock);

// A non-blocking seqpacket socket listening at `path` (a stale file there is
// replaced: only the lock holder calls this). 0 or a negative errno.
int listenAt(const std::string& path, peer::UniqueFd* listener);

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_AGENT_SOCKET_H
