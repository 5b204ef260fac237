// Carries out one parsed morvikctl request through the link directory's
// agent (started when none runs): sends the request for the endpoint it
// concerns, waits for the answer and prints it. Results go to `out`, one
// line each and flushed at once (so that a reader of a pipe sees them as
// they come); errors go to `err` as one line starting with "morvikctl: ".
//
// One object per request; single-threaded; not copyable (owns the
// connection).
#ifndef MORVIK_HOST_MORVIKCTL_CTL_RUNNER_H
#define MORVIK_HOST_MORVIKCTL_CTL_RUNNER_H

#include <cstdint>
#include <ostream>
#include <string>

#include <peer/link_peer.h>
#include <agent/agent_launcher.h>

#include "command_line.h"

namespace google::protobuf {
class MessageLite;
}

namespace morvik::ctl {

class CtlRunner {
 public:
  CtlRunner(Command command, std::ostream& out, std::ostream& err);
  CtlRunner(const CtlRunner&) = delete;
  CtlRunner& operator=(const CtlRunner&) = delete;

  // Returns the exit status (exit_status.h).
  int run();

 private:
  using Clock = peer::LinkPeer::Clock;

  int start();
  int stop();
  int push();
  int remove();
  int ping();
  int clock();
  int suspend();
  int status();
  int watch();
  int logs();
  int agent();

  // 0, or the exit status after printing why. connectAgent() only reaches
  // the agent; connect() also names the endpoint the requests are for.
  int connectAgent();
  int connect(int endpoint);
  std::string linkDir() const;
  int send(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd = -1,
           uint64_t dmaSize = 0);
  int sendBytes(uint32_t channel, const void* payload, size_t size, int dmaFd = -1,
                uint64_t dmaSize = 0);
  // Waits for the next record on `channel` of the endpoint (or the agent's
  // own channel), dropping records of other channels. 0 with `*record`
  // filled; kExitLink after printing why (`what` names the awaited
  // answer); -ETIMEDOUT (nothing printed) when `quietTimeout` and the
  // deadline passed.
  int receive(uint32_t channel, peer::LinkRecord* record, Clock::time_point deadline,
              const std::string& what, bool quietTimeout = false);
  int receiveRecord(uint32_t agentChannel, peer::LinkRecord* record, Clock::time_point deadline,
                    const std::string& what, bool quietTimeout);
  // For a request that gets no answer: waits until the agent says the
  // daemon has read it. 0, or kExitLink after printing why.
  int awaitTaken(const std::string& what);
  // The agent's text answer to one of its own requests.
  int askAgent(uint32_t request, std::string* text);
  // Waits for the status report of the requested service and prints it:
  // the first report with an error, or with state `wantedState`.
  int awaitServiceReport(int wantedState, const std::string& request);
  int fail(int status, const std::string& message);
  void print(const std::string& line);

  Command mCommand;
  std::ostream& mOut;
  std::ostream& mErr;
  peer::LinkPeer mPeer;  // to the agent
  int mEndpoint = -1;
  std::string mEndpointPath;
  bool mTaken = false;      // the agent said the daemon read the last request
  bool mRestarted = false;  // the daemon's link or the agent went down with the request in flight
};

}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_CTL_RUNNER_H
