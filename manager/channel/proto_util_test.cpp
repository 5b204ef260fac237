// Protobuf messages over a real link: what SendProto puts on the wire and
// what a FunctionHandler hands to MessageToProto.
#include "channel/proto_util.h"

#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel_ids.h"
#include "channel/function_handler.h"
#include "morvikmanager.pb.h"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using google::protobuf::MessageLite;
using peer::LinkPeer;
using peer::LinkRecord;

class ProtoUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDir.empty());
    // Sets MORVIK_LINK_DIR to the temporary directory for the whole test; the peer is also given
    // mDir explicitly.
    setenv("MORVIK_LINK_DIR", mDir.c_str(), 1);
  }
  void TearDown() override {
    // Reverse of SetUp: the Comm is destroyed before MORVIK_LINK_DIR is removed.
    mComm.reset();
    unsetenv("MORVIK_LINK_DIR");
  }

  // Opens MANAGER_ENDPOINT and connects a peer that the Comm has accepted.
  void connect(int channel, Handler* handler) {
    mComm = Comm::Create(Comm::Type::LINK);
    mComm->RegisterHandler(channel, handler);
    ASSERT_EQ(mComm->Open(MANAGER_ENDPOINT), 0);
    ASSERT_EQ(mComm->StartReceiving(), 0);
    // The peer retries for up to 10 s while the endpoint socket does not exist yet or refuses.
    ASSERT_EQ(mPeer.connect(MANAGER_ENDPOINT, 10s, mDir), 0);
  }

  nimbari::testing::ScopedTempDir mTemp;
  const std::string mDir = mTemp.path();
  std::unique_ptr<Comm> mComm;
  LinkPeer mPeer;
};

// The reference encoding that received payloads are compared with.
std::vector<uint8_t> serialise(const MessageLite& message) {
  std::vector<uint8_t> out(message.ByteSizeLong());
  EXPECT_TRUE(message.SerializeToArray(out.data(), static_cast<int>(out.size())));
  return out;
}

TEST_F(ProtoUtilTest, SendProtoPutsExactlyTheSerialisedBytesOnTheWire) {
  MorvikManagerService::PushFileResponse push;
  push.set_service(MorvikManagerService::SERVICE_HERON_1);
  push.set_error(MorvikManagerService::ERROR_PUSH_FILE_FAILED);
  // A 3000-byte path makes this payload far longer than the others.
  push.set_file_path(std::string(3000, 'p'));
  MorvikManagerService::ServiceStatusResponse exited;
  exited.set_service(MorvikManagerService::SERVICE_MERLIN);
  exited.set_error(MorvikManagerService::ERROR_NONE);
  exited.set_state(MorvikManagerService::SERVICE_STATE_EXITED);
  exited.set_exit_code(-1);
  // No field set: it serialises to zero bytes, so SendProto sends a record with an empty payload.
  MorvikManagerService::ClockResponse empty;
  const struct {
    const char* name;
    const MessageLite* message;
  } cases[] = {{"push response", &push}, {"status report", &exited}, {"no field set", &empty}};

  // The Comm must have accepted the peer before it can send: a first
  // message through it proves that.
  std::mutex mutex;
  std::condition_variable arrived;
  bool pinged = false;
  FunctionHandler ping([&](const Message&) {
    std::lock_guard<std::mutex> lock(mutex);
    pinged = true;
    arrived.notify_all();
  });
  connect(WATCHDOG, &ping);
  // An empty record on WATCHDOG; the handler flags it under the mutex from the channel library's
  // thread.
  ASSERT_EQ(mPeer.send(WATCHDOG, nullptr, 0), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return pinged; }));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SendProto(mComm.get(), SERVICE_STATUS, *c.message, nullptr), 0);
    LinkRecord record;
    ASSERT_EQ(mPeer.receive(&record, 10s), 0);
    EXPECT_EQ(record.channel, static_cast<uint32_t>(SERVICE_STATUS));
    // The payload must equal the serialised bytes exactly, so SendProto adds no framing of its
    // own.
    EXPECT_EQ(record.payload, serialise(*c.message));
    // SendProto was given no buffer, so no transfer travels.
    EXPECT_EQ(record.dmaSize, 0u);
  }
}

TEST_F(ProtoUtilTest, SendProtoPassesOnTheSendFailure) {
  // This Comm is never opened; the test expects its send failure, -ENOTCONN, to come back
  // unchanged.
  auto comm = Comm::Create(Comm::Type::LINK);
  MorvikManagerService::ClockResponse response;
  response.set_mode(MorvikManagerService::CLOCK_MODE_FUNCTIONAL);
  EXPECT_EQ(SendProto(comm.get(), CLOCK_CHANNEL, response, nullptr), -ENOTCONN);
}

TEST_F(ProtoUtilTest, FunctionHandlerHandsThePayloadToMessageToProto) {
  struct Parsed {
    int channel;
    bool ok;
    MorvikManagerService::StartServiceRequest request;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Parsed> parsed;
  FunctionHandler handler([&](const Message& message) {
    // Parsed outside the lock; only the append and the wake-up share state with the waiting test
    // thread.
    Parsed p{message.GetChannelId(), false, {}};
    p.ok = MessageToProto(message, &p.request);
    std::lock_guard<std::mutex> lock(mutex);
    parsed.push_back(std::move(p));
    arrived.notify_all();
  });
  connect(START_SERVICE, &handler);

  MorvikManagerService::StartServiceRequest request;
  request.set_service(MorvikManagerService::SERVICE_OSPREY);
  request.set_dynamic(true);
  const auto good = serialise(request);
  // Two bytes that stop in the middle of a field.
  const uint8_t cut[] = {0x08, 0x80};
  ASSERT_EQ(mPeer.send(START_SERVICE, good.data(), good.size()), 0);
  ASSERT_EQ(mPeer.send(START_SERVICE, cut, sizeof(cut)), 0);
  // send() allows a null payload of size 0, and it arrives as an empty message.
  ASSERT_EQ(mPeer.send(START_SERVICE, nullptr, 0), 0);

  std::unique_lock<std::mutex> lock(mutex);
  // The indices below rely on the handler seeing the three records in the order they were sent.
  ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return parsed.size() == 3; }));
  EXPECT_EQ(parsed[0].channel, START_SERVICE);
  EXPECT_TRUE(parsed[0].ok);
  EXPECT_EQ(parsed[0].request.service(), MorvikManagerService::SERVICE_OSPREY);
  EXPECT_TRUE(parsed[0].request.dynamic());
  EXPECT_FALSE(parsed[1].ok) << "a cut payload must not parse";
  EXPECT_TRUE(parsed[2].ok) << "an empty payload is a message with no field set";
  // Parsing an empty payload leaves every field unset.
  EXPECT_FALSE(parsed[2].request.has_service());
}

}  // namespace
}  // namespace morvik
