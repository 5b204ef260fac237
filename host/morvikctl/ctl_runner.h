// Carries out one parsed morvikctl request over the link: connects to the
// endpoint it concerns, sends the request, waits for the answer and prints
// it. Results go to `out`, one line each and flushed at once (so that a
// reader of a pipe sees them as they come); errors go to `err` as one line
// starting with "morvikctl: ".
//
// The daemon serves one peer per endpoint at a time: a request sent while
// another peer is being served waits in the socket until that peer leaves.
//
// One object per request; single-threaded; not copyable (owns the
// connection).
#ifndef MORVIK_HOST_MORVIKCTL_CTL_RUNNER_H
#define MORVIK_HOST_MORVIKCTL_CTL_RUNNER_H

#include <cstdint>
#include <ostream>
#include <string>

#include <peer/link_peer.h>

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
  int logs();

  // 0, or the exit status after printing why.
  int connect(int endpoint);
  int send(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd = -1,
           uint64_t dmaSize = 0);
  int sendBytes(uint32_t channel, const void* payload, size_t size, int dmaFd = -1,
                uint64_t dmaSize = 0);
  // Waits for the next record on `channel`, dropping records of other
  // channels. 0 with `*record` filled; kExitLink after printing why
  // (`what` names the awaited answer); -ETIMEDOUT (nothing printed) when
  // `quietTimeout` and the deadline passed.
  int receive(uint32_t channel, peer::LinkRecord* record, Clock::time_point deadline,
              const std::string& what, bool quietTimeout = false);
  // For a request that gets no answer: waits until the daemon has taken
  // what was sent, since the link drops the records of a peer that hangs up
  // before it is served. 0, or kExitLink after printing why.
  int awaitTaken(const std::string& what);
  // Waits for the status report of the requested service and prints it:
  // the first report with an error, or with state `wantedState`.
  int awaitServiceReport(int wantedState, const std::string& request);
  int fail(int status, const std::string& message);
  void print(const std::string& line);

  Command mCommand;
  std::ostream& mOut;
  std::ostream& mErr;
  peer::LinkPeer mPeer;
  std::string mEndpointPath;
};

}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_CTL_RUNNER_H
