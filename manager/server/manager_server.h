#pragma once

#include <memory>
#include <string>

#include <morvik/Comm.h>
#include <morvik/Message.h>

#include "channel/function_handler.h"
#include "morvikmanager.pb.h"
#include "server/manager_service.h"

namespace MorvikManagerService {

// The application processor's counterpart on the manager endpoint. It owns
// the endpoint's Comm, one handler per inbound channel and the service
// manager, and answers each request on the channel it came on:
//
//   START_SERVICE, STOP_SERVICE  service control; answered later on
//                                SERVICE_STATUS by the service manager
//   WATCHDOG                     an empty message back, at once
//   PUSH_FILE                    the attached DMA transfer is written to
//                                /data/services/<service>/<file_path>
//   DELETE_FILE                  that path, a file or a tree, is removed
//
// Pushes and deletes go only where the path policy allows; any failure is
// answered with error 11 (push) or 12 (delete) and never ends the daemon.
// A request that does not parse, and a push, delete or watchdog answer that
// cannot be sent, are fatal checks: the process logs and aborts. A status
// report that cannot be sent is dropped silently.
//
// The handlers run on the channel library's threads and share no state of
// their own. The destructor releases the handlers, then the service manager
// (running services are left alone), then the Comm; it must not run while
// run() serves.
class ManagerServer {
 public:
  // Creates the Comm, the service manager and the handlers; nothing is
  // registered or opened yet.
  ManagerServer();
  ~ManagerServer();

  ManagerServer(const ManagerServer&) = delete;
  ManagerServer& operator=(const ManagerServer&) = delete;

  // Registers the five handlers and serves MANAGER_ENDPOINT on the calling
  // thread. Returns only when the endpoint fails, with what OpenPersistent
  // returned (a negative errno).
  int run();

 private:
  void onStartService(const morvik::Message& message);
  void onStopService(const morvik::Message& message);
  void onWatchdog(const morvik::Message& message);
  void onPushFile(const morvik::Message& message);
  void onDeleteFile(const morvik::Message& message);

  void sendServiceStatus(const ServiceStatusResponse& response);
  void sendPushFileResponse(Service service, Error error, const std::string& filePath);
  void sendDeleteFileResponse(Service service, Error error, const std::string& filePath);

  std::unique_ptr<morvik::Comm> mComm;
  std::unique_ptr<ManagerService> mService;
  std::unique_ptr<morvik::FunctionHandler> mStartServiceHandler;
  std::unique_ptr<morvik::FunctionHandler> mStopServiceHandler;
  std::unique_ptr<morvik::FunctionHandler> mWatchdogHandler;
  std::unique_ptr<morvik::FunctionHandler> mPushFileHandler;
  std::unique_ptr<morvik::FunctionHandler> mDeleteFileHandler;
};

}  // namespace MorvikManagerService
