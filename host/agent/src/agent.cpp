#include "agent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <agent/agent_protocol.h>
#include <peer/link_wire.h>

#include "morvikmanager.pb.h"

namespace morvik::agent {
namespace {

namespace proto = ::MorvikManagerService;
namespace wire = peer::wire;
using peer::LinkRecord;

// Log records taken before the other connections get their turn.
constexpr int kLogRecordsPerTurn = 16;
// How often the agent looks whether its link directory still exists.
constexpr std::chrono::milliseconds kDirCheck(250);
// A minimum priority no entry reaches: while nobody follows, entries that
// would be forwarded to nobody are dropped by the daemon at once instead of
// costing it, the link and the agent their way here.
constexpr int32_t kNoEntry = INT32_MAX;
constexpr uint8_t kPriorityOffset = 26;  // first payload byte of a log record

const char* const kRestartedText =
    "the daemon restarted; the request may or may not have been carried out";

int64_t realTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> controlRecord(std::pair<int32_t, int32_t> control) {
  std::vector<uint8_t> bytes;
  appendU32(&bytes, static_cast<uint32_t>(control.first));
  appendU32(&bytes, static_cast<uint32_t>(control.second));
  return bytes;
}

template <typename Proto>
bool parses(const LinkRecord& record, Proto* message) {
  return message->ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size()));
}

}  // namespace

Agent::Agent(std::string linkDir, peer::UniqueFd listener, std::string socketPath)
    : mLinkDir(std::move(linkDir)),
      mSocketPath(std::move(socketPath)),
      mListener(std::move(listener)),
      mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mSnapshot(realTimeMs()) {
  for (int endpoint : {wire::kManagerEndpoint, wire::kPowerEndpoint, wire::kLogEndpoint}) {
    mLinks.push_back(std::make_unique<EndpointLink>(mLinkDir, endpoint));
  }
}

Agent::~Agent() = default;

void Agent::requestStop() {
  const uint64_t one = 1;
  // Async-signal-safe; a full counter already wakes the loop.
  ssize_t ignored = write(mWakeFd.get(), &one, sizeof(one));
  (void)ignored;
}

EndpointLink& Agent::link(int endpoint) {
  for (auto& link : mLinks) {
    if (link->endpoint() == endpoint) return *link;
  }
  return *mLinks.front();
}

ClientConnection* Agent::client(uint64_t id) {
  auto it = mClients.find(id);
  return it == mClients.end() || it->second->gone() ? nullptr : it->second.get();
}

int Agent::run() {
  auto nextDirCheck = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= nextDirCheck) {
      struct stat st;
      // Removing the link directory ends the agent (a test device's root
      // going away, say): nothing is left to serve.
      if (stat(mLinkDir.c_str(), &st) != 0 && errno == ENOENT) {
        mLinkDirGone = true;
        return 0;
      }
      nextDirCheck = now + kDirCheck;
    }
    if (mStopping && (drained() || now >= mStopDeadline)) break;

    bool waitingForDaemon = false;
    for (auto& link : mLinks) {
      const bool eager =
          link->hasQueued() || (link->endpoint() == wire::kLogEndpoint && !mFollowers.empty());
      if (!link->connected() && !mStopping && link->tryConnect(now, eager)) {
        fprintf(stderr, "morvik-agent: connected to %s\n", link->path().c_str());
        if (link->endpoint() == wire::kLogEndpoint) {
          mAppliedLogControl.reset();
          applyLogControl(0, false);
        }
      }
      for (const auto& event : link->expireWaiting(now)) {
        if (event.kind == LinkRequest::Kind::kLogControl) mFollowers.erase(event.client);
        sendError(event.client, kErrorNoDaemon, linkChannel(link->endpoint(), event.channel),
                  link->absentReason());
      }
      requestsSent(*link, link->pump());
      requestsTaken(*link, link->collectTaken());
      waitingForDaemon |= !link->connected() && link->hasQueued();
    }

    std::vector<pollfd> fds;
    fds.push_back({mWakeFd.get(), POLLIN, 0});
    fds.push_back({mStopping ? -1 : mListener.get(), POLLIN, 0});
    for (auto& link : mLinks) {
      const short events = static_cast<short>(POLLIN | (link->wantsWrite() ? POLLOUT : 0));
      fds.push_back({link->connected() ? link->peer().fd() : -1, events, 0});
    }
    std::vector<uint64_t> order;
    for (auto& [id, client] : mClients) {
      const short events = static_cast<short>(POLLIN | (client->wantsWrite() ? POLLOUT : 0));
      fds.push_back({client->peer().fd(), events, 0});
      order.push_back(id);
    }
    int timeout = static_cast<int>(kDirCheck.count());
    if (waitingForDaemon) timeout = 10;
    for (auto& link : mLinks) {
      // Whether the daemon took a request shows only in the send queue.
      if (link->waitsForTaken()) timeout = 1;
    }
    if (mStopping) timeout = std::min(timeout, 50);
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready <= 0) continue;

    if (fds[0].revents != 0) {
      uint64_t count;
      if (read(mWakeFd.get(), &count, sizeof(count)) > 0) beginStop(0);
    }
    if (fds[1].revents != 0) acceptClients();
    // Answers first, then commands, then log records: a flood of entries
    // must not hold a watchdog answer back.
    for (size_t i = 0; i < mLinks.size(); ++i) {
      if (mLinks[i]->endpoint() == wire::kLogEndpoint) continue;
      if (fds[2 + i].fd >= 0 && fds[2 + i].revents != 0) readLink(*mLinks[i]);
    }
    for (size_t i = 0; i < order.size(); ++i) {
      const pollfd& p = fds[2 + mLinks.size() + i];
      ClientConnection* c = client(order[i]);
      if (c == nullptr || p.revents == 0) continue;
      if ((p.revents & POLLOUT) != 0) c->flush();
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) readClient(*c);
    }
    for (size_t i = 0; i < mLinks.size(); ++i) {
      if (mLinks[i]->endpoint() != wire::kLogEndpoint) continue;
      if (fds[2 + i].fd >= 0 && fds[2 + i].revents != 0) readLink(*mLinks[i]);
    }
    std::vector<uint64_t> gone;
    for (auto& [id, c] : mClients) {
      if (c->gone() || (c->closeWhenIdle && c->idle())) gone.push_back(id);
    }
    for (uint64_t id : gone) clientLeft(id);
  }
  for (uint64_t requester : mStopRequesters) {
    if (ClientConnection* c = client(requester)) {
      c->send(kStop, {});
      c->flush();
    }
  }
  return 0;
}

void Agent::acceptClients() {
  for (;;) {
    peer::UniqueFd fd(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) return;  // EAGAIN: all taken; anything else: try next time
    const uint64_t id = mNextClient++;
    mClients.emplace(id, std::make_unique<ClientConnection>(id, std::move(fd)));
  }
}

void Agent::readClient(ClientConnection& client) {
  // One record per wake-up: a command sends one request and waits, and a
  // second read would only find nothing. More wait for the next turn.
  for (int i = 0; i < 1 && !client.gone(); ++i) {
    LinkRecord record;
    const int r = client.peer().tryReceive(&record);
    if (r == -EAGAIN) return;
    if (r != 0) {
      // Gone (or speaking nonsense): whatever it waited for is discarded.
      client.markGone();
      return;
    }
    handleRecord(client, record);
  }
}

void Agent::handleRecord(ClientConnection& client, LinkRecord& record) {
  switch (record.channel) {
    case kHello:
      client.connectWait = std::chrono::milliseconds(readU32(record.payload, 0));
      return;
    case kWatch:
      client.watcher = true;
      client.send(kWatch, {});
      return;
    case kFollow: {
      client.follower = true;
      client.minPriority = static_cast<int32_t>(readU32(record.payload, 0));
      mFollowers[client.id()] = false;
      applyLogControl(client.id(), true);
      return;
    }
    case kSnapshot:
      client.send(kSnapshot, bytesOf(mSnapshot.text()));
      return;
    case kInfo:
      client.send(kInfo, bytesOf(infoText()));
      return;
    case kStop:
      beginStop(client.id());
      return;
    default:
      break;
  }
  if (isAgentChannel(record.channel)) {
    sendError(client.id(), kErrorBadRequest, record.channel, "unknown agent request");
    return;
  }
  if (mStopping) {
    sendError(client.id(), kErrorStopping, record.channel, "the agent is stopping");
    return;
  }
  handleLinkRequest(client, record);
}

void Agent::handleLinkRequest(ClientConnection& client, LinkRecord& record) {
  const int endpoint = endpointOf(record.channel);
  const uint32_t channel = channelOf(record.channel);
  LinkRequest request;
  request.client = client.id();
  request.channel = channel;
  request.connectDeadline = Clock::now() + client.connectWait;
  bool valid = true;
  // Only well-formed requests reach the daemon: one that does not parse
  // would end it.
  if (endpoint == wire::kManagerEndpoint && channel == wire::kStartService) {
    proto::StartServiceRequest start;
    valid = parses(record, &start);
    request.kind = LinkRequest::Kind::kStart;
    request.service = start.service();
  } else if (endpoint == wire::kManagerEndpoint && channel == wire::kStopService) {
    proto::StopServiceRequest stop;
    valid = parses(record, &stop);
    request.kind = LinkRequest::Kind::kStop;
    request.service = stop.service();
  } else if (endpoint == wire::kManagerEndpoint && channel == wire::kWatchdog) {
    request.answered = true;
  } else if (endpoint == wire::kManagerEndpoint && channel == wire::kPushFile) {
    proto::PushFileRequest push;
    valid = parses(record, &push);
    request.answered = true;
  } else if (endpoint == wire::kManagerEndpoint && channel == wire::kDeleteFile) {
    proto::DeleteFileRequest remove;
    valid = parses(record, &remove);
    request.answered = true;
  } else if (endpoint == wire::kPowerEndpoint && channel == wire::kSuspend) {
  } else if (endpoint == wire::kPowerEndpoint && channel == wire::kClock) {
    proto::ClockRequest clock;
    valid = parses(record, &clock);
    request.answered = clock.send_response();
  } else if (endpoint == wire::kLogEndpoint && channel == wire::kLogControl) {
    valid = record.payload.size() == wire::kLogControlSize;
    if (valid) {
      mBaseLogControl = Pair(static_cast<int32_t>(readU32(record.payload, 0)),
                             static_cast<int32_t>(readU32(record.payload, 4)));
      // While followers run they decide; the setting follows them.
      if (!mFollowers.empty()) {
        client.send(kTaken, [&] {
          std::vector<uint8_t> b;
          appendU32(&b, record.channel);
          return b;
        }());
        return;
      }
      if (mBaseLogControl->first == 0) {
        // Forwarding with nobody to forward to: see wantedLogControl().
        record.payload = controlRecord(*wantedLogControl());
      }
      mAppliedLogControl = wantedLogControl();
    }
  } else {
    valid = false;
  }
  if (!valid || (record.dmaFd.valid() && channel != wire::kPushFile)) {
    sendError(client.id(), kErrorBadRequest, record.channel, "malformed request refused");
    return;
  }
  request.payload = std::move(record.payload);
  request.dmaFd = std::move(record.dmaFd);
  request.dmaSize = record.dmaSize;
  link(endpoint).enqueue(std::move(request));
}

void Agent::requestsSent(EndpointLink& link, const std::vector<EndpointLink::Event>& events) {
  for (const auto& event : events) {
    // Commands' requests only: the agent's own log-control records (on
    // connecting to the log endpoint, when the last follower leaves) go out
    // at moments no command chose, and a count that moved by itself could
    // not show that a command's request has reached the daemon.
    if (event.client != 0) ++mForwarded;
    switch (event.kind) {
      case LinkRequest::Kind::kStart:
        mPendingStarts[event.service].push_back(event.client);
        break;
      case LinkRequest::Kind::kStop:
        mPendingStops[event.service].push_back(event.client);
        break;
      case LinkRequest::Kind::kLogControl: {
        auto it = mFollowers.find(event.client);
        if (it != mFollowers.end() && !it->second) {
          it->second = true;
          if (ClientConnection* c = client(event.client)) c->send(kFollow, {});
        }
        break;
      }
      case LinkRequest::Kind::kPlain:
        break;
    }
  }
}

void Agent::requestsTaken(EndpointLink& link, const std::vector<EndpointLink::Event>& events) {
  for (const auto& event : events) {
    if (ClientConnection* c = client(event.client)) {
      std::vector<uint8_t> payload;
      appendU32(&payload, linkChannel(link.endpoint(), event.channel));
      c->send(kTaken, payload);
      ++mDelivered;
    }
  }
}

void Agent::readLink(EndpointLink& link) {
  // Answers come one at a time, and a read that finds nothing costs as much
  // as one that finds a record; log records come in floods, of which a few
  // per turn let the loop soon look at the others.
  const int limit = link.endpoint() == wire::kLogEndpoint ? kLogRecordsPerTurn : 1;
  for (int i = 0; i < limit; ++i) {
    LinkRecord record;
    const int r = link.peer().tryReceive(&record);
    if (r == -EAGAIN) return;
    if (r == -EBADMSG) continue;  // dropped; the daemon never sends such
    if (r != 0) {
      // The agent's log (its standard error) tells what happened when.
      fprintf(stderr, "morvik-agent: %s went down: %s\n", link.path().c_str(), strerror(-r));
      linkDown(link);
      return;
    }
    handleDaemonRecord(link, record);
  }
}

void Agent::handleDaemonRecord(EndpointLink& link, LinkRecord& record) {
  const uint32_t channel = linkChannel(link.endpoint(), record.channel);
  if (link.endpoint() == wire::kLogEndpoint) {
    if (record.channel != wire::kLog || record.payload.size() <= kPriorityOffset) return;
    const int priority = record.payload[kPriorityOffset];
    for (auto& [id, ready] : mFollowers) {
      ClientConnection* c = client(id);
      if (c != nullptr && ready && priority >= c->minPriority) {
        c->sendLog(channel, record.payload);
        ++mDelivered;
      }
    }
    return;
  }
  if (link.endpoint() == wire::kManagerEndpoint && record.channel == wire::kServiceStatus) {
    handleStatusReport(record);
    return;
  }
  if (auto recipient = link.takeAnswerRecipient(record.channel)) {
    // The command may have left meanwhile: then the answer is dropped here.
    if (ClientConnection* c = client(*recipient)) {
      c->send(channel, record.payload);
      ++mDelivered;
    }
  }
}

void Agent::handleStatusReport(const LinkRecord& record) {
  const uint32_t channel = linkChannel(wire::kManagerEndpoint, wire::kServiceStatus);
  proto::ServiceStatusResponse report;
  if (!parses(record, &report)) return;
  const int service = report.service();
  for (auto& [id, c] : mClients) {
    if (c->watcher && !c->gone()) {
      c->send(channel, record.payload);
      ++mDelivered;
    }
  }
  // Which request a report answers: a start gets exactly one report of
  // its own (started, or refused with 1 to 3) in request order; a stop of
  // a service that is not running gets error 4; every stop still waiting
  // when the service ends gets its exit report.
  auto deliverToOldest = [&](std::map<int, std::vector<uint64_t>>& pending) {
    auto it = pending.find(service);
    if (it == pending.end() || it->second.empty()) return;
    const uint64_t id = it->second.front();
    it->second.erase(it->second.begin());
    if (ClientConnection* c = client(id)) {
      c->send(channel, record.payload);
      ++mDelivered;
    }
  };
  const int error = report.error();
  if (report.state() == proto::SERVICE_STATE_STARTED) {
    mSnapshot.started(service, realTimeMs());
    deliverToOldest(mPendingStarts);
  } else if (report.state() == proto::SERVICE_STATE_EXITED) {
    mSnapshot.exited(service, report.exit_code(), realTimeMs());
    for (uint64_t id : mPendingStops[service]) {
      if (ClientConnection* c = client(id)) {
        c->send(channel, record.payload);
        ++mDelivered;
      }
    }
    mPendingStops.erase(service);
  } else if (error == proto::ERROR_SERVICE_NOT_RUNNING) {
    deliverToOldest(mPendingStops);
  } else if (error != proto::ERROR_NONE) {
    deliverToOldest(mPendingStarts);
  }
}

void Agent::linkDown(EndpointLink& link) {
  const auto lost = link.dropConnection(Clock::now());
  for (const auto& event : lost) {
    sendError(event.client, kErrorRestarted, linkChannel(link.endpoint(), event.channel),
              kRestartedText);
  }
  if (link.endpoint() == wire::kManagerEndpoint) {
    const uint32_t status = linkChannel(wire::kManagerEndpoint, wire::kServiceStatus);
    for (auto* pending : {&mPendingStarts, &mPendingStops}) {
      for (auto& [service, clients] : *pending) {
        for (uint64_t id : clients) sendError(id, kErrorRestarted, status, kRestartedText);
      }
      pending->clear();
    }
    mSnapshot.daemonRestarted(realTimeMs());
  }
  for (auto& [id, c] : mClients) {
    const bool concerned = link.endpoint() == wire::kManagerEndpoint ? c->watcher : c->follower;
    if (concerned && !c->gone()) c->send(kRestarted, {});
  }
  if (link.endpoint() == wire::kLogEndpoint) mAppliedLogControl.reset();
}

std::optional<Agent::Pair> Agent::wantedLogControl() const {
  std::optional<int32_t> lowest;
  for (const auto& [id, ready] : mFollowers) {
    auto it = mClients.find(id);
    if (it == mClients.end()) continue;
    const int32_t priority = it->second->minPriority;
    lowest = lowest ? std::min(*lowest, priority) : priority;
  }
  if (lowest) return Pair(0, *lowest);
  // Without followers the setting of before holds; forwarding then reaches
  // nobody, so the daemon may as well forward nothing.
  if (mBaseLogControl && mBaseLogControl->first != 0) return mBaseLogControl;
  return Pair(0, kNoEntry);
}

void Agent::applyLogControl(uint64_t client, bool always) {
  const auto wanted = wantedLogControl();
  if (!wanted || (!always && wanted == mAppliedLogControl)) return;
  mAppliedLogControl = wanted;
  LinkRequest request;
  request.client = client;
  request.channel = wire::kLogControl;
  request.kind = LinkRequest::Kind::kLogControl;
  request.payload = controlRecord(*wanted);
  auto it = mClients.find(client);
  request.connectDeadline =
      Clock::now() + (it != mClients.end() ? it->second->connectWait : std::chrono::hours(24));
  if (client == 0) request.connectDeadline = Clock::time_point::max();
  link(wire::kLogEndpoint).enqueue(std::move(request));
}

void Agent::clientLeft(uint64_t id) {
  auto it = mClients.find(id);
  if (it == mClients.end()) return;
  const bool follower = mFollowers.erase(id) != 0;
  for (auto& link : mLinks) link->forgetClient(id);
  mClients.erase(it);
  if (follower) applyLogControl(0, false);
}

void Agent::sendError(uint64_t id, uint32_t kind, uint32_t channel, const std::string& text) {
  ClientConnection* c = client(id);
  if (c == nullptr) return;
  std::vector<uint8_t> payload;
  appendU32(&payload, kind);
  appendU32(&payload, channel);
  payload.insert(payload.end(), text.begin(), text.end());
  c->send(kError, payload);
}

void Agent::beginStop(uint64_t requester) {
  if (requester != 0) mStopRequesters.push_back(requester);
  if (mStopping) return;
  mStopping = true;
  mStopDeadline = Clock::now() + kDrainLimit;
  // Requests not yet sent are refused; those in flight are waited for.
  for (auto& link : mLinks) {
    for (const auto& event : link->dropQueued()) {
      sendError(event.client, kErrorStopping, linkChannel(link->endpoint(), event.channel),
                "the agent is stopping");
    }
  }
}

bool Agent::drained() const {
  for (const auto& link : mLinks) {
    if (link->connected() && (link->waitsForTaken() || link->waitsForAnswers())) return false;
  }
  return true;
}

std::string Agent::infoText() const {
  std::string connected;
  for (const auto& link : mLinks) {
    if (link->connected()) connected += " " + std::to_string(link->endpoint());
  }
  return "pid " + std::to_string(getpid()) + "\nsocket " + mSocketPath + "\nlink " + mLinkDir +
         "\nconnected" + connected + "\ncommands " + std::to_string(mClients.size()) +
         "\nforwarded " + std::to_string(mForwarded) + "\ndelivered " +
         std::to_string(mDelivered) + "\n";
}

}  // namespace morvik::agent
