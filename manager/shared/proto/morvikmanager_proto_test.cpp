// Wire-format checks of the manager messages: the exact bytes the peer sees,
// and how unusual input is parsed and passed on.
#include "morvikmanager.pb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace MorvikManagerService {
namespace {

using Bytes = std::vector<uint8_t>;
using google::protobuf::MessageLite;

// The buffer is sized from ByteSizeLong before serialising. A failed SerializeToArray is reported
// through EXPECT, but the buffer is still returned.
Bytes serialise(const MessageLite& message) {
  Bytes out(message.ByteSizeLong());
  EXPECT_TRUE(message.SerializeToArray(out.data(), static_cast<int>(out.size())));
  return out;
}

struct SerialiseCase {
  const char* name;
  // Each case builds a fresh message, so no state carries over between cases.
  std::function<std::unique_ptr<MessageLite>()> build;
  Bytes wire;
};

// The service is taken as an int and cast, so a case can pass a raw number such as 10000.
std::unique_ptr<MessageLite> statusReport(int service, Error error, ServiceState state,
                                          int exitCode) {
  auto m = std::make_unique<ServiceStatusResponse>();
  m->set_service(static_cast<Service>(service));
  m->set_error(error);
  m->set_state(state);
  m->set_exit_code(exitCode);
  return m;
}

// Each tag byte is the field number shifted left by three, ORed with the wire type. So 0x08, 0x10,
// 0x18 and 0x20 are fields 1 to 4 as varints, and 0x1A is field 3 as a length-delimited string.
// Fields that were set are written even when their value is zero, while a message with nothing set
// serialises to no bytes at all.
TEST(MorvikManagerProto, MessagesSerialiseToTheExpectedBytes) {
  const SerialiseCase cases[] = {
      {"service started", [] { return statusReport(2, ERROR_NONE, SERVICE_STATE_STARTED, 0); },
       {0x08, 0x02, 0x10, 0x00, 0x18, 0x01, 0x20, 0x00}},
      {"service exited with 3",
       [] { return statusReport(2, ERROR_NONE, SERVICE_STATE_EXITED, 3); },
       {0x08, 0x02, 0x10, 0x00, 0x18, 0x02, 0x20, 0x03}},
      {"two-byte service number",
       [] { return statusReport(10000, ERROR_SERVICE_NOT_FOUND, SERVICE_STATE_NONE, 0); },
       {0x08, 0x90, 0x4E, 0x10, 0x02, 0x18, 0x00, 0x20, 0x00}},
      {"push response",
       [] {
         auto m = std::make_unique<PushFileResponse>();
         m->set_service(SERVICE_MORVIK_1);
         m->set_error(ERROR_PUSH_FILE_FAILED);
         m->set_file_path("a");
         return std::unique_ptr<MessageLite>(std::move(m));
       },
       {0x08, 0x64, 0x10, 0x0B, 0x1A, 0x01, 0x61}},
      {"present default is written",
       [] {
         auto m = std::make_unique<ClockResponse>();
         m->set_error(ERROR_NONE);
         m->set_mode(CLOCK_MODE_MEDIUM_HIGH);
         return std::unique_ptr<MessageLite>(std::move(m));
       },
       {0x08, 0x00, 0x10, 0x03}},
      {"dynamic start",
       [] {
         auto m = std::make_unique<StartServiceRequest>();
         m->set_service(SERVICE_OSPREY);
         m->set_dynamic(true);
         return std::unique_ptr<MessageLite>(std::move(m));
       },
       {0x08, 0x03, 0x10, 0x01}},
      {"negative exit code takes ten bytes",
       [] {
         auto m = std::make_unique<ServiceStatusResponse>();
         // A negative int32 is sign-extended to 64 bits on the wire: nine 0xFF bytes, then 0x01.
         m->set_exit_code(-1);
         return std::unique_ptr<MessageLite>(std::move(m));
       },
       {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"absent fields are not written",
       [] { return std::unique_ptr<MessageLite>(std::make_unique<ClockResponse>()); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.build();
    EXPECT_EQ(serialise(*message), c.wire);
    // ByteSizeLong must agree with the number of bytes actually written; serialise relies on it to
    // size its buffer.
    EXPECT_EQ(message->ByteSizeLong(), c.wire.size());
  }
}

// Input bytes, what the parsed message must read like, and the bytes it must
// serialise to again (unrecognised bytes travel on after the known fields).
struct ParseCase {
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> make;
  Bytes input;
  std::function<void(const MessageLite&)> check;
  Bytes reserialised;
};

// The message type is erased here. make builds a T, and check casts back to T with static_cast,
// which holds because both lambdas come from the same instantiation.
template <typename T>
ParseCase parseCase(const char* name, Bytes input, std::function<void(const T&)> check,
                    Bytes reserialised) {
  return {name, [] { return std::unique_ptr<MessageLite>(std::make_unique<T>()); },
          std::move(input),
          [check](const MessageLite& m) { check(static_cast<const T&>(m)); },
          std::move(reserialised)};
}

// Enum numbers outside the valid set leave the field unset, and reading it returns the default.
// The bytes are still kept and written back unchanged. A field number the message does not define
// (0x48, field 9) moves after the known fields when reserialised. A known field sent with another
// wire type (0x0A) is also kept as unknown bytes.
TEST(MorvikManagerProto, UnusualInputParsesAndTravelsOn) {
  const ParseCase cases[] = {
      parseCase<StartServiceRequest>("empty start request", {},
                                     [](const StartServiceRequest& m) {
                                       EXPECT_FALSE(m.has_service());
                                       EXPECT_EQ(m.service(), SERVICE_KESTREL);
                                       EXPECT_FALSE(m.dynamic());
                                     },
                                     {}),
      parseCase<ServiceStatusResponse>("empty status report", {},
                                       [](const ServiceStatusResponse& m) {
                                         EXPECT_EQ(m.service(), SERVICE_KESTREL);
                                         EXPECT_EQ(m.error(), ERROR_NONE);
                                         EXPECT_EQ(m.state(), SERVICE_STATE_NONE);
                                         EXPECT_EQ(m.exit_code(), 0);
                                       },
                                       {}),
      parseCase<PushFileRequest>("empty push request", {},
                                 [](const PushFileRequest& m) {
                                   EXPECT_FALSE(m.has_file_path());
                                   EXPECT_EQ(m.file_path(), "");
                                   EXPECT_EQ(m.file_size(), 0u);
                                 },
                                 {}),
      parseCase<ClockRequest>("empty clock request", {},
                              [](const ClockRequest& m) { EXPECT_EQ(m.mode(), CLOCK_MODE_BYPASS); },
                              {}),
      parseCase<StartServiceRequest>("service outside the valid set", {0x08, 0x08},
                                     [](const StartServiceRequest& m) {
                                       EXPECT_FALSE(m.has_service());
                                       EXPECT_EQ(m.service(), SERVICE_KESTREL);
                                     },
                                     {0x08, 0x08}),
      parseCase<ClockRequest>("clock mode outside the valid set", {0x08, 0x06},
                              [](const ClockRequest& m) {
                                EXPECT_FALSE(m.has_mode());
                                EXPECT_EQ(m.mode(), CLOCK_MODE_BYPASS);
                              },
                              {0x08, 0x06}),
      parseCase<ServiceStatusResponse>("state outside the valid set", {0x18, 0x03},
                                       [](const ServiceStatusResponse& m) {
                                         EXPECT_FALSE(m.has_state());
                                       },
                                       {0x18, 0x03}),
      parseCase<StartServiceRequest>("undefined field number written after known fields",
                                     {0x48, 0x05, 0x08, 0x03},
                                     [](const StartServiceRequest& m) {
                                       EXPECT_EQ(m.service(), SERVICE_OSPREY);
                                     },
                                     {0x08, 0x03, 0x48, 0x05}),
      parseCase<StopServiceRequest>("known field with another wire type", {0x0A, 0x01, 0x03},
                                    [](const StopServiceRequest& m) {
                                      EXPECT_FALSE(m.has_service());
                                    },
                                    {0x0A, 0x01, 0x03}),
      parseCase<StartServiceRequest>("bool from varint 2", {0x10, 0x02},
                                     [](const StartServiceRequest& m) {
                                       // Any nonzero varint reads as true; reserialising writes it
                                       // as 1.
                                       EXPECT_TRUE(m.dynamic());
                                     },
                                     {0x10, 0x01}),
      parseCase<StartServiceRequest>("later occurrence replaces earlier", {0x08, 0x02, 0x08, 0x03},
                                     [](const StartServiceRequest& m) {
                                       // When field 1 appears twice, the second value (3) wins,
                                       // and only that value is written back.
                                       EXPECT_EQ(m.service(), SERVICE_OSPREY);
                                     },
                                     {0x08, 0x03}),
      parseCase<PushFileRequest>("file size beyond 32 bits", {0x18, 0x80, 0x80, 0x80, 0x80, 0x10},
                                 [](const PushFileRequest& m) {
                                   // Five varint bytes carry 1 << 32: four 0x80 continuation
                                   // bytes, then 0x10.
                                   EXPECT_EQ(m.file_size(), uint64_t{1} << 32);
                                 },
                                 {0x18, 0x80, 0x80, 0x80, 0x80, 0x10}),
      parseCase<PushFileRequest>("path bytes that are not UTF-8", {0x22, 0x02, 0xFF, 0xFE},
                                 [](const PushFileRequest& m) {
                                   // Bytes that are not UTF-8 are accepted unchanged in the path.
                                   EXPECT_EQ(m.file_path(), std::string("\xFF\xFE"));
                                 },
                                 {0x22, 0x02, 0xFF, 0xFE}),
      parseCase<ServiceStatusResponse>(
          "negative exit code",
          {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
          [](const ServiceStatusResponse& m) { EXPECT_EQ(m.exit_code(), -1); },
          {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    // ASSERT rather than EXPECT stops the test on a failed parse, before the checks run on a
    // half-parsed message.
    ASSERT_TRUE(message->ParseFromArray(c.input.data(), static_cast<int>(c.input.size())));
    c.check(*message);
    EXPECT_EQ(serialise(*message), c.reserialised);
  }
}

// Every input must fail to parse. The varint 0x80 0x01 gives a length of 128, beyond the remaining
// input. 0x0C is an end-group tag (field 1, wire type 4) with no group started.
TEST(MorvikManagerProto, TruncatedOrStrayInputIsRefused) {
  const struct {
    const char* name;
    Bytes input;
  } cases[] = {
      {"varint cut in the middle", {0x08, 0x80}},
      {"tag without its value", {0x08}},
      {"string shorter than its length", {0x22, 0x05, 0x61, 0x62}},
      {"length beyond the input", {0x22, 0x80, 0x01}},
      {"tag 0 inside the payload", {0x08, 0x03, 0x00}},
      {"end-group tag inside the payload", {0x0C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushFileRequest request;
    EXPECT_FALSE(request.ParseFromArray(c.input.data(), static_cast<int>(c.input.size())));
  }
}

}  // namespace
}  // namespace MorvikManagerService
