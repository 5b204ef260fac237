/*
 * Delivers records to one command without blocking. send writes straight through while nothing is
 * queued; otherwise records join a queue that flush drains in order as the socket takes them. Log
 * records count toward their own limit, and once the connection is gone every record is discarded.
 */
#include "client_connection.h"

#include <cerrno>

#include <agent/agent_protocol.h>

namespace morvik::agent {

ClientConnection::ClientConnection(uint64_t id, peer::UniqueFd fd) : mId(id) {
  mPeer.adopt(std::move(fd));
  mPeer.setNonBlocking();
}

bool ClientConnection::trySend(const Outgoing& record) {
  const int r = mPeer.send(record.channel, record.payload.data(), record.payload.size());
  // EAGAIN means the socket is full, so the caller keeps the record queued.
  if (r == -EAGAIN) return false;
  // Any other failure: the command is gone; its reader notices and the
  // agent forgets it. Nothing of this record matters any more.
  if (r != 0) mGone = true;
  return true;
}

void ClientConnection::send(uint32_t channel, const std::vector<uint8_t>& payload) {
  if (mGone) return;
  Outgoing record{channel, payload, false};
  // Writing directly only when the queue is empty keeps the order: a new record never overtakes
  // queued ones.
  if (mQueue.empty() && trySend(record)) return;
  mQueue.push_back(std::move(record));
}

void ClientConnection::sendLog(uint32_t channel, const std::vector<uint8_t>& payload) {
  if (mGone) return;
  if (mQueuedLogs >= kLogQueueLimit) {
    ++mDropped;
    return;
  }
  // The drop count goes out just before the next accepted log record, marking the gap at its
  // place; it goes through send, so the count itself is never dropped.
  if (mDropped != 0) {
    std::vector<uint8_t> count;
    appendU64(&count, mDropped);
    mDropped = 0;
    send(kDropped, count);
  }
  Outgoing record{channel, payload, true};
  if (mQueue.empty() && trySend(record)) return;
  mQueue.push_back(std::move(record));
  ++mQueuedLogs;
}

void ClientConnection::flush() {
  while (!mQueue.empty() && !mGone) {
    // Stops at the first full socket, leaving the front record queued so the order holds.
    if (!trySend(mQueue.front())) return;
    if (mQueue.front().log) --mQueuedLogs;
    mQueue.pop_front();
  }
}

}  // namespace morvik::agent
