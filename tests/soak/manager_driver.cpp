/*
 * Drives the manager part of the soak over the manager endpoint: each step sends a batch of at
 * most one file push, one delete, a watchdog ping and one start or stop, then awaits every answer.
 * Each service in mTracks has a Track holding its kind, the instance the driver believes exists,
 * refusals still to be reported and start and exit counts; onReport, fed only from waitFor, moves
 * that state as status reports arrive. Push and delete outcomes are predicted by the FileTreeModel
 * when a request is chosen, so requests are sent in the order chosen. finish stops what still runs
 * and compares counts, scripts and files with the host.
 */
#include "manager_driver.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <peer/memfd.h>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"
#include "proc_view.h"
#include "sim/wait_until.h"

namespace morvik::soak {
namespace {

namespace proto = ::MorvikManagerService;
using namespace std::chrono_literals;
using peer::UniqueFd;

// Bounds the connection, each answer and each wait for status reports.
constexpr auto kTimeout = 30s;
// Service directories that only receive pushes and deletes.
const std::vector<int> kFileServices = {2, 101, 102};
// Names that occur both as directories and as files, so that pushes and
// deletes meet each other's leftovers.
const std::vector<std::string> kNames = {"a", "b", "lib", "f"};

// One line with all report fields, for failure messages.
std::string describeReport(const proto::ServiceStatusResponse& report) {
  return "service " + std::to_string(report.service()) + " error " +
         std::to_string(report.error()) + " state " + std::to_string(report.state()) +
         " exit " + std::to_string(report.exit_code());
}

}  // namespace

ManagerDriver::ManagerDriver(SoakContext* context, Random random, mode_t umask)
    : mContext(context),
      mRandom(random),
      mPeer(context->linkDir(), MANAGER_ENDPOINT),
      mFiles(umask) {
  // Waiters stay up until stopped or killed; exiters get their exit code from a ".conf" file
  // written before the start; script services run a shell script pushed into their own service
  // directory.
  mTracks = {
      {proto::SERVICE_KESTREL, Kind::kWaiter, "/system/bin/kestrel_server"},
      {proto::SERVICE_OSPREY, Kind::kWaiter, "/system/bin/osprey_server"},
      {proto::SERVICE_HERON_1, Kind::kWaiter, "/system/bin/morvikheron1"},
      {proto::SERVICE_IBIS, Kind::kWaiter, "/system/bin/morvikibis"},
      {proto::SERVICE_WREN, Kind::kExiter, "/system/bin/wren_processor"},
      {proto::SERVICE_LARK, Kind::kExiter, "/system/bin/morviklark"},
      {proto::SERVICE_PLOVER, Kind::kScript, "/data/services/4/plover_server"},
      {proto::SERVICE_SISKIN, Kind::kScript, "/data/services/5/siskin_processor"},
      {proto::SERVICE_TERN, Kind::kScript, "/data/services/6/tern_processor"},
      {proto::SERVICE_MORVIK_1, Kind::kScript, "/data/services/100/morvik_service_1"},
  };
}

bool ManagerDriver::connect() {
  if (int r = mPeer.connect(kTimeout); r != 0) {
    mContext->fail("cannot connect to the manager endpoint: " + std::string(strerror(-r)));
    return false;
  }
  return true;
}

bool ManagerDriver::warmUp() {
  // The first track, a waiter, carries the warm-up.
  Track* waiter = &mTracks[0];
  Batch start;
  start.push = choosePush(kFileServices[0]);
  start.remove = chooseRemove(kFileServices[1]);
  // Set before the batch is sent, so onReport accepts the start report; the set holds the one exit
  // code allowed.
  waiter->instance = Instance{false, false, {0}};
  start.service = ServiceRequest{waiter, true, 0};
  if (!runBatch(start)) return false;
  Batch stop;
  // Marked ending before the stop is sent, so neither quiet() nor chooseServiceRequest treats the
  // instance as running.
  waiter->instance->ending = true;
  stop.service = ServiceRequest{waiter, false, 0};
  return runBatch(stop) &&
         waitFor([waiter] { return !waiter->instance; }, kTimeout, "the warm-up's exit report");
}

void ManagerDriver::run(SoakContext::Clock::time_point deadline) {
  while (SoakContext::Clock::now() < deadline && !mContext->failed()) {
    if (!step()) return;
    if (mRandom.chance(3) && !reconnect()) return;
  }
}

bool ManagerDriver::step() {
  Batch batch;
  Track* track = &mTracks[mRandom.below(mTracks.size())];
  batch.service = chooseServiceRequest(track);
  // pushScript or kill inside chooseServiceRequest may have reported a failure.
  if (mContext->failed()) return false;
  // Different directories, so that the two may run in either order.
  const size_t pushAt = mRandom.below(kFileServices.size());
  // With three directories and pushAt 1, removeAt is (1 + 1 + 0) % 3 = 2 or (1 + 1 + 1) % 3 = 0,
  // never 1.
  const size_t removeAt = (pushAt + 1 + mRandom.below(kFileServices.size() - 1)) %
                          kFileServices.size();
  if (mRandom.chance(80)) batch.push = choosePush(kFileServices[pushAt]);
  if (mRandom.chance(40)) batch.remove = chooseRemove(kFileServices[removeAt]);
  ++mCounts.batches;
  return runBatch(batch);
}

std::optional<ManagerDriver::ServiceRequest> ManagerDriver::chooseServiceRequest(Track* track) {
  // Without an instance the track is started, except for some stops sent to a waiter that is not
  // running.
  if (!track->instance) {
    if (track->kind == Kind::kWaiter && mRandom.chance(15)) {
      // No instance is created; the stop must come back refused with this error.
      return ServiceRequest{track, false, proto::ERROR_SERVICE_NOT_RUNNING};
    }
    Instance instance;
    if (track->kind == Kind::kWaiter) {
      instance.exitCodes = {0};
    } else {
      // The exit code lies in 0..199 and becomes the only one onReport accepts for this instance.
      const int exitCode = static_cast<int>(mRandom.below(200));
      instance.exitCodes = {exitCode};
      if (track->kind == Kind::kExiter) {
        mContext->writeFile(track->program + ".conf", "exit " + std::to_string(exitCode) + "\n");
      } else {
        // Sleeps up to 1.5 s, so that exits land anywhere in the batches.
        const uint64_t millis = mRandom.below(1500);
        // millis 1234 gives "sleep 1.234"; millis 5 gives 1005, whose substr(1) is "005", so
        // "sleep 0.005" keeps three fraction digits.
        track->script = "#!/bin/sh\nsleep " + std::to_string(millis / 1000) + "." +
                        std::to_string(1000 + millis % 1000).substr(1) + "\nexit " +
                        std::to_string(exitCode) + "\n";
        // A failed push has already been reported; the instance stays unset.
        if (!pushScript(track)) return std::nullopt;
      }
    }
    // Set before the request goes out, so the start report finds an instance waiting to be
    // started.
    track->instance = instance;
    return ServiceRequest{track, true, 0};
  }
  // Only a started waiter that is not ending gets further requests; anything else sits this step
  // out.
  if (track->kind != Kind::kWaiter || !track->instance->started || track->instance->ending) {
    return std::nullopt;
  }
  const uint64_t pick = mRandom.below(100);
  // Of the 100 picks, 35 stop, 15 kill, 15 send a start that must be refused, and 35 do nothing.
  if (pick < 35) {
    track->instance->ending = true;
    return ServiceRequest{track, false, 0};
  }
  if (pick < 50) {
    // No request is sent; the exit report clears the instance later.
    kill(track);
    return std::nullopt;
  }
  if (pick < 65) return ServiceRequest{track, true, proto::ERROR_SERVICE_ALREADY_RUNNING};
  return std::nullopt;
}

ManagerDriver::FileRequest ManagerDriver::choosePush(int service) {
  FileRequest request;
  request.service = service;
  const uint64_t depth = mRandom.below(3);
  // One to three components, e.g. "lib/a/f".
  for (uint64_t i = 0; i <= depth; ++i) {
    request.path += (i == 0 ? "" : "/") + mRandom.pick(kNames);
  }
  const uint64_t pick = mRandom.below(100);
  // 256 << 10 is 256 KiB and 4 << 20 is 4 MiB; most pushes stay below 4 KiB.
  const size_t limit = pick < 70 ? 4096 : pick < 95 ? 256 << 10 : 4 << 20;
  request.content = mRandom.bytes(mRandom.below(limit));
  request.mode = mRandom.pick(std::vector<uint32_t>{0644, 0600, 0755, 0});
  // The model changes now, so later choices in the run see this push's effect.
  request.succeeds = mFiles.push(std::to_string(service) + "/" + request.path, request.content,
                                 request.mode);
  return request;
}

ManagerDriver::FileRequest ManagerDriver::chooseRemove(int service) {
  FileRequest request;
  request.service = service;
  request.mode = 0;
  // Mostly something that exists, now and then a random path (which may
  // not); the service directory itself is among the existing paths.
  const std::string top = std::to_string(service);
  // Includes the service directory itself when the model has it.
  const std::vector<std::string> existing = mFiles.pathsBelow(top);
  std::string modelPath;
  if (!existing.empty() && mRandom.chance(70)) {
    modelPath = mRandom.pick(existing);
  } else {
    modelPath = top;
    const uint64_t depth = mRandom.below(3);
    for (uint64_t i = 0; i <= depth; ++i) modelPath += "/" + mRandom.pick(kNames);
  }
  // The service directory itself goes out as an empty path; "101/lib/a" goes out as "lib/a".
  request.path = modelPath == top ? "" : modelPath.substr(top.size() + 1);
  request.succeeds = mFiles.remove(modelPath);
  return request;
}

bool ManagerDriver::runBatch(const Batch& batch) {
  // Everything is sent before any answer is awaited, so the daemon may work on the requests at
  // once; push and delete use different directories.
  if (batch.push &&
      !sendPush(batch.push->service, batch.push->path, batch.push->content, batch.push->mode)) {
    return false;
  }
  if (batch.remove && !sendDelete(batch.remove->service, batch.remove->path)) return false;
  if (mPeer.send(WATCHDOG, "") != 0) {
    mContext->fail("cannot send a watchdog ping");
    return false;
  }
  Track* track = nullptr;
  if (batch.service) {
    track = batch.service->track;
    // Queued before sending, so onReport finds it whenever the refusal comes in.
    if (batch.service->refusal != 0) track->refusals.push_back(batch.service->refusal);
    if (batch.service->start) {
      proto::StartServiceRequest request;
      request.set_service(static_cast<proto::Service>(track->service));
      if (mPeer.sendProto(START_SERVICE, request) != 0) {
        mContext->fail("cannot send a start request");
        return false;
      }
    } else {
      proto::StopServiceRequest request;
      request.set_service(static_cast<proto::Service>(track->service));
      if (mPeer.sendProto(STOP_SERVICE, request) != 0) {
        mContext->fail("cannot send a stop request");
        return false;
      }
      // Only accepted stops are counted.
      if (batch.service->refusal == 0) ++mCounts.stops;
    }
  }

  // Each answer is taken from its own channel, so the order of these waits does not depend on the
  // order the daemon answers in.
  if (batch.push && !awaitPushAnswer(batch.push->service, batch.push->path, batch.push->succeeds)) {
    return false;
  }
  if (batch.remove &&
      !awaitDeleteAnswer(batch.remove->service, batch.remove->path, batch.remove->succeeds)) {
    return false;
  }
  if (!mPeer.next(WATCHDOG, kTimeout)) {
    mContext->fail("no answer to a watchdog ping");
    return false;
  }
  if (track != nullptr) {
    const bool refused = batch.service->refusal != 0;
    const bool started = batch.service->start && !refused;
    return waitFor(
        [track, refused, started] {
          if (refused) return track->refusals.empty();
          // A started instance may already have exited and been cleared; a stop needs no wait
          // here, its exit report is taken in a later wait.
          return !started || !track->instance || track->instance->started;
        },
        kTimeout, "the report of service " + std::to_string(track->service));
  }
  return true;
}

bool ManagerDriver::pushScript(Track* track) {
  const std::string prefix = "/data/services/" + std::to_string(track->service) + "/";
  // "/data/services/6/tern_processor" less its prefix is "tern_processor".
  const std::string path = track->program.substr(prefix.size());
  // The script is not entered into the model; script services are outside kFileServices, whose
  // directories alone are compared.
  return sendPush(track->service, path, track->script, 0755) &&
         awaitPushAnswer(track->service, path, true);
}

bool ManagerDriver::kill(Track* track) {
  // The started child becomes the program once it has executed it.
  pid_t pid = -1;
  // Polls the daemon's children until one runs the track's program.
  const bool found = sim::waitUntil(
      [&] {
        for (pid_t child : childrenOf(mContext->daemon())) {
          if (programOf(child) == track->program) {
            pid = child;
            return true;
          }
        }
        return false;
      },
      kTimeout);
  // ::kill is the system call, not this method.
  if (!found || ::kill(pid, SIGKILL) != 0) {
    mContext->fail("cannot kill " + track->program);
    return false;
  }
  // Marked ending so no further requests go to it; its exit report clears it.
  track->instance->ending = true;
  ++mCounts.kills;
  return true;
}

bool ManagerDriver::reconnect() {
  // Hangs up only when no refusal is pending and every instance is a started, non-ending waiter.
  if (!waitFor([this] { return quiet(); }, kTimeout, "a quiet moment to reconnect")) return false;
  mContext->giveUpOnRequest(MANAGER_ENDPOINT, WATCHDOG, "");
  mPeer.close();
  if (!connect()) return false;
  // A ping answered on the new connection shows it is served.
  if (mPeer.send(WATCHDOG, "") != 0 || !mPeer.next(WATCHDOG, kTimeout)) {
    mContext->fail("no watchdog answer after reconnecting");
    return false;
  }
  ++mCounts.reconnects;
  return true;
}

void ManagerDriver::finish() {
  // After a failure the tracks no longer match the daemon, so nothing more is checked.
  if (mContext->failed()) return;
  for (Track& track : mTracks) {
    // Killed or stopped waiters are already ending and need no further stop.
    if (track.kind == Kind::kWaiter && track.instance && !track.instance->ending) {
      Batch batch;
      track.instance->ending = true;
      batch.service = ServiceRequest{&track, false, 0};
      if (!runBatch(batch)) return;
    }
  }
  if (!waitFor(
          [this] {
            for (const Track& track : mTracks) {
              if (track.instance || !track.refusals.empty()) return false;
            }
            return true;
          },
          kTimeout, "the last exit reports")) {
    return;
  }
  for (const Track& track : mTracks) {
    // Each reported start must have been followed by an exit report.
    EXPECT_EQ(track.starts, track.exits) << "service " << track.service;
    // An empty script means it was never pushed; otherwise the host copy must still match it.
    if (track.kind == Kind::kScript && !track.script.empty()) {
      std::ifstream in(mContext->hostPath(track.program), std::ios::binary);
      const std::string script((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
      EXPECT_EQ(script, track.script) << track.program;
    }
  }
  std::vector<std::string> services;
  for (int service : kFileServices) services.push_back(std::to_string(service));
  // Only the file-only services are compared, which the script pushes never touch.
  EXPECT_EQ(mFiles.differences(mContext->hostPath("/data/services"), services),
            std::vector<std::string>());
}

bool ManagerDriver::sendPush(int service, const std::string& path, const std::string& content,
                             uint32_t mode) {
  proto::PushFileRequest request;
  request.set_service(static_cast<proto::Service>(service));
  request.set_file_mode(mode);
  request.set_file_size(content.size());
  request.set_file_path(path);
  UniqueFd memfd;
  // Empty content sends no memfd, only a file size of 0.
  if (!content.empty() && peer::makeMemfd(content.data(), content.size(), &memfd) != 0) {
    mContext->fail("cannot make a memfd");
    return false;
  }
  if (mPeer.sendProto(PUSH_FILE, request, memfd.get(), content.size()) != 0) {
    mContext->fail("cannot send a push");
    return false;
  }
  return true;
}

bool ManagerDriver::awaitPushAnswer(int service, const std::string& path, bool succeeds) {
  const auto answer = mPeer.nextProto<proto::PushFileResponse>(PUSH_FILE, kTimeout);
  const int expected = succeeds ? proto::ERROR_NONE : proto::ERROR_PUSH_FILE_FAILED;
  // The answer must also echo the service and path, so answers cannot be mistaken for one another.
  if (!answer || answer->service() != service || answer->file_path() != path ||
      answer->error() != expected) {
    mContext->fail("push of " + std::to_string(service) + "/" + path + ": expected error " +
                   std::to_string(expected) +
                   (answer ? ", got " + std::to_string(answer->error()) : ", no answer"));
    return false;
  }
  ++(succeeds ? mCounts.pushes : mCounts.pushesRefused);
  return true;
}

bool ManagerDriver::sendDelete(int service, const std::string& path) {
  proto::DeleteFileRequest request;
  request.set_service(static_cast<proto::Service>(service));
  request.set_file_path(path);
  if (mPeer.sendProto(DELETE_FILE, request) != 0) {
    mContext->fail("cannot send a delete");
    return false;
  }
  return true;
}

bool ManagerDriver::awaitDeleteAnswer(int service, const std::string& path, bool succeeds) {
  const auto answer = mPeer.nextProto<proto::DeleteFileResponse>(DELETE_FILE, kTimeout);
  const int expected = succeeds ? proto::ERROR_NONE : proto::ERROR_DELETE_FILE_FAILED;
  if (!answer || answer->service() != service || answer->file_path() != path ||
      answer->error() != expected) {
    mContext->fail("delete of " + std::to_string(service) + "/" + path + ": expected error " +
                   std::to_string(expected) +
                   (answer ? ", got " + std::to_string(answer->error()) : ", no answer"));
    return false;
  }
  ++(succeeds ? mCounts.deletes : mCounts.deletesRefused);
  return true;
}

void ManagerDriver::onReport(const proto::ServiceStatusResponse& report) {
  Track* track = nullptr;
  for (Track& candidate : mTracks) {
    // Service numbers in mTracks are distinct, so at most one track matches.
    if (candidate.service == report.service()) track = &candidate;
  }
  const std::string what = describeReport(report);
  if (track == nullptr) {
    mContext->fail("report for a service never started: " + what);
    return;
  }
  if (report.error() != proto::ERROR_NONE) {
    // Refusals must arrive in the order queued and with no state.
    if (track->refusals.empty() || track->refusals.front() != report.error() ||
        report.state() != proto::SERVICE_STATE_NONE) {
      mContext->fail("unexpected refusal: " + what);
      return;
    }
    track->refusals.pop_front();
    ++mCounts.refusals;
    return;
  }
  // Accepted once per instance, with exit code 0.
  if (report.state() == proto::SERVICE_STATE_STARTED && track->instance &&
      !track->instance->started && report.exit_code() == 0) {
    track->instance->started = true;
    ++track->starts;
    ++mCounts.starts;
    return;
  }
  // An exit counts only after the start report; its code must be one the instance allows.
  if (report.state() == proto::SERVICE_STATE_EXITED && track->instance &&
      track->instance->started) {
    if (track->instance->exitCodes.count(report.exit_code()) == 0) {
      mContext->fail("unexpected exit code: " + what);
    }
    // Clearing the instance frees the track for a new start.
    track->instance.reset();
    ++track->exits;
    ++mCounts.exits;
    return;
  }
  // Anything else, e.g. a second start report or an exit with no instance.
  mContext->fail("unexpected report: " + what);
}

bool ManagerDriver::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                            const std::string& what) {
  const auto deadline = SoakContext::Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (mContext->failed()) return false;
    if (SoakContext::Clock::now() >= deadline) {
      mContext->fail("timed out waiting for " + what);
      return false;
    }
    // 50 ms slices, so done, failure and the deadline are rechecked between reports.
    if (auto record = mPeer.next(SERVICE_STATUS, 50ms)) {
      proto::ServiceStatusResponse report;
      if (!report.ParseFromArray(record->payload.data(),
                                 static_cast<int>(record->payload.size()))) {
        mContext->fail("a status report that does not parse");
        return false;
      }
      onReport(report);
    } else if (int r = mPeer.readerResult(); r != 0) {
      mContext->fail("the manager connection ended: " + std::string(strerror(-r)));
      return false;
    }
  }
}

bool ManagerDriver::quiet() const {
  for (const Track& track : mTracks) {
    if (!track.refusals.empty()) return false;
    if (!track.instance) continue;
    // An ending, unstarted or non-waiter instance still owes a report.
    if (track.kind != Kind::kWaiter || track.instance->ending || !track.instance->started) {
      return false;
    }
  }
  return true;
}

}  // namespace morvik::soak
