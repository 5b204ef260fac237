// How morvikctl talks to morvik-agent: the link's own record format (see
// peer/link_peer.h) over the agent's seqpacket socket, with the record's
// channel field saying what a record is.
//
// A request for the daemon travels as the link record it becomes, with the
// endpoint folded into the channel (linkChannel()); its answer, status
// reports and log records come back the same way. Channels with the top bit
// set are the agent's own (the constants below). Paths of the agent's
// socket and lock: agentDirectory() and the helpers beside it. Pure
// functions and constants; any thread.
#ifndef MORVIK_HOST_AGENT_AGENT_PROTOCOL_H
#define MORVIK_HOST_AGENT_AGENT_PROTOCOL_H

#include <cstdint>
#include <string>
#include <vector>

namespace morvik::agent {

// A link channel as the agent's record channel: endpoint * 256 + channel.
constexpr uint32_t linkChannel(int endpoint, uint32_t channel) {
  return static_cast<uint32_t>(endpoint) << 8 | (channel & 0xff);
}
constexpr int endpointOf(uint32_t agentChannel) { return static_cast<int>(agentChannel >> 8 & 0x7f); }
constexpr uint32_t channelOf(uint32_t agentChannel) { return agentChannel & 0xff; }

constexpr uint32_t kAgentBit = 0x80000000u;
constexpr bool isAgentChannel(uint32_t channel) { return (channel & kAgentBit) != 0; }

// Command to agent.
constexpr uint32_t kHello = kAgentBit | 1;     // u32 milliseconds an absent daemon is waited for
constexpr uint32_t kWatch = kAgentBit | 2;     // every status report from now on; answered kWatch
constexpr uint32_t kFollow = kAgentBit | 3;    // i32 minimum priority; answered kFollow, then log records
constexpr uint32_t kSnapshot = kAgentBit | 4;  // answered kSnapshot with snapshot lines (below)
constexpr uint32_t kInfo = kAgentBit | 5;      // answered kInfo with "key value" lines
constexpr uint32_t kStop = kAgentBit | 6;      // ends the agent; answered kStop
// Agent to command.
constexpr uint32_t kTaken = kAgentBit | 16;    // u32 link channel: the daemon took that request
constexpr uint32_t kError = kAgentBit | 17;    // u32 error kind, u32 link channel, then text
constexpr uint32_t kDropped = kAgentBit | 18;  // u64 log entries this follower lost
constexpr uint32_t kRestarted = kAgentBit | 19;  // the daemon's link went down and came back

// Kinds of kError.
constexpr uint32_t kErrorNoDaemon = 1;    // no daemon to send to within the wait
constexpr uint32_t kErrorRestarted = 2;   // the link went down with the request in flight
constexpr uint32_t kErrorBadRequest = 3;  // the agent refused a malformed request
constexpr uint32_t kErrorStopping = 4;    // the agent is ending

// Snapshot lines: "running SERVICE SINCE_MS", "exited SERVICE CODE AT_MS",
// "since AGENT_START_MS", "restart AT_MS" (milliseconds of the real-time
// clock).

// The directory of this user's agents: ${XDG_RUNTIME_DIR:-/tmp}/morvik-agent-UID.
std::string agentDirectory();
// The canonical form of a link directory (symbolic links resolved); empty
// with errno set when it does not exist.
std::string canonicalLinkDir(const std::string& linkDir);
// The socket and lock of the agent of a canonical link directory, named
// by a hash of it.
std::string agentSocketPath(const std::string& canonicalDir);
std::string agentLockPath(const std::string& canonicalDir);
std::string agentLogPath(const std::string& canonicalDir);
// Creates the agent directory if needed (mode 0700) and checks that only
// this user can reach it. Empty on success, else why not.
std::string prepareAgentDirectory();

// Little-endian field helpers for the records above.
void appendU32(std::vector<uint8_t>* out, uint32_t value);
void appendU64(std::vector<uint8_t>* out, uint64_t value);
uint32_t readU32(const std::vector<uint8_t>& in, size_t at);
uint64_t readU64(const std::vector<uint8_t>& in, size_t at);

}  // namespace morvik::agent

#endif  // MORVIK_HOST_AGENT_AGENT_PROTOCOL_H
