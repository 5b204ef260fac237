// The agent in this process against a stand-in daemon that answers delete
// requests slowly: many commands at once, some leaving with their request
// in flight. Every answer reaches the command that asked (by the path it
// echoes), the daemon never has more than the window of one channel in
// flight, and the agent never drops the daemon's connection.
#include "agent.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <agent/agent_protocol.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>
#include <peer/link_wire.h>

#include "agent_socket.h"
#include "morvikmanager.pb.h"

namespace morvik::agent {
namespace {

using namespace std::chrono_literals;
using peer::LinkPeer;
using peer::LinkRecord;
using peer::UniqueFd;
namespace wire = peer::wire;
namespace proto = ::MorvikManagerService;

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 60;

std::vector<uint8_t> serialized(const google::protobuf::MessageLite& message) {
  std::vector<uint8_t> bytes(message.ByteSizeLong());
  message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// The manager endpoint of a daemon that keeps every delete waiting until
// several are there (or a millisecond passed), then answers the oldest.
class SlowDaemon {
 public:
  explicit SlowDaemon(const std::string& linkDir) {
    EXPECT_EQ(listenAt(LinkPeer::endpointPath(linkDir, wire::kManagerEndpoint), &mListener), 0);
    mThread = std::thread([this] { serve(); });
  }
  ~SlowDaemon() {
    mStop = true;
    mThread.join();
  }
  int maxInFlight() const { return mMaxInFlight; }
  int answered() const { return mAnswered; }
  int connections() const { return mConnections; }
  bool answerFailed() const { return mAnswerFailed; }

 private:
  void serve() {
    LinkPeer peer;
    std::deque<proto::DeleteFileRequest> waiting;
    while (!mStop) {
      if (!peer.isConnected()) {
        pollfd p = {mListener.get(), POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        peer.adopt(UniqueFd(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        ++mConnections;
      }
      LinkRecord record;
      const int r = peer.receive(&record, 1ms);
      if (r == 0 && record.channel == wire::kDeleteFile) {
        proto::DeleteFileRequest request;
        request.ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size()));
        waiting.push_back(request);
        mMaxInFlight = std::max<int>(mMaxInFlight, static_cast<int>(waiting.size()));
        continue;
      }
      if (r != 0 && r != -ETIMEDOUT) {
        peer.close();
        continue;
      }
      if (!waiting.empty()) {
        proto::DeleteFileResponse response;
        response.set_service(waiting.front().service());
        response.set_error(proto::ERROR_NONE);
        response.set_file_path(waiting.front().file_path());
        waiting.pop_front();
        const auto bytes = serialized(response);
        ++mAnswered;  // before the agent can see the answer
        if (peer.send(wire::kDeleteFile, bytes.data(), bytes.size()) != 0) mAnswerFailed = true;
      }
    }
  }

  UniqueFd mListener;
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<int> mMaxInFlight{0};
  std::atomic<int> mAnswered{0};
  std::atomic<int> mConnections{0};
  std::atomic<bool> mAnswerFailed{false};
};

// One command: deletes of its own paths, every `leaveEvery`th one
// abandoned right after sending. Returns why it failed, or "".
std::string runClient(const std::string& socketPath, int index, int leaveEvery) {
  LinkPeer peer;
  for (int n = 0; n < kRequestsPerClient; ++n) {
    if (!peer.isConnected() && peer.connectPath(socketPath, 10s) != 0) return "cannot connect";
    proto::DeleteFileRequest request;
    request.set_service(proto::SERVICE_MERLIN);
    request.set_file_path("c" + std::to_string(index) + "/" + std::to_string(n));
    const auto bytes = serialized(request);
    if (peer.send(linkChannel(wire::kManagerEndpoint, wire::kDeleteFile), bytes.data(),
                  bytes.size()) != 0) {
      return "cannot send";
    }
    if (leaveEvery != 0 && n % leaveEvery == leaveEvery - 1) {
      peer.close();  // gone with the request in flight
      continue;
    }
    LinkRecord record;
    if (peer.receive(&record, 10s) != 0) return "no answer to " + request.file_path();
    proto::DeleteFileResponse response;
    response.ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size()));
    if (record.channel != linkChannel(wire::kManagerEndpoint, wire::kDeleteFile) ||
        response.file_path() != request.file_path()) {
      return "asked for " + request.file_path() + ", answered " + response.file_path();
    }
  }
  return "";
}

TEST(AgentTest, ManyCommandsAtOnceEachGetTheirOwnAnswersWithinTheChannelWindow) {
  nimbari::testing::ScopedTempDir dir;
  const std::string socketPath = dir.path() + "/agent.sock";
  SlowDaemon daemon(dir.path());
  UniqueFd listener;
  ASSERT_EQ(listenAt(socketPath, &listener), 0);
  Agent agent(dir.path(), std::move(listener), socketPath);
  std::thread agentThread([&] { agent.run(); });

  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { failures[i] = runClient(socketPath, i, i % 2 ? 7 : 0); });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "command " << i;

  agent.requestStop();  // from another thread, as a signal handler would
  agentThread.join();
  EXPECT_LE(daemon.maxInFlight(), EndpointLink::kWindow);
  EXPECT_GT(daemon.maxInFlight(), 1) << "the commands overlapped at the daemon";
  // An abandoned request still waiting in the agent is dropped; one
  // already at the daemon is answered, and the answer discarded.
  const int abandoned = kClients / 2 * (kRequestsPerClient / 7);
  EXPECT_GE(daemon.answered(), kClients * kRequestsPerClient - abandoned);
  EXPECT_LE(daemon.answered(), kClients * kRequestsPerClient);
  EXPECT_FALSE(daemon.answerFailed());
  EXPECT_EQ(daemon.connections(), 1);
}

}  // namespace
}  // namespace morvik::agent
