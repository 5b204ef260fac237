// Implements the manager endpoint's handlers. Each parses the protobuf on its channel, acts, and
// answers on that same channel through mComm. Service control is passed to the ManagerService,
// which answers later through sendServiceStatus. A push pulls the DMA payload into a hardware
// buffer and writes it under the service's directory; a delete removes the resolved path. run()
// registers every handler before it opens the endpoint. Every callback holds this, so the object
// must outlive the served endpoint.
#define LOG_TAG "MorvikManagerServer"

#include "server/manager_server.h"

#include <cerrno>
#include <cstdint>
#include <limits>

#include <morvik/HardwareBuffer.h>
#include <nimbari-base/logging.h>

#include "channel/channel_ids.h"
#include "channel/proto_util.h"
#include "server/service_path.h"
#include "shared/file_util.h"

namespace MorvikManagerService {
namespace {

using morvik::FunctionHandler;
using morvik::Message;
namespace MorvikFileUtil = morvik::MorvikFileUtil;

// The handlers' log lines are known by the name of the handler function
// object's call operator.
const char kHandler[] = "operator()";

}  // namespace

// Members are built in declaration order, so mComm exists before the service manager, whose status
// callback sends through it.
ManagerServer::ManagerServer()
    : mComm(morvik::Comm::Create(morvik::Comm::Type::LINK)),
      mService(std::make_unique<ManagerService>(
          [this](const ServiceStatusResponse& response) { sendServiceStatus(response); })),
      mStartServiceHandler(std::make_unique<FunctionHandler>(
          [this](const Message& message) { onStartService(message); })),
      mStopServiceHandler(std::make_unique<FunctionHandler>(
          [this](const Message& message) { onStopService(message); })),
      mWatchdogHandler(std::make_unique<FunctionHandler>(
          [this](const Message& message) { onWatchdog(message); })),
      mPushFileHandler(std::make_unique<FunctionHandler>(
          [this](const Message& message) { onPushFile(message); })),
      mDeleteFileHandler(std::make_unique<FunctionHandler>(
          [this](const Message& message) { onDeleteFile(message); })) {}

ManagerServer::~ManagerServer() = default;

int ManagerServer::run() {
  // Registration comes before the open, so each channel has its handler from the moment the
  // endpoint serves.
  mComm->RegisterHandler(START_SERVICE, mStartServiceHandler.get());
  mComm->RegisterHandler(STOP_SERVICE, mStopServiceHandler.get());
  mComm->RegisterHandler(WATCHDOG, mWatchdogHandler.get());
  mComm->RegisterHandler(PUSH_FILE, mPushFileHandler.get());
  mComm->RegisterHandler(DELETE_FILE, mDeleteFileHandler.get());
  return mComm->OpenPersistent(MANAGER_ENDPOINT, false);
}

void ManagerServer::onStartService(const Message& message) {
  StartServiceRequest request;
  CHECK(morvik::MessageToProto(message, &request));
  // If the watcher thread cannot be created, startService's exception is not caught in this
  // handler.
  mService->startService(request);
}

void ManagerServer::onStopService(const Message& message) {
  StopServiceRequest request;
  CHECK(morvik::MessageToProto(message, &request));
  mService->stopService(request);
}

void ManagerServer::onWatchdog(const Message& /*message*/) {
  // The request's content is ignored. The reply is a payload-less message on WATCHDOG, and a
  // failed send aborts.
  CHECK_EQ(mComm->Send(WATCHDOG, nullptr), 0);
}

void ManagerServer::onPushFile(const Message& message) {
  // 1. Parse.
  PushFileRequest request;
  CHECK(morvik::MessageToProto(message, &request));
  const Service service = request.service();
  const std::string& filePath = request.file_path();

  // 2. The transfer must carry exactly the announced size, and that size
  // must fit the write's 32-bit count: a larger one would be cut short.
  const uint64_t fileSize = request.file_size();
  // Both size checks come before allocation, so a bad size never reaches Allocate. Example: an
  // announced 4096 bytes with a 4000-byte DMA buffer is answered with ERROR_PUSH_FILE_FAILED, and
  // nothing is received or written.
  if (message.GetDmaBufferSize() != fileSize) {
    LOG(ERROR) << kHandler << ": File content gets lost when transferring through DMA.";
    sendPushFileResponse(service, ERROR_PUSH_FILE_FAILED, filePath);
    return;
  }
  // Example: 4294967296 bytes exceeds 4294967295 and is refused here. 4294967295 itself passes.
  if (fileSize > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << kHandler << ": File is too large: " << fileSize << " bytes.";
    sendPushFileResponse(service, ERROR_PUSH_FILE_FAILED, filePath);
    return;
  }

  // 3. A buffer for the transfer, and 4. the transfer itself.
  std::unique_ptr<morvik::HardwareBuffer> buffer =
      morvik::HardwareBuffer::Allocate(static_cast<size_t>(fileSize), 0);
  if (!buffer) {
    LOG(ERROR) << kHandler << ": Failed to create buffer to receive file.";
    sendPushFileResponse(service, ERROR_PUSH_FILE_FAILED, filePath);
    return;
  }
  // Any nonzero result counts as failure. On every early return the unique_ptr frees the buffer.
  if (mComm->ReceiveDma(message, buffer.get()) != 0) {
    LOG(ERROR) << kHandler << ": Failed to receive file.";
    sendPushFileResponse(service, ERROR_PUSH_FILE_FAILED, filePath);
    return;
  }

  // 5. The target, 6. the policy (which logs its own refusal), 7. the write.
  // A size from 2^31 on arrives as a negative count, which the write refuses.
  const std::string path = getServiceFilePath(service, filePath);
  // The policy is checked against the resolved path only after the transfer. So a refused path has
  // still consumed its DMA payload.
  if (!MorvikFileUtil::isPathAllowed(path)) {
    sendPushFileResponse(service, ERROR_PUSH_FILE_FAILED, filePath);
    return;
  }
  // Example: 3000000000 bytes passes the 32-bit check but becomes -1294967296 as an int32. The
  // write then fails, and the push is answered as failed.
  if (MorvikFileUtil::writeBufferToFile(buffer->GetData(), static_cast<int32_t>(fileSize), path,
                                        static_cast<uint32_t>(request.file_mode())) != 0) {
    // The log shows the requested file_path, not the resolved path.
    LOG(ERROR) << kHandler << ": Failed to create file: " << filePath;
    sendPushFileResponse(service, ERROR_PUSH_FILE_FAILED, filePath);
    return;
  }

  // 8. Answer; 9. the buffer goes when this returns.
  sendPushFileResponse(service, ERROR_NONE, filePath);
}

void ManagerServer::onDeleteFile(const Message& message) {
  // 1. Parse.
  DeleteFileRequest request;
  CHECK(morvik::MessageToProto(message, &request));
  const Service service = request.service();
  const std::string& filePath = request.file_path();

  // 2. The target, 3. the policy (which logs its own refusal), 4. removal.
  const std::string path = getServiceFilePath(service, filePath);
  if (!MorvikFileUtil::isPathAllowed(path)) {
    sendDeleteFileResponse(service, ERROR_DELETE_FILE_FAILED, filePath);
    return;
  }
  if (MorvikFileUtil::removePathRecursively(path.c_str()) != 0) {
    // errno is saved at once, before the log statement can overwrite it. It is logged negated, so
    // errno 2 prints as -2.
    const int error = errno;
    LOG(ERROR) << kHandler << ": Failed to delete file: " << filePath << ", error code: " << -error;
    sendDeleteFileResponse(service, ERROR_DELETE_FILE_FAILED, filePath);
    return;
  }

  // 5. Answer.
  sendDeleteFileResponse(service, ERROR_NONE, filePath);
}

// This runs with the service manager's lock held, from request threads and from watcher threads.
// It must therefore never call into mService. SendProto's result is ignored.
void ManagerServer::sendServiceStatus(const ServiceStatusResponse& response) {
  // A report that cannot be sent is lost; the peer asks again if it cares.
  morvik::SendProto(mComm.get(), SERVICE_STATUS, response, nullptr);
}

void ManagerServer::sendPushFileResponse(Service service, Error error,
                                         const std::string& filePath) {
  PushFileResponse response;
  response.set_service(service);
  response.set_error(error);
  response.set_file_path(filePath);
  // The response echoes the request's service and file_path so the peer can match it to its
  // request. A failed send aborts the daemon.
  CHECK_EQ(morvik::SendProto(mComm.get(), PUSH_FILE, response, nullptr), 0);
}

void ManagerServer::sendDeleteFileResponse(Service service, Error error,
                                           const std::string& filePath) {
  DeleteFileResponse response;
  response.set_service(service);
  response.set_error(error);
  response.set_file_path(filePath);
  // As with pushes, an answer that cannot be sent aborts, whatever the error being reported.
  CHECK_EQ(morvik::SendProto(mComm.get(), DELETE_FILE, response, nullptr), 0);
}

}  // namespace MorvikManagerService
