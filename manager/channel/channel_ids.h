#pragma once

// Endpoints of the co-processor and the channels within each (channel
// numbers count per endpoint). Unscoped so that they stream as numbers and
// read unqualified in the servers; also reachable as morvik::NAME.

enum MorvikEndpoint {
  POWER_ENDPOINT = 0,
  MANAGER_ENDPOINT = 6,
  LOG_ENDPOINT = 8,
};

// MANAGER_ENDPOINT
enum MorvikManagerChannel {
  START_SERVICE = 1,   // in StartServiceRequest
  STOP_SERVICE = 2,    // in StopServiceRequest
  SERVICE_STATUS = 3,  // out ServiceStatusResponse
  WATCHDOG = 4,        // in empty, out empty
  PUSH_FILE = 5,       // in PushFileRequest and DMA transfer, out PushFileResponse
  DELETE_FILE = 6,     // in DeleteFileRequest, out DeleteFileResponse
};

// POWER_ENDPOINT
enum MorvikPowerChannel {
  SUSPEND_CHANNEL = 2,  // in suspend request
  CLOCK_CHANNEL = 3,    // in ClockRequest, out ClockResponse
};

// LOG_ENDPOINT
enum MorvikLogChannel {
  LOG_CHANNEL = 0,          // out 4096-byte log record
  LOG_CONTROL_CHANNEL = 1,  // in 8-byte control record
};

namespace morvik {
using ::CLOCK_CHANNEL;
using ::DELETE_FILE;
using ::LOG_CHANNEL;
using ::LOG_CONTROL_CHANNEL;
using ::LOG_ENDPOINT;
using ::MANAGER_ENDPOINT;
using ::POWER_ENDPOINT;
using ::PUSH_FILE;
using ::SERVICE_STATUS;
using ::START_SERVICE;
using ::STOP_SERVICE;
using ::SUSPEND_CHANNEL;
using ::WATCHDOG;
}  // namespace morvik
