/*
 * Carries out one parsed Command against the device daemon by way of morvik-agent. run()
 * dispatches on the verb; most verbs connect, send one request, and wait for either an answer or
 * the agent's notice that the daemon took the request. Every exchange goes over mPeer, a single
 * connection to the agent. connect() records the daemon endpoint, and send/receive map
 * endpoint-relative channels into agent channels with linkChannel. receiveRecord() is the one
 * receive loop: it acts on the agent's side records and returns on the awaited channel or a
 * failure. Results go to the output stream line by line, failures through fail() to the error
 * stream, and each method returns the exit status.
 */
#include "ctl_runner.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include <agent/agent_launcher.h>
#include <agent/agent_protocol.h>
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

// %g drops trailing zeros: 2500 ms prints as '2.5 s' and 10000 ms as '10 s'.
std::string secondsText(std::chrono::milliseconds duration) {
  char text[32];
  snprintf(text, sizeof(text), "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// The name followed by the number, as in 'morvik-3 (102)'.
std::string serviceText(int service) {
  return serviceName(service) + " (" + std::to_string(service) + ")";
}

// False means the payload bytes do not decode as this message type.
template <typename Proto>
bool parse(const LinkRecord& record, Proto* message) {
  return message->ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size()));
}

// "1,204" for 1204.
std::string grouped(uint64_t value) {
  // Commas are inserted from the right, so earlier positions stay valid. For 1234567 (7 digits), a
  // comma goes at 4, giving 1234,567, then at 1, giving 1,234,567. Values of three digits or fewer
  // get none.
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// Takes milliseconds since the epoch in local time. The fraction of a second is dropped, and the
// date is shown only when asked for.
std::string clockTime(int64_t ms, bool withDate) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local = {};
  localtime_r(&seconds, &local);
  char text[64];
  strftime(text, sizeof(text), withDate ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &local);
  return text;
}

// Divides by 1024 at most three times, so the largest unit is GiB. Plain bytes show without
// decimals and larger units with one, e.g. 1536 gives '1.5 KiB'.
std::string bytesText(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// Shows how a push's local copy advances, on a terminal only, at most ten
// times a second; clear() removes the line again.
class Progress {
 public:
  // Drawing is on only when stderr is a terminal, so redirected output never receives
  // carriage-return lines.
  Progress(std::ostream& err, std::string what, uint64_t total)
      : mErr(err), mWhat(std::move(what)), mTotal(total), mOn(isatty(STDERR_FILENO) == 1),
        mBegan(std::chrono::steady_clock::now()) {}
  void show(uint64_t done) {
    if (!mOn) return;
    const auto now = std::chrono::steady_clock::now();
    // mLast starts at the clock's epoch, so the first call normally draws. Later calls within 100
    // ms of the last drawn line are skipped.
    if (now - mLast < std::chrono::milliseconds(100)) return;
    mLast = now;
    const double seconds = std::chrono::duration<double>(now - mBegan).count();
    std::string line = "\r" + mWhat + ": " + bytesText(static_cast<double>(done));
    if (mTotal != 0) {
      // Integer percent: 512 of 2048 gives 51200 / 2048 = 25%. A zero total shows only the byte
      // count, which avoids a division by zero.
      line += " of " + bytesText(static_cast<double>(mTotal)) + " (" +
              std::to_string(done * 100 / mTotal) + "%)";
    }
    if (seconds > 0) line += ", " + bytesText(static_cast<double>(done) / seconds) + "/s";
    // \033[K erases what is left of an older, longer line after the new text.
    mErr << line << "\033[K" << std::flush;
    mShown = true;
  }
  void say(const std::string& text) {
    if (!mOn) return;
    mErr << "\r" << text << "\033[K" << std::flush;
    mShown = true;
  }
  void clear() {
    // Only a drawn line is erased, so a non-terminal stderr receives nothing at all.
    if (mShown) mErr << "\r\033[K" << std::flush;
    mShown = false;
  }

 private:
  std::ostream& mErr;
  std::string mWhat;
  uint64_t mTotal;
  bool mOn;
  bool mShown = false;
  std::chrono::steady_clock::time_point mBegan;
  std::chrono::steady_clock::time_point mLast;
};

// 2^31 - 1, the largest positive 32-bit signed value.
constexpr uint64_t kLargestPush = (uint64_t{1} << 31) - 1;

// The value's two's-complement bits are written little-endian, lowest byte first: 1 gives 01 00 00
// 00, and -1 gives ff ff ff ff.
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
    case Verb::WATCH:
      return watch();
    case Verb::LOGS:
      return logs();
    case Verb::AGENT:
      return agent();
  }
  // Reached only with a verb value outside the cases above.
  return fail(kExitUsage, "unknown command");
}

// Succeeds once a STARTED report for this service arrives within the timeout.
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

// Waits until this service reaches wantedState, reports an error, or the deadline passes. Only for
// stop is quietTimeout set, so only there does -ETIMEDOUT come back and get explained through
// mTaken. For start, receiveRecord already reports the timeout and returns its own status.
int CtlRunner::awaitServiceReport(int wantedState, const std::string& request) {
  // One deadline covers all reports, so skipped reports never extend the wait.
  const auto deadline = Clock::now() + mCommand.timeout;
  const bool stopping = wantedState == proto::SERVICE_STATE_EXITED;
  for (;;) {
    LinkRecord record;
    const int r = receive(wire::kServiceStatus, &record, deadline,
                          "the status report of " + serviceText(mCommand.service), stopping);
    if (r == -ETIMEDOUT) {
      // Say what is known: whether the daemon has the request, and so has
      // signalled a running service.
      if (mTaken) {
        return fail(kExitLink, "SIGTERM sent; " + serviceText(mCommand.service) +
                                   " has not exited within " + secondsText(mCommand.timeout));
      }
      return fail(kExitLink, "the daemon did not take the stop request of " +
                                 serviceText(mCommand.service) + " within " +
                                 secondsText(mCommand.timeout) + " (another peer may hold " +
                                 mEndpointPath + ")");
    }
    if (r != 0) return r;
    proto::ServiceStatusResponse report;
    if (!parse(record, &report)) return fail(kExitLink, "malformed status report from the daemon");
    // Reports of other services (ones that ended meanwhile) are not ours.
    if (report.service() != mCommand.service) continue;
    if (report.error() != proto::ERROR_NONE) {
      return fail(kExitRefused, request + " " + serviceText(mCommand.service) +
                                    " refused: " + errorName(report.error()));
    }
    // Reports of this service in another state are skipped until the wanted one comes.
    if (report.state() != wantedState) continue;
    print(describeStatusReport(report.service(), report.error(), report.state(),
                               report.exit_code()));
    return kExitDone;
  }
}

// Checks the local file and copies it into a memfd. It then sends the request with the memfd
// attached as a transfer of the copied size and waits for the daemon's verdict.
int CtlRunner::push() {
  // The local file is checked before the link is touched: a bad file is a
  // usage error whether or not a daemon runs.
  const std::string& file = mCommand.localFile;
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    return fail(kExitUsage, "cannot read '" + file + "': " + strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(kExitUsage, "'" + file + "' is not a regular file");
  const std::string tooLarge = "'" + file + "' is too large: the device takes files of at most " +
                               grouped(kLargestPush) + " bytes";
  // The stat size is checked first, so an oversized file fails without copying. The copy gets the
  // same limit and reports -EFBIG, which covers a file that grew after stat.
  if (static_cast<uint64_t>(st.st_size) > kLargestPush) return fail(kExitUsage, tooLarge);
  UniqueFd memfd;
  uint64_t size = 0;
  Progress progress(mErr, "copying " + file, static_cast<uint64_t>(st.st_size));
  // size receives the bytes actually copied, and that count, not the stat size, is announced in
  // the request.
  const int copied = peer::makeMemfdFromFile(file, &memfd, &size, kLargestPush,
                                             [&](uint64_t done) { progress.show(done); });
  progress.clear();
  if (copied == -EFBIG) return fail(kExitUsage, tooLarge);
  if (copied != 0) return fail(kExitUsage, "cannot read '" + file + "': " + strerror(-copied));
  // Without --mode the local permission bits are kept, e.g. a 0644 file is pushed as 0644. Masking
  // with 07777 drops the file-type bits.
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
  progress.say("pushing " + file + ": " + bytesText(static_cast<double>(size)) +
               " sent, the device writes it");
  LinkRecord record;
  // The deadline starts after the send, so copying time does not count against --timeout.
  const int r = receive(wire::kPushFile, &record, Clock::now() + mCommand.timeout,
                        "the answer to the push");
  progress.clear();
  if (r != 0) {
    // mRestarted is set in receiveRecord when the agent ended or reported a daemon restart. In
    // those cases the file may have been written only in part.
    if (mRestarted) {
      mErr << "morvikctl: the device may hold a partial " << mCommand.devicePath << " of "
           << serviceText(mCommand.service) << "; pushing again fixes it" << std::endl;
    }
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

// Named remove because delete is a C++ keyword.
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

// Timing starts just before the empty watchdog record is sent. The answer on the same channel ends
// the wait.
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
  // Microseconds divided by 1000 give milliseconds with three decimals, e.g. 1234 µs prints 1.234
  // ms.
  snprintf(line, sizeof(line), "watchdog answered in %.3f ms", static_cast<double>(micros) / 1000);
  print(line);
  return kExitDone;
}

// Goes to the power endpoint. Without --reply the daemon sends no answer, so success means only
// that the agent saw the request taken.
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
  // The printed mode comes from the daemon's answer, not from the request.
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

// Asks the agent for its snapshot: whitespace-separated records 'since T', 'restart T', 'running
// SERVICE T' and 'exited SERVICE CODE T', with times in milliseconds.
int CtlRunner::status() {
  if (int r = connectAgent(); r != 0) return r;
  std::string text;
  if (int r = askAgent(agent::kSnapshot, &text); r != 0) return r;
  std::istringstream lines(text);
  std::vector<std::string> running, exits;
  int64_t since = 0, restart = 0;
  for (std::string kind; lines >> kind;) {
    if (kind == "since") {
      lines >> since;
    } else if (kind == "restart") {
      lines >> restart;
    } else if (kind == "running") {
      int service = 0;
      int64_t at = 0;
      lines >> service >> at;
      running.push_back("  " + serviceText(service) + ": running since " + clockTime(at, false));
    } else if (kind == "exited") {
      int service = 0, code = 0;
      int64_t at = 0;
      lines >> service >> code >> at;
      exits.push_back("  " + serviceText(service) + ": exited with status " +
                      std::to_string(code) + " at " + clockTime(at, false));
    }
  }
  print("services seen running since " + clockTime(since, true) + ":");
  if (running.empty()) print("  none");
  for (const auto& line : running) print(line);
  // A restart time of 0 means none was recorded.
  if (restart != 0) {
    print("the daemon restarted at " + clockTime(restart, true) +
          "; services it ran before are no longer watched");
  }
  if (!exits.empty()) {
    print("last exits:");
    for (const auto& line : exits) print(line);
  }
  return kExitDone;
}

// Subscribes with agent::kWatch, proves the daemon answers, then prints each status report of any
// service with no deadline.
int CtlRunner::watch() {
  if (int r = connect(wire::kManagerEndpoint); r != 0) return r;
  if (int r = sendBytes(agent::kWatch, nullptr, 0); r != 0) return r;
  // A watchdog round trip also proves that a daemon serves the link.
  if (int r = sendBytes(wire::kWatchdog, nullptr, 0); r != 0) return r;
  LinkRecord record;
  if (int r = receive(wire::kWatchdog, &record, Clock::now() + mCommand.timeout,
                      "the watchdog answer");
      r != 0) {
    return r;
  }
  mErr << "morvikctl: watching status reports" << std::endl;
  // Without --count the loop never ends by itself; only a receive failure stops it.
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
  const std::string settings = "priority " + priorityName(mCommand.minPriority) + " and above";
  // A nonzero output mode only changes the daemon's log settings and waits for them to be taken.
  // No entries are read.
  if (mCommand.outputMode != 0) {
    uint8_t control[wire::kLogControlSize];
    // Control layout: output mode, then minimum priority, each as four little-endian bytes.
    putLe32(control, mCommand.outputMode);
    putLe32(control + 4, mCommand.minPriority);
    if (int r = sendBytes(wire::kLogControl, control, sizeof(control)); r != 0) return r;
    if (int r = awaitTaken("the log settings"); r != 0) return r;
    print("log output set to " + outputModeName(mCommand.outputMode) + ", " + settings);
    return kExitDone;
  }
  uint8_t minimum[4];
  putLe32(minimum, mCommand.minPriority);
  if (int r = sendBytes(agent::kFollow, minimum, sizeof(minimum)); r != 0) return r;
  LinkRecord record;
  // kFollow is an agent channel, so receiveRecord is called directly, without the endpoint mapping
  // that receive adds.
  if (int r = receiveRecord(agent::kFollow, &record, Clock::now() + mCommand.timeout,
                            "the log settings to be sent", false);
      r != 0) {
    return r;
  }
  mErr << "morvikctl: forwarding log entries of " << settings << std::endl;
  // seen counts only printed entries, so skipped malformed records do not use up --count.
  for (long seen = 0; !mCommand.count || seen < *mCommand.count;) {
    const auto deadline =
        mCommand.follow ? Clock::time_point::max() : Clock::now() + mCommand.quiet;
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

// Acts on the canonical link directory. start connects through connectAgent and shows the agent's
// info. status connects only to an agent already running. stop asks a running agent to leave.
int CtlRunner::agent() {
  const std::string dir = agent::canonicalLinkDir(linkDir());
  // An empty result is taken as failure, with errno as the reason.
  if (dir.empty()) return fail(kExitLink, "cannot use " + linkDir() + ": " + strerror(errno));
  agent::AgentLauncher launcher(dir);
  const std::string socket = agent::agentSocketPath(dir);
  std::string info;
  switch (mCommand.agentAction) {
    case AgentAction::START:
      if (int r = connectAgent(); r != 0) return r;
      if (int r = askAgent(agent::kInfo, &info); r != 0) return r;
      break;
    case AgentAction::STATUS:
      if (!launcher.connectRunning(&mPeer)) {
        print("no morvik-agent runs for " + dir + " (it would listen at " + socket + ")");
        // A missing agent is printed to stdout with exit status kExitLink, while stop counts the
        // same case as done.
        return kExitLink;
      }
      if (int r = askAgent(agent::kInfo, &info); r != 0) return r;
      break;
    case AgentAction::STOP: {
      if (!launcher.connectRunning(&mPeer)) {
        print("no morvik-agent runs for " + dir);
        return kExitDone;
      }
      if (int r = sendBytes(agent::kStop, nullptr, 0); r != 0) return r;
      // It answers once the answers it waited for have come, then leaves.
      LinkRecord record;
      const int r = receiveRecord(agent::kStop, &record,
                                  Clock::now() + mCommand.timeout + std::chrono::seconds(10),
                                  "the agent to stop", false);
      if (r != 0) return r;
      print("morvik-agent for " + dir + " stopped");
      return kExitDone;
    }
  }
  // info holds 'KEY value' lines. The single space after each key is removed, and a key that is
  // absent prints as empty.
  std::istringstream lines(info);
  std::map<std::string, std::string> fields;
  for (std::string key; lines >> key;) {
    std::getline(lines, fields[key]);
    if (!fields[key].empty() && fields[key][0] == ' ') fields[key].erase(0, 1);
  }
  const std::string& held = fields["connected"];
  print("morvik-agent runs for " + dir + " (pid " + fields["pid"] + ")");
  print("socket: " + socket);
  print("daemon endpoints held: " + (held.empty() ? std::string("none") : held));
  print("commands connected: " + fields["commands"] + "; requests forwarded: " +
        fields["forwarded"] + "; records delivered: " + fields["delivered"]);
  return kExitDone;
}

// An empty --link-dir falls back to LinkPeer's default directory.
std::string CtlRunner::linkDir() const {
  return mCommand.linkDir.empty() ? LinkPeer::defaultLinkDir() : mCommand.linkDir;
}

int CtlRunner::connectAgent() {
  // An existing connection is reused, so calling this twice sends only one hello.
  if (mPeer.isConnected()) return 0;
  const std::string dir = agent::canonicalLinkDir(linkDir());
  if (dir.empty()) {
    // No link directory, no daemon: said as a missing endpoint would be.
    const std::string path = LinkPeer::endpointPath(linkDir(), mEndpoint < 0 ? 6 : mEndpoint);
    return fail(kExitLink, "no daemon listening: " + path + " does not exist");
  }
  if (std::string why = agent::AgentLauncher(dir).connect(&mPeer); !why.empty()) {
    return fail(kExitLink, why);
  }
  uint8_t wait[4];
  // The hello carries connectWait's tick count as a 32-bit little-endian value.
  putLe32(wait, static_cast<int32_t>(mCommand.connectWait.count()));
  return sendBytes(agent::kHello, wait, sizeof(wait));
}

int CtlRunner::connect(int endpoint) {
  // Recorded before connecting, so channel mapping and timeout messages name this endpoint.
  mEndpoint = endpoint;
  mEndpointPath = LinkPeer::endpointPath(linkDir(), endpoint);
  return connectAgent();
}

int CtlRunner::send(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd,
                    uint64_t dmaSize) {
  // The buffer is sized to the exact encoded length before serialising.
  std::vector<uint8_t> bytes(message.ByteSizeLong());
  if (!message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(kExitUsage, "cannot encode the request");
  }
  return sendBytes(channel, bytes.data(), bytes.size(), dmaFd, dmaSize);
}

int CtlRunner::sendBytes(uint32_t channel, const void* payload, size_t size, int dmaFd,
                         uint64_t dmaSize) {
  // Agent channels pass unchanged; daemon channels are mapped into the agent's channel space for
  // mEndpoint.
  if (!agent::isAgentChannel(channel)) channel = agent::linkChannel(mEndpoint, channel);
  // Cleared on every send, so a taken notice always refers to the latest request.
  mTaken = false;
  const int r = mPeer.send(channel, payload, size, dmaFd, dmaSize);
  if (r == 0) return 0;
  if (r == -EMSGSIZE) {
    return fail(kExitUsage, "the request is too large for the link (at most " +
                                std::to_string(LinkPeer::kMaxPayload) + " bytes)");
  }
  return fail(kExitLink, "cannot send to morvik-agent: " + std::string(strerror(-r)));
}

int CtlRunner::receive(uint32_t channel, LinkRecord* record, Clock::time_point deadline,
                       const std::string& what, bool quietTimeout) {
  return receiveRecord(agent::linkChannel(mEndpoint, channel), record, deadline, what,
                       quietTimeout);
}

// Returns 0 once a record arrives on agentChannel. Side records from the agent are acted on and
// the wait goes on. An agent error record ends the wait with its text.
int CtlRunner::receiveRecord(uint32_t agentChannel, LinkRecord* record,
                             Clock::time_point deadline, const std::string& what,
                             bool quietTimeout) {
  for (;;) {
    const int r = mPeer.receive(record, deadline);
    if (r == -EBADMSG) continue;  // a broken record was dropped; keep waiting
    if (r == -ETIMEDOUT) {
      // With quietTimeout the caller decides what a timeout means, e.g. the end of a non-follow
      // log run.
      if (quietTimeout) return r;
      return fail(kExitLink, "no reply from the daemon within " + secondsText(mCommand.timeout) +
                                 " while waiting for " + what +
                                 " (another peer may hold " + mEndpointPath + ")");
    }
    if (r == -ECONNRESET) {
      // The agent connection was reset mid-request, so its outcome is unknown.
      mRestarted = true;
      return fail(kExitLink,
                  "morvik-agent ended; the request may or may not have been carried out");
    }
    if (r != 0) return fail(kExitLink, "cannot receive from morvik-agent: " + std::string(strerror(-r)));
    if (record->channel == agentChannel) return 0;
    switch (record->channel) {
      case agent::kTaken:
        mTaken = true;
        break;
      case agent::kDropped:
        // The payload begins with a 64-bit count of lost entries.
        mErr << "morvikctl: " << grouped(agent::readU64(record->payload, 0))
             << " entries dropped: this reader was too slow" << std::endl;
        break;
      case agent::kRestarted:
        mErr << "morvikctl: the daemon's link went down; following it again once it is back"
             << std::endl;
        break;
      case agent::kError: {
        // The error payload is a 32-bit kind followed by text from byte 8. min() keeps a shorter
        // payload from being read past its end.
        const uint32_t kind = agent::readU32(record->payload, 0);
        if (kind == agent::kErrorRestarted) mRestarted = true;
        const std::string text(record->payload.begin() + std::min<size_t>(8, record->payload.size()),
                               record->payload.end());
        return fail(kExitLink, text);
      }
      default:
        break;  // not what we wait for
    }
    if (agentChannel == agent::kTaken && mTaken) return 0;
  }
}

int CtlRunner::awaitTaken(const std::string& what) {
  // A taken notice already seen while waiting for something else counts.
  if (mTaken) return 0;
  LinkRecord record;
  // quietTimeout is true, so the timeout message below can say the request was not taken.
  const int r = receiveRecord(agent::kTaken, &record, Clock::now() + mCommand.timeout, what, true);
  if (r == -ETIMEDOUT) {
    return fail(kExitLink, "the daemon did not take " + what + " within " +
                               secondsText(mCommand.timeout) + " (another peer may hold " +
                               mEndpointPath + ")");
  }
  return r;
}

int CtlRunner::askAgent(uint32_t request, std::string* text) {
  if (int r = sendBytes(request, nullptr, 0); r != 0) return r;
  LinkRecord record;
  // The agent answers on the same agent channel as the request.
  if (int r = receiveRecord(request, &record, Clock::now() + mCommand.timeout,
                            "morvik-agent's answer", false);
      r != 0) {
    return r;
  }
  text->assign(record.payload.begin(), record.payload.end());
  return kExitDone;
}

int CtlRunner::fail(int status, const std::string& message) {
  // Every failure message is one line with the program prefix, as the parser's errors are.
  mErr << "morvikctl: " << message << std::endl;
  return status;
}

void CtlRunner::print(const std::string& line) { mOut << line << std::endl; }

}  // namespace morvik::ctl
