#define LOG_TAG "MorvikPowerServerSorn"

#include "modules/power/power_server.h"

#include <cstring>

#include <nimbari-base/logging.h>

#include "channel/channel_ids.h"
#include "channel/proto_util.h"
#include "morvikmanager.pb.h"
#include "shared/file_util.h"

namespace nimbari {
namespace MorvikPowerSorn {
namespace {

// The kernel suspends the co-processor inside the write of this text to the
// sleep file, and the write returns after resume (or a failed suspend).
constexpr const char kSleepStatePath[] = "/sys/power/state";
constexpr const char kSuspendState[] = "mem";
constexpr uint32_t kSleepStateFileMode = 1;

// The highest clock mode a request may apply, and what replaces one above it.
constexpr int kHighestDefinedClockMode = morvik::MorvikClockControl::FUNCTIONAL;
constexpr morvik::MorvikClockControl::ClockMode kUndefinedModeReplacement =
    morvik::MorvikClockControl::MEDIUM_HIGH;

}  // namespace

MorvikPowerServerSorn::MorvikPowerServerSorn()
    : mComm(morvik::Comm::Create(morvik::Comm::Type::LINK)),
      mSuspendHandler(std::make_unique<morvik::FunctionHandler>(
          [this](const morvik::Message& message) { suspendHandler(message); })),
      mClockHandler(std::make_unique<morvik::FunctionHandler>(
          [this](const morvik::Message& message) { clockHandler(message); })) {
  mComm->RegisterHandler(SUSPEND_CHANNEL, mSuspendHandler.get());
  mComm->RegisterHandler(CLOCK_CHANNEL, mClockHandler.get());
}

void MorvikPowerServerSorn::run() {
  const int r = mComm->OpenPersistent(POWER_ENDPOINT, true);
  LOG(ERROR) << "OpenPersistent() returned unexpectedly: " << strerror(-r);
}

void MorvikPowerServerSorn::suspendHandler(const morvik::Message& message) {
  CHECK_EQ(SUSPEND_CHANNEL, message.GetChannelId()) << "invalid channel id";

  // The first clock request after resume must rewrite every file of its mode.
  {
    std::lock_guard<std::mutex> clockLock(mClockMutex);
    const int r = mClockControl.setMode(morvik::MorvikClockControl::UNKNOWN);
    if (r != 0) LOG(WARNING) << "Morvik clock may not be set to unknown successfully: " << -r;
  }

  // Held while the co-processor sleeps; clock requests do not need it.
  std::lock_guard<std::mutex> suspendLock(mSuspendMutex);
  ++mSuspendCount;
  LOG(INFO) << "suspend channel: got message #" << mSuspendCount;
  const int r = morvik::MorvikFileUtil::writeBufferToFile(
      kSuspendState, static_cast<int32_t>(strlen(kSuspendState)), kSleepStatePath,
      kSleepStateFileMode);
  if (r != 0) {
    PLOG(ERROR) << "error writing " << kSuspendState << " to " << kSleepStatePath;
    LOG(WARNING) << "Morvik may have not been suspended:" << -r;
  }
  // A suspend is never answered.
}

void MorvikPowerServerSorn::clockHandler(const morvik::Message& message) {
  CHECK_EQ(CLOCK_CHANNEL, message.GetChannelId()) << "invalid channel id";

  std::lock_guard<std::mutex> clockLock(mClockMutex);
  MorvikManagerService::ClockRequest request;
  CHECK(morvik::MessageToProto(message, &request));

  const int requested = request.mode();
  morvik::MorvikClockControl::ClockMode mode;
  if (requested > kHighestDefinedClockMode) {
    LOG(ERROR) << "Clock mode " << requested << " is not defined";
    mode = kUndefinedModeReplacement;
  } else {
    mode = static_cast<morvik::MorvikClockControl::ClockMode>(requested);
  }

  const int r = mClockControl.setMode(mode);
  if (r != 0) LOG(WARNING) << "Morvik may not set clock frequency successfully: " << -r;

  if (request.send_response()) {
    // Failed clock-file writes show only in the log; the answer echoes the
    // mode as requested, also when another one was applied.
    MorvikManagerService::ClockResponse response;
    response.set_error(MorvikManagerService::ERROR_NONE);
    response.set_mode(request.mode());
    CHECK_EQ(morvik::SendProto(mComm.get(), CLOCK_CHANNEL, response, nullptr), 0);
  }
}

}  // namespace MorvikPowerSorn
}  // namespace nimbari
