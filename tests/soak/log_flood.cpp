/*
 * Drives the log part of the soak: each burst spawns writer programs in the device that send
 * numbered entries to the daemon's log-writer socket, while a ChannelPeer on the log endpoint
 * receives records on its reader thread. burst adds what each writer reports sending to the
 * accepted count, onRecord parses each returned record and checks its per-writer sequence, and
 * waitForAll blocks until received catches up with accepted. mMutex guards the burst number, the
 * counts and the sequence map, and mChanged wakes waitForAll as writer entries arrive.
 */
#include "log_flood.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "channel/channel_ids.h"

namespace morvik::soak {
namespace {

using namespace std::chrono_literals;

// A fully successful burst adds 3 × 2000 = 6000 accepted entries.
constexpr int kWriters = 3;
constexpr long kEntriesPerWriter = 2000;
// Bounds the connection, the control record being taken, each writer's wait and waitForAll after
// each burst's reconnection.
constexpr auto kTimeout = 60s;
// The writer programs' tag (soak_log_writer).
constexpr char kWriterTag[] = "soakw";
// LogRecord layout: payload length at 24 (16 bits), payload from 26.
constexpr size_t kLengthOffset = 24;
constexpr size_t kPayloadOffset = 26;

// Mode 0 (forward) and minimum priority 0, little-endian.
std::string forwardEverything() { return std::string(8, '\0'); }

}  // namespace

LogFlood::LogFlood(SoakContext* context, Random random, std::string writerProgram)
    : mContext(context),
      mRandom(random),
      mWriter(std::move(writerProgram)),
      mPeer(context->linkDir(), LOG_ENDPOINT) {
  // onRecord runs on the peer's reader thread, so everything it touches is taken under mMutex.
  mPeer.setSink(LOG_CHANNEL, [this](const peer::LinkRecord& record) { onRecord(record); });
}

bool LogFlood::connect() {
  // Either the connection or the control record failing gives the same report.
  if (mPeer.connect(kTimeout) != 0 || mPeer.send(LOG_CONTROL_CHANNEL, forwardEverything()) != 0) {
    mContext->fail("cannot connect to the log endpoint");
    return false;
  }
  // Taken means served: from here on entries come to this peer.
  if (int r = mPeer.waitUntilTaken(kTimeout); r != 0) {
    // r is a negated errno value, hence strerror(-r).
    mContext->fail("the log control record was not taken: " + std::string(strerror(-r)));
    return false;
  }
  return true;
}

bool LogFlood::burst() {
  long burst;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Incremented under the lock before any writer starts, because onRecord counts entries whose
    // burst is not below mBurst as misordered.
    burst = mBurst++;
  }
  std::vector<std::unique_ptr<sim::SimProcess>> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    // The burst and writer numbers passed here are what onRecord expects at the start of each
    // returned message.
    writers.push_back(mContext->spawn({mWriter, "/dev/socket/logdw", std::to_string(burst),
                                       std::to_string(writer), std::to_string(kEntriesPerWriter)}));
  }
  bool ok = true;
  for (auto& writer : writers) {
    // The writers run concurrently and are waited for one after another.
    const auto status = writer->wait(kTimeout);
    long sent = 0;
    const std::string out = writer->out();
    // The last "sent " in the writer's output is parsed; without it sent stays 0, which then fails
    // the check below.
    if (const size_t at = out.rfind("sent "); at != std::string::npos) {
      std::istringstream(out.substr(at + 5)) >> sent;
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Partial counts are added as well, so waitForAll expects exactly what the daemon took.
      mCounts.accepted += sent;
    }
    // A failing writer does not stop the loop, so every writer is still waited for and counted.
    if (status != 0 || sent != kEntriesPerWriter) {
      mContext->fail("log writer of burst " + std::to_string(burst) + " ended with " +
                     (status ? std::to_string(*status) : "no status") + " after " +
                     std::to_string(sent) + " entries: " + writer->err());
      ok = false;
    }
  }
  std::lock_guard<std::mutex> lock(mMutex);
  ++mCounts.bursts;
  return ok;
}

void LogFlood::run(SoakContext::Clock::time_point deadline) {
  while (SoakContext::Clock::now() < deadline && !mContext->failed()) {
    if (!burst()) return;
    // A failed reconnection has already reported itself, so the run just ends.
    if (mRandom.chance(25) && !reconnect()) return;
  }
}

bool LogFlood::reconnect() {
  // A failed wait has already reported the missing entries.
  if (!waitForAll(kTimeout)) return false;
  // Output 2 (the daemon's console), minimum priority 4.
  mContext->giveUpOnRequest(LOG_ENDPOINT, LOG_CONTROL_CHANNEL,
                            std::string("\x02\0\0\0\x04\0\0\0", 8));
  // Closing drops the earlier control request; connect sends the forward-everything request again
  // on the new connection.
  mPeer.close();
  if (!connect()) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  ++mCounts.reconnects;
  return true;
}

bool LogFlood::waitForAll(std::chrono::milliseconds timeout) {
  const auto deadline = SoakContext::Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mMutex);
  // In slices, so that a connection that ended or a failed soak ends the wait.
  while (!mChanged.wait_for(lock, 100ms, [this] { return mCounts.received >= mCounts.accepted; })) {
    // Released so onRecord is not blocked while the deadline, the soak and the peer's reader are
    // checked.
    lock.unlock();
    const bool over = SoakContext::Clock::now() >= deadline || mContext->failed() ||
                      mPeer.readerResult() != 0;
    lock.lock();
    if (over) break;
  }
  // Rechecked after a break, since the counts may have met during the last slice.
  if (mCounts.received >= mCounts.accepted) return true;
  // A copy, so the message is built after the lock is released.
  const Counts counts = mCounts;
  lock.unlock();
  mContext->fail("log entries missing: " + std::to_string(counts.accepted) + " accepted, " +
                 std::to_string(counts.received) + " came back; the log peer's reader ended with " +
                 std::to_string(mPeer.readerResult()));
  return false;
}

LogFlood::Counts LogFlood::counts() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCounts;
}

void LogFlood::onRecord(const peer::LinkRecord& record) {
  const auto& bytes = record.payload;
  size_t length = 0;
  // A record too short to hold the length keeps length 0, leaves the tag empty and is counted
  // among others.
  if (bytes.size() >= kPayloadOffset) {
    // Little-endian 16 bits: bytes 0x10, 0x01 give 0x110 = 272.
    length = bytes[kLengthOffset] | (size_t{bytes[kLengthOffset + 1]} << 8);
  }
  std::string tag, message;
  // At least the priority byte plus one more, and the whole payload must lie inside the record.
  if (length > 1 && kPayloadOffset + length <= bytes.size()) {
    const char* payload = reinterpret_cast<const char*>(bytes.data()) + kPayloadOffset;
    const std::string text(payload + 1, length - 1);  // after the priority byte
    const size_t nul = text.find('\0');
    tag = text.substr(0, nul);
    // The message runs to the next NUL, or to the end when there is none, since substr clamps an
    // oversized count.
    if (nul != std::string::npos) message = text.substr(nul + 1, text.find('\0', nul + 1) - nul - 1);
  }
  std::lock_guard<std::mutex> lock(mMutex);
  // Records that failed to parse also land here and never count toward received.
  if (tag != kWriterTag) {
    ++mCounts.others;
    return;
  }
  long burst = -1, writer = -1, sequence = -1;
  std::istringstream(message) >> burst >> writer >> sequence;
  // operator[] creates 0 for a new pair, so each writer's first entry must carry sequence 0.
  long& next = mNext[{burst, writer}];
  // A skip, repeat, not-yet-started burst or out-of-range writer counts as misordered, yet the
  // entry still counts as received.
  if (sequence != next || burst < 0 || burst >= mBurst || writer < 0 || writer >= kWriters) {
    ++mCounts.misordered;
  }
  // Resynchronises on what arrived, so one gap counts once: expecting 5, getting 7 is one
  // misordered entry, then 8 matches.
  next = sequence + 1;
  ++mCounts.received;
  // Wakes waitForAll, which re-evaluates received against accepted.
  mChanged.notify_all();
}

}  // namespace morvik::soak
