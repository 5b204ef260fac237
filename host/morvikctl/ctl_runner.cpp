#include "ctl_runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <peer/memfd.h>

#include "exit_status.h"
#include "log_line.h"
#include "morvikmanager.pb.h"
#include "names.h"
#include "wire.h"

namespace morvik::ctl {
namespace {

namespace proto = ::MorvikManagerService;
using peer::LinkPeer;
using peer::LinkRecord;
using peer::UniqueFd;

std::string secondsText(std::chrono::milliseconds duration) {
  char text[32];
  snprintf(text, sizeof(text), "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

std::string serviceText(int service) {
  return serviceName(service) + " (" + std::to_string(service) + ")";
}

template <typename Proto>
bool parse(const LinkRecord& record, Proto* message) {
  return message->ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size()));
}

void putLe32(uint8_t* out, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

CtlRunner::CtlRunner(Command command, std::ostream& out, std::ostream& err)
    : mCommand(std::move(command)), mOut(out), mErr(err) {}

int CtlRunner::run() {
  switch (mCommand.verb) {
    case Verb::START:
      return start();
    case Verb::STOP:
      return stop();
    case Verb::PUSH:
      return push();
    case Verb::DELETE:
      return remove();
    case Verb::PING:
      return ping();
    case Verb::CLOCK:
      return clock();
    case Verb::SUSPEND:
      return suspend();
    case Verb::STATUS:
      return status();
    case Verb::LOGS:
      return logs();
  }
  return fail(kExitUsage, "unknown command");
}

int CtlRunner::start() {
  if (int r = connect(wire::kManagerEndpoint); r != 0) return r;
  proto::StartServiceRequest request;
  request.set_service(static_cast<proto::Service>(mCommand.service));
  request.set_dynamic(mCommand.dynamic);
  if (int r = send(wire::kStartService, request); r != 0) return r;
  return awaitServiceReport(proto::SERVICE_STATE_STARTED, "start");
}

int CtlRunner::stop() {
  if (int r = connect(wire::kManagerEndpoint); r != 0) return r;
  proto::StopServiceRequest request;
  request.set_service(static_cast<proto::Service>(mCommand.service));
  if (int r = send(wire::kStopService, request); r != 0) return r;
  // A running service is reported only once it has ended.
  return awaitServiceReport(proto::SERVICE_STATE_EXITED, "stop");
}

int CtlRunner::awaitServiceReport(int wantedState, const std::string& request) {
  const auto deadline = Clock::now() + mCommand.timeout;
  for (;;) {
    LinkRecord record;
    if (int r = receive(wire::kServiceStatus, &record, deadline,
                        "the status report of " + serviceText(mCommand.service));
        r != 0) {
      return r;
    }
    proto::ServiceStatusResponse report;
    if (!parse(record, &report)) return fail(kExitLink, "malformed status report from the daemon");
    // Reports of other services (ones that ended meanwhile) are not ours.
    if (report.service() != mCommand.service) continue;
    if (report.error() != proto::ERROR_NONE) {
      return fail(kExitRefused, request + " " + serviceText(mCommand.service) +
                                    " refused: " + errorName(report.error()));
    }
    if (report.state() != wantedState) continue;
    print(describeStatusReport(report.service(), report.error(), report.state(),
                               report.exit_code()));
    return kExitDone;
  }
}

int CtlRunner::push() {
  // The local file is checked before the link is touched: a bad file is a
  // usage error whether or not a daemon runs.
  const std::string& file = mCommand.localFile;
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    return fail(kExitUsage, "cannot read '" + file + "': " + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(kExitUsage, "'" + file + "' is not a regular file");
  UniqueFd memfd;
  uint64_t size = 0;
  if (int r = peer::makeMemfdFromFile(file, &memfd, &size); r != 0) {
    return fail(kExitUsage, "cannot read '" + file + "': " + strerror(-r));
  }
  const uint32_t mode = mCommand.fileMode.value_or(st.st_mode & 07777);

  if (int r = connect(wire::kManagerEndpoint); r != 0) return r;
  proto::PushFileRequest request;
  request.set_service(static_cast<proto::Service>(mCommand.service));
  request.set_file_mode(mode);
  request.set_file_size(size);
  request.set_file_path(mCommand.devicePath);
  // An empty file has no transfer to attach.
  if (int r = send(wire::kPushFile, request, size != 0 ? memfd.get() : -1, size); r != 0) {
    return r;
  }
  LinkRecord record;
  if (int r = receive(wire::kPushFile, &record, Clock::now() + mCommand.timeout,
                      "the answer to the push");
      r != 0) {
    return r;
  }
  proto::PushFileResponse response;
  if (!parse(record, &response)) return fail(kExitLink, "malformed push answer from the daemon");
  if (response.error() != proto::ERROR_NONE) {
    return fail(kExitRefused, "push of '" + mCommand.devicePath + "' to " +
                                  serviceText(mCommand.service) +
                                  " refused: " + errorName(response.error()));
  }
  print("pushed " + file + " to " + serviceText(mCommand.service) + ": " + response.file_path() +
        " (" + std::to_string(size) + " bytes, mode " + fileModeText(mode) + ")");
  return kExitDone;
}

int CtlRunner::remove() {
  if (int r = connect(wire::kManagerEndpoint); r != 0) return r;
  proto::DeleteFileRequest request;
  request.set_service(static_cast<proto::Service>(mCommand.service));
  request.set_file_path(mCommand.devicePath);
  if (int r = send(wire::kDeleteFile, request); r != 0) return r;
  LinkRecord record;
  if (int r = receive(wire::kDeleteFile, &record, Clock::now() + mCommand.timeout,
                      "the answer to the delete");
      r != 0) {
    return r;
  }
  proto::DeleteFileResponse response;
  if (!parse(record, &response)) {
    return fail(kExitLink, "malformed delete answer from the daemon");
  }
  if (response.error() != proto::ERROR_NONE) {
    return fail(kExitRefused, "delete of '" + mCommand.devicePath + "' in " +
                                  serviceText(mCommand.service) +
                                  " refused: " + errorName(response.error()));
  }
  print("deleted " + serviceText(mCommand.service) + ": " + response.file_path());
  return kExitDone;
}

int CtlRunner::ping() {
  if (int r = connect(wire::kManagerEndpoint); r != 0) return r;
  const auto sent = Clock::now();
  if (int r = sendBytes(wire::kWatchdog, nullptr, 0); r != 0) return r;
  LinkRecord record;
  if (int r = receive(wire::kWatchdog, &record, sent + mCommand.timeout, "the watchdog answer");
      r != 0) {
    return r;
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
  char line[64];
  snprintf(line, sizeof(line), "watchdog answered in %.3f ms", static_cast<double>(micros) / 1000);
  print(line);
  return kExitDone;
}

int CtlRunner::clock() {
  if (int r = connect(wire::kPowerEndpoint); r != 0) return r;
  proto::ClockRequest request;
  request.set_mode(static_cast<proto::ClockMode>(mCommand.clockMode));
  request.set_send_response(mCommand.reply);
  if (int r = send(wire::kClock, request); r != 0) return r;
  const std::string mode =
      clockModeName(mCommand.clockMode) + " (" + std::to_string(mCommand.clockMode) + ")";
  if (!mCommand.reply) {
    if (int r = awaitTaken("the clock request"); r != 0) return r;
    print("clock mode " + mode + " requested");
    return kExitDone;
  }
  LinkRecord record;
  if (int r = receive(wire::kClock, &record, Clock::now() + mCommand.timeout,
                      "the clock answer");
      r != 0) {
    return r;
  }
  proto::ClockResponse response;
  if (!parse(record, &response)) return fail(kExitLink, "malformed clock answer from the daemon");
  if (response.error() != proto::ERROR_NONE) {
    return fail(kExitRefused, "clock mode " + mode + " refused: " + errorName(response.error()));
  }
  print("clock mode " + clockModeName(response.mode()) + " (" + std::to_string(response.mode()) +
        "): " + errorName(response.error()));
  return kExitDone;
}

int CtlRunner::suspend() {
  if (int r = connect(wire::kPowerEndpoint); r != 0) return r;
  if (int r = sendBytes(wire::kSuspend, nullptr, 0); r != 0) return r;
  if (int r = awaitTaken("the suspend request"); r != 0) return r;
  print("suspend requested (the daemon does not answer)");
  return kExitDone;
}

int CtlRunner::status() {
  if (int r = connect(wire::kManagerEndpoint); r != 0) return r;
  // A watchdog round trip first: once it is answered the daemon serves this
  // connection, so no report from then on can miss it.
  if (int r = sendBytes(wire::kWatchdog, nullptr, 0); r != 0) return r;
  LinkRecord record;
  if (int r = receive(wire::kWatchdog, &record, Clock::now() + mCommand.timeout,
                      "the watchdog answer");
      r != 0) {
    return r;
  }
  mErr << "morvikctl: watching status reports" << std::endl;
  for (long seen = 0; !mCommand.count || seen < *mCommand.count; ++seen) {
    if (int r = receive(wire::kServiceStatus, &record, Clock::time_point::max(),
                        "status reports");
        r != 0) {
      return r;
    }
    proto::ServiceStatusResponse report;
    if (!parse(record, &report)) return fail(kExitLink, "malformed status report from the daemon");
    print(describeStatusReport(report.service(), report.error(), report.state(),
                               report.exit_code()));
  }
  return kExitDone;
}

int CtlRunner::logs() {
  if (int r = connect(wire::kLogEndpoint); r != 0) return r;
  uint8_t control[wire::kLogControlSize];
  putLe32(control, mCommand.outputMode);
  putLe32(control + 4, mCommand.minPriority);
  if (int r = sendBytes(wire::kLogControl, control, sizeof(control)); r != 0) return r;
  const std::string settings = "priority " + priorityName(mCommand.minPriority) + " and above";
  if (mCommand.outputMode != 0) {
    if (int r = awaitTaken("the log settings"); r != 0) return r;
    print("log output set to " + outputModeName(mCommand.outputMode) + ", " + settings);
    return kExitDone;
  }
  mErr << "morvikctl: forwarding log entries of " << settings << std::endl;
  for (long seen = 0; !mCommand.count || seen < *mCommand.count;) {
    const auto deadline =
        mCommand.follow ? Clock::time_point::max() : Clock::now() + mCommand.quiet;
    LinkRecord record;
    const int r = receive(wire::kLog, &record, deadline, "log entries", true);
    if (r == -ETIMEDOUT) break;  // the quiet period ends a run without --follow
    if (r != 0) return r;
    auto line = formatLogRecord(record.payload.data(), record.payload.size());
    if (!line) {
      mErr << "morvikctl: skipped a malformed log record of " << record.payload.size()
           << " bytes" << std::endl;
      continue;
    }
    print(*line);
    ++seen;
  }
  return kExitDone;
}

int CtlRunner::connect(int endpoint) {
  const std::string dir =
      mCommand.linkDir.empty() ? LinkPeer::defaultLinkDir() : mCommand.linkDir;
  mEndpointPath = LinkPeer::endpointPath(dir, endpoint);
  const int r = mPeer.connect(endpoint, mCommand.connectWait, dir);
  if (r == 0) return 0;
  if (r == -ETIMEDOUT) {
    struct stat st;
    if (stat(mEndpointPath.c_str(), &st) != 0) {
      return fail(kExitLink, "no daemon listening: " + mEndpointPath + " does not exist");
    }
    return fail(kExitLink, "no daemon listening at " + mEndpointPath);
  }
  return fail(kExitLink, "cannot connect to " + mEndpointPath + ": " + strerror(-r));
}

int CtlRunner::send(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd,
                    uint64_t dmaSize) {
  std::vector<uint8_t> bytes(message.ByteSizeLong());
  if (!message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(kExitUsage, "cannot encode the request");
  }
  return sendBytes(channel, bytes.data(), bytes.size(), dmaFd, dmaSize);
}

int CtlRunner::sendBytes(uint32_t channel, const void* payload, size_t size, int dmaFd,
                         uint64_t dmaSize) {
  const int r = mPeer.send(channel, payload, size, dmaFd, dmaSize);
  if (r == 0) return 0;
  if (r == -EMSGSIZE) {
    return fail(kExitUsage, "the request is too large for the link (at most " +
                                std::to_string(LinkPeer::kMaxPayload) + " bytes)");
  }
  return fail(kExitLink, "cannot send to " + mEndpointPath + ": " + strerror(-r));
}

int CtlRunner::receive(uint32_t channel, LinkRecord* record, Clock::time_point deadline,
                       const std::string& what, bool quietTimeout) {
  for (;;) {
    const int r = mPeer.receive(record, deadline);
    if (r == 0) {
      if (record->channel == channel) return 0;
      continue;  // not the answer we wait for
    }
    if (r == -EBADMSG) continue;  // a broken record was dropped; keep waiting
    if (r == -ETIMEDOUT) {
      if (quietTimeout) return r;
      return fail(kExitLink, "no reply from the daemon within " + secondsText(mCommand.timeout) +
                                 " while waiting for " + what +
                                 " (another peer may hold " + mEndpointPath + ")");
    }
    if (r == -ECONNRESET) return fail(kExitLink, "the daemon closed the link at " + mEndpointPath);
    return fail(kExitLink, "link error at " + mEndpointPath + ": " + strerror(-r));
  }
}

int CtlRunner::awaitTaken(const std::string& what) {
  const int r = mPeer.waitUntilTaken(Clock::now() + mCommand.timeout);
  if (r == 0) return 0;
  if (r == -ETIMEDOUT) {
    return fail(kExitLink, "the daemon did not take " + what + " within " +
                               secondsText(mCommand.timeout) + " (another peer may hold " +
                               mEndpointPath + ")");
  }
  if (r == -ECONNRESET) return fail(kExitLink, "the daemon closed the link at " + mEndpointPath);
  return fail(kExitLink, "link error at " + mEndpointPath + ": " + strerror(-r));
}

int CtlRunner::fail(int status, const std::string& message) {
  mErr << "morvikctl: " << message << std::endl;
  return status;
}

void CtlRunner::print(const std::string& line) { mOut << line << std::endl; }

}  // namespace morvik::ctl
