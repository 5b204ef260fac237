// Every request message the daemon parses, from any bytes, through the same
// helper the servers use. What parses must serialise and parse back to the
// same bytes; for the file requests, the target path the manager server
// builds from a parsed request must stay inside the service's directory
// whenever the path policy allows it.
//
// Input: byte 0 picks the message (modulo 5: start service, stop service,
// push file, delete file, clock), the rest is its payload.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <morvik/Message.h>

#include "channel/channel_ids.h"
#include "channel/proto_util.h"
#include "fuzz_support.h"
#include "morvikmanager.pb.h"
#include "shared/file_util.h"

namespace {

using morvik::fuzz::require;
namespace proto = MorvikManagerService;

std::unique_ptr<google::protobuf::MessageLite> requestFor(int kind, int* channel) {
  switch (kind) {
    case 0:
      *channel = START_SERVICE;
      return std::make_unique<proto::StartServiceRequest>();
    case 1:
      *channel = STOP_SERVICE;
      return std::make_unique<proto::StopServiceRequest>();
    case 2:
      *channel = PUSH_FILE;
      return std::make_unique<proto::PushFileRequest>();
    case 3:
      *channel = DELETE_FILE;
      return std::make_unique<proto::DeleteFileRequest>();
    default:
      *channel = CLOCK_CHANNEL;
      return std::make_unique<proto::ClockRequest>();
  }
}

// The manager server's target: "/data/services/<number>/<relative>".
void checkTarget(proto::Service service, const std::string& relative) {
  const std::string directory = "/data/services/" + std::to_string(static_cast<int>(service));
  const std::string path = directory + "/" + relative;
  if (morvik::MorvikFileUtil::isPathAllowed(path)) {
    require(morvik::fuzz::staysWithin(path, directory), "an allowed target stays in its directory");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("NIMBARI_LOG_LEVEL", "fatal", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int channel = 0;
  std::unique_ptr<google::protobuf::MessageLite> request = requestFor(data[0] % 5, &channel);
  const morvik::Message message(channel, std::vector<uint8_t>(data + 1, data + size));
  if (!morvik::MessageToProto(message, request.get())) return 0;

  std::string once;
  require(request->SerializeToString(&once), "a parsed request serialises");
  std::unique_ptr<google::protobuf::MessageLite> again(request->New());
  require(again->ParseFromString(once), "a serialised request parses");
  std::string twice;
  require(again->SerializeToString(&twice) && twice == once, "serialising is stable");

  if (const auto* push = dynamic_cast<const proto::PushFileRequest*>(request.get())) {
    require(proto::Service_IsValid(push->service()), "only known services parse");
    checkTarget(push->service(), push->file_path());
  } else if (const auto* remove = dynamic_cast<const proto::DeleteFileRequest*>(request.get())) {
    require(proto::Service_IsValid(remove->service()), "only known services parse");
    checkTarget(remove->service(), remove->file_path());
  }
  return 0;
}
