/*
 * Keeps one connection to a daemon endpoint and the per-channel requests bound for it. enqueue
 * queues a command's request, and pump sends queued requests channel by channel while a channel
 * has fewer than kWindow in flight. An answered request stays in flight until takeAnswerRecipient
 * matches the next answer on its channel to the oldest waiting client. An unanswered request stays
 * in flight until collectTaken finds the socket's send queue empty. dropConnection, expireWaiting,
 * dropQueued and forgetClient report or discard requests when the link or a command goes away.
 */
#include "endpoint_link.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvik::agent {
namespace {

// Pauses between connection attempts while no daemon listens: short while
// a command waits, longer while the agent only keeps watch.
constexpr std::chrono::milliseconds kEagerRetry(10);
constexpr std::chrono::milliseconds kIdleRetry(100);

// Copies only the identity of a request, not its payload or descriptor, so an event outlives the
// request it came from.
EndpointLink::Event eventOf(const LinkRequest& request) {
  return {request.client, request.channel, request.kind, request.service};
}

}  // namespace

EndpointLink::EndpointLink(std::string linkDir, int endpoint)
    : mPath(peer::LinkPeer::endpointPath(linkDir, endpoint)), mEndpoint(endpoint) {}

bool EndpointLink::tryConnect(Clock::time_point now, bool eager) {
  if (mPeer.isConnected()) return true;
  // A default mLastAttempt lies far in the past, so the first attempt is immediate; with an eager
  // wait and a last attempt 4 ms ago, no attempt is made until 10 ms have passed.
  if (now - mLastAttempt < (eager ? kEagerRetry : kIdleRetry)) return false;
  mLastAttempt = now;
  if (mPeer.connectPath(mPath, std::chrono::milliseconds(0)) != 0) return false;
  // Non-blocking sends return EAGAIN instead of stalling the agent's one thread.
  if (mPeer.setNonBlocking() != 0) {
    mPeer.close();
    return false;
  }
  mBlocked = false;
  return true;
}

std::string EndpointLink::absentReason() const {
  struct stat st;
  // stat separates a missing socket file from one on which no process accepts.
  if (stat(mPath.c_str(), &st) != 0) return "no daemon listening: " + mPath + " does not exist";
  return "no daemon listening at " + mPath;
}

void EndpointLink::enqueue(LinkRequest request) {
  // A command waits: the next look for the daemon comes at once.
  if (!mPeer.isConnected()) mLastAttempt = Clock::time_point();
  mChannels[request.channel].queue.push_back(std::move(request));
}

bool EndpointLink::hasQueued() const {
  return std::any_of(mChannels.begin(), mChannels.end(),
                     [](const auto& entry) { return !entry.second.queue.empty(); });
}

std::vector<EndpointLink::Event> EndpointLink::pump() {
  std::vector<Event> sent;
  if (!mPeer.isConnected()) return sent;
  // Cleared on every pump and set again only when a send meets a full socket.
  mBlocked = false;
  for (auto& [channel, state] : mChannels) {
    // Once inFlight reaches kWindow, this channel's queue waits until an answer or collectTaken
    // lowers the count; other channels keep sending.
    while (!state.queue.empty() && state.inFlight < kWindow) {
      LinkRequest& request = state.queue.front();
      const int r = mPeer.send(request.channel, request.payload.data(), request.payload.size(),
                               request.dmaFd.valid() ? request.dmaFd.get() : -1,
                               request.dmaFd.valid() ? request.dmaSize : 0);
      if (r == -EAGAIN) {
        mBlocked = true;
        // The request stays at the front, so it is the first retried on the next pump; channels
        // after this one are not tried this time.
        return sent;
      }
      // Any other failure means the connection is gone; the reader sees
      // that and drops it, and the request waits for the next one.
      if (r != 0) return sent;
      ++state.inFlight;
      // An answered request waits on its channel's list of recipients; any other request waits
      // only until the daemon has read it.
      if (request.answered) {
        state.awaitingAnswer.push_back(request.client);
      } else {
        mUntaken.push_back(eventOf(request));
      }
      sent.push_back(eventOf(request));
      state.queue.pop_front();
    }
  }
  return sent;
}

std::optional<uint64_t> EndpointLink::takeAnswerRecipient(uint32_t channel) {
  auto it = mChannels.find(channel);
  // An answer that no one waits for (unknown channel or empty list) yields nullopt and leaves the
  // counts unchanged.
  if (it == mChannels.end() || it->second.awaitingAnswer.empty()) return std::nullopt;
  const uint64_t client = it->second.awaitingAnswer.front();
  it->second.awaitingAnswer.pop_front();
  --it->second.inFlight;
  return client;
}

std::vector<EndpointLink::Event> EndpointLink::collectTaken() {
  std::vector<Event> taken;
  if (mUntaken.empty() || !mPeer.isConnected()) return taken;
  // Bytes of records the daemon has not read yet: a local socket charges
  // them to the sender until the receiver takes them.
  int queued = 0;
  // Every untaken request counts as taken at once, but only after the daemon has read every byte;
  // if the ioctl fails, they all stay in flight.
  if (ioctl(mPeer.fd(), SIOCOUTQ, &queued) != 0 || queued != 0) return taken;
  taken.swap(mUntaken);
  for (const Event& event : taken) --mChannels[event.channel].inFlight;
  return taken;
}

std::vector<EndpointLink::Event> EndpointLink::dropConnection(Clock::time_point now) {
  std::vector<Event> lost;
  mPeer.close();
  mBlocked = false;
  // Backdates the last attempt by the idle interval, so the next tryConnect may reconnect at once.
  mLastAttempt = now - kIdleRetry;
  for (auto& [channel, state] : mChannels) {
    for (uint64_t client : state.awaitingAnswer) {
      // awaitingAnswer keeps only client ids, so these lost events carry kPlain and service 0.
      lost.push_back({client, channel, LinkRequest::Kind::kPlain, 0});
    }
    state.awaitingAnswer.clear();
    // Queued requests that were never sent stay for the next connection; only requests in flight
    // are reported lost.
    state.inFlight = 0;
  }
  lost.insert(lost.end(), mUntaken.begin(), mUntaken.end());
  mUntaken.clear();
  return lost;
}

std::vector<EndpointLink::Event> EndpointLink::expireWaiting(Clock::time_point now) {
  std::vector<Event> expired;
  // Connect deadlines apply only while disconnected; once connected, queued requests simply wait
  // for room in the window.
  if (mPeer.isConnected()) return expired;
  for (auto& [channel, state] : mChannels) {
    auto& queue = state.queue;
    for (auto it = queue.begin(); it != queue.end();) {
      // A deadline equal to `now` counts as expired.
      if (it->connectDeadline <= now) {
        expired.push_back(eventOf(*it));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  return expired;
}

std::vector<EndpointLink::Event> EndpointLink::dropQueued() {
  std::vector<Event> dropped;
  for (auto& [channel, state] : mChannels) {
    // Unlike expireWaiting, this empties every queue regardless of connection or deadline.
    for (const LinkRequest& request : state.queue) dropped.push_back(eventOf(request));
    state.queue.clear();
  }
  return dropped;
}

bool EndpointLink::waitsForAnswers() const {
  return std::any_of(mChannels.begin(), mChannels.end(),
                     [](const auto& entry) { return !entry.second.awaitingAnswer.empty(); });
}

void EndpointLink::forgetClient(uint64_t client) {
  // Only queued requests are removed; ones already sent stay in flight, so later answers on the
  // channel still pair with the right clients.
  for (auto& [channel, state] : mChannels) {
    auto& queue = state.queue;
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const LinkRequest& r) { return r.client == client; }),
                queue.end());
  }
}

}  // namespace morvik::agent
