// The link end to end: a Comm in this process, peers on real sockets in a
// temporary link directory (in a forked process for the largest transfer).
#include <morvik/Comm.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>
#include <peer/memfd.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using peer::LinkPeer;
using peer::LinkRecord;
using testing::checksum;
using testing::isMemfdMapping;
using testing::openDescriptorCount;
using testing::pattern;

// Endpoint number every test serves, under the test's own temporary directory.
constexpr int kEndpoint = 6;
// Upper bound for every wait, so a broken link fails the test instead of hanging it.
constexpr auto kWait = 10s;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// What a handler saw of one message; the message itself is gone afterwards.
struct Seen {
  int channel = -1;
  int status = -1;
  std::vector<uint8_t> payload;
  uint64_t dmaSize = 0;
  // Starts at -1 so that a ReceiveDma that never ran cannot pass for success.
  int dmaResult = -1;
  uint64_t dmaChecksum = 0;
  bool mappedInPlace = false;
};

// Records every message, receiving its transfer into a fresh buffer, and
// lets the test wait for a number of them. Given an answer, sends it back on
// the message's channel after each one.
class Recorder : public Handler {
 public:
  explicit Recorder(const char* answer = nullptr) : mAnswer(answer) {}

  void OnReceive(std::unique_ptr<Message> message, Comm* comm) override {
    Seen seen;
    seen.channel = message->GetChannelId();
    seen.status = message->GetStatus();
    const auto* payload = static_cast<const uint8_t*>(message->GetPayload());
    seen.payload.assign(payload, payload + message->GetPayloadSize());
    seen.dmaSize = message->GetDmaBufferSize();
    // Allocate(0, 0) gives a non-null buffer, so messages without a transfer take the same
    // ReceiveDma path and get 0.
    auto buffer = HardwareBuffer::Allocate(seen.dmaSize, 0);
    seen.dmaResult = comm->ReceiveDma(*message, buffer.get());
    // For a message without a transfer this is the checksum of zero bytes, which the tests compare
    // against the same.
    seen.dmaChecksum = checksum(buffer->GetData(), seen.dmaSize);
    // A buffer of size 0 is never examined, so mappedInPlace stays false for it.
    seen.mappedInPlace = seen.dmaSize != 0 && isMemfdMapping(buffer->GetData());
    // Sent from inside OnReceive on the message's own channel, so the answer goes to the
    // connection the message came from.
    if (mAnswer != nullptr) comm->Send(seen.channel, mAnswer, strlen(mAnswer));
    // Recorded only after the answer is sent, so once waitFor returns, any answer has gone out.
    std::lock_guard<std::mutex> lock(mMutex);
    mSeen.push_back(std::move(seen));
    mChanged.notify_all();
  }

  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Returns false after kWait without enough messages; callers assert on it.
    return mChanged.wait_for(lock, kWait, [&] { return mSeen.size() >= count; });
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a copy, so callers can read it while handlers keep appending under the lock.
    return mSeen;
  }

 private:
  const char* const mAnswer;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Seen> mSeen;
};

// Global because a plain signal handler cannot capture state; atomic because the signal may arrive
// on any thread.
std::atomic<int> gSigpipes{0};

// Counts the SIGPIPE signals the process gets while it exists.
class SigpipeCounter {
 public:
  SigpipeCounter() {
    gSigpipes = 0;
    struct sigaction count = {};
    // A captureless lambda converts to the plain function pointer that sa_handler needs.
    count.sa_handler = [](int) { ++gSigpipes; };
    // Replaces the default action, which would end the process; the old action is kept for the
    // destructor.
    sigaction(SIGPIPE, &count, &mOld);
  }
  ~SigpipeCounter() { sigaction(SIGPIPE, &mOld, nullptr); }
  int count() const { return gSigpipes.load(); }

 private:
  struct sigaction mOld = {};
};

// Polls until `condition` holds or kWait has passed.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every millisecond; used where no condition variable signals the change, such as counts
    // of open descriptors.
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs a function for each message.
class CallHandler : public Handler {
 public:
  explicit CallHandler(std::function<void(const Message&, Comm*)> call) : mCall(std::move(call)) {}
  // The message is destroyed when OnReceive returns, so the call sees it only for its duration, as
  // a const Message& requires.
  void OnReceive(std::unique_ptr<Message> message, Comm* comm) override { mCall(*message, comm); }

 private:
  std::function<void(const Message&, Comm*)> mCall;
};

class LinkCommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be created.
    ASSERT_FALSE(mDir.empty());
    // Points the Comm at this test's own directory; LinkPeer is given the same directory
    // explicitly.
    setenv("MORVIK_LINK_DIR", mDir.c_str(), 1);
  }
  void TearDown() override { unsetenv("MORVIK_LINK_DIR"); }

  std::string endpointPath() const { return LinkPeer::endpointPath(mDir, kEndpoint); }

  // A Comm serving kEndpoint with `recorder` on `channels`, receiving.
  std::unique_ptr<Comm> openWith(Recorder* recorder, std::initializer_list<int> channels) {
    auto comm = Comm::Create(Comm::Type::LINK);
    for (int channel : channels) comm->RegisterHandler(channel, recorder);
    // Handlers are registered before Open, so no record arrives for a channel without one and gets
    // dropped.
    EXPECT_EQ(comm->Open(kEndpoint), 0);
    // Without StartReceiving, the serving loop accepts a peer but reads none of its records.
    EXPECT_EQ(comm->StartReceiving(), 0);
    return comm;
  }

  // A Comm serving kEndpoint with the given handler per channel, receiving.
  std::unique_ptr<Comm> openWith(std::initializer_list<std::pair<int, Handler*>> handlers) {
    auto comm = Comm::Create(Comm::Type::LINK);
    for (const auto& [channel, handler] : handlers) comm->RegisterHandler(channel, handler);
    EXPECT_EQ(comm->Open(kEndpoint), 0);
    EXPECT_EQ(comm->StartReceiving(), 0);
    return comm;
  }

  LinkPeer connectPeer() {
    LinkPeer p;
    // A failed connect is reported, but the test goes on with the unconnected peer.
    EXPECT_EQ(p.connect(kEndpoint, kWait, mDir), 0);
    return p;
  }

  // mDir is initialised from mTemp, which is declared first and therefore constructed first.
  nimbari::testing::ScopedTempDir mTemp;
  const std::string mDir = mTemp.path();
};

TEST_F(LinkCommTest, PayloadsAndTransfersArriveIntactAndInOrder) {
  const struct {
    const char* name;
    size_t payloadSize;
    size_t dmaSize;
    bool sealed;  // sealed transfers are mapped in place, others copied
  } cases[] = {
      {"empty message", 0, 0, true},
      {"one payload byte", 1, 0, true},
      {"largest payload", 65536, 0, true},
      {"one-byte transfer", 3, 1, true},
      {"transfer of a page and a bit", 0, 4097, true},
      {"unsealed transfer", 5, 1 << 20, false},
  };
  Recorder recorder;
  auto comm = openWith(&recorder, {5});
  LinkPeer peer = connectPeer();
  // Every record goes out before any is checked, so the handler must see them in sending order on
  // the one channel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = pattern(c.payloadSize);
    const auto transfer = pattern(c.dmaSize);
    peer::UniqueFd fd;
    if (c.dmaSize != 0) {
      // Each transfer is a fresh memfd whose first dmaSize bytes are the pattern.
      fd.reset(memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      ASSERT_EQ(write(fd.get(), transfer.data(), transfer.size()),
                static_cast<ssize_t>(transfer.size()));
      if (c.sealed) {
        // F_SEAL_SHRINK alone lets the receiving buffer map the file in place; the unsealed case
        // is copied instead.
        ASSERT_EQ(fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
      }
    }
    // The largest payload is 65536 bytes, one below the 65537 that other tests see refused.
    ASSERT_EQ(peer.send(5, payload.data(), payload.size(), fd.get(), c.dmaSize), 0);
  }
  ASSERT_TRUE(recorder.waitFor(std::size(cases)));
  const auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen[i].channel, 5);
    EXPECT_EQ(seen[i].status, 0);
    EXPECT_EQ(seen[i].payload, pattern(c.payloadSize));
    EXPECT_EQ(seen[i].dmaSize, c.dmaSize);
    EXPECT_EQ(seen[i].dmaResult, 0);
    const auto transfer = pattern(c.dmaSize);
    EXPECT_EQ(seen[i].dmaChecksum, checksum(transfer.data(), transfer.size()));
    // Mapped in place exactly when there is a transfer and its file was sealed against shrinking.
    EXPECT_EQ(seen[i].mappedInPlace, c.dmaSize != 0 && c.sealed);
  }
}

// The peer side of the next test, in a child process: push 64 MiB and
// expect the checksum back. Returns the child's exit status.
int pushFromChild(const std::string& dir, size_t size) {
  const auto bytes = pattern(size);
  peer::UniqueFd fd;
  // The child expects the answer "mapped ", so the memfd from makeMemfd must be one that LoadFrom
  // maps in place.
  if (peer::makeMemfd(bytes.data(), bytes.size(), &fd) != 0) return 2;
  LinkPeer p;
  if (p.connect(kEndpoint, kWait, dir) != 0) return 3;
  if (p.send(5, "push", 4, fd.get(), size) != 0) return 4;
  LinkRecord answer;
  // Allows 30 seconds, more than kWait, for the parent to receive and checksum 64 MiB.
  if (p.receive(&answer, 30s) != 0) return 5;
  const std::string expected = "mapped " + std::to_string(checksum(bytes.data(), bytes.size()));
  // Each step fails with its own exit code, 2 to 6, so the parent's status tells which step went
  // wrong.
  return answer.channel == 5 && answer.payload == bytesOf(expected) ? 0 : 6;
}

TEST_F(LinkCommTest, SixtyFourMebibytesFromAnotherProcessArriveWithoutCopy) {
  constexpr size_t kSize = size_t{64} << 20;
  // Forked before any Comm is created, so the child holds no copy of the listener and none of its
  // threads.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the test framework's and the static destructors it
  // inherited.
  if (child == 0) _exit(pushFromChild(mDir, kSize));

  // The answer tells the child whether the transfer was mapped or copied, together with the
  // checksum of the whole buffer.
  CallHandler answer([](const Message& message, Comm* comm) {
    // Sized exactly to the transfer, so GetSize is the 64 MiB whose checksum the child compares.
    auto buffer = HardwareBuffer::Allocate(message.GetDmaBufferSize(), 0);
    std::string reply = "failed";
    if (comm->ReceiveDma(message, buffer.get()) == 0) {
      reply = (isMemfdMapping(buffer->GetData()) ? "mapped " : "copied ") +
              std::to_string(checksum(buffer->GetData(), buffer->GetSize()));
    }
    comm->Send(5, reply.data(), reply.size());
  });
  auto comm = Comm::Create(Comm::Type::LINK);
  comm->RegisterHandler(5, &answer);
  ASSERT_EQ(comm->Open(kEndpoint), 0);
  ASSERT_EQ(comm->StartReceiving(), 0);

  int status = -1;
  // The test waits until the child has its answer or has failed; the comm is destroyed only
  // afterwards.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A raw record that breaks the link's rules, with its descriptors.
struct BadRecord {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<size_t> fileSizes;  // one memfd of each size is attached
  // Attaches the read end of a pipe, a descriptor that is not a regular file.
  bool attachPipe = false;
};

// Builds a record as 16 little-endian header bytes, channel (4), payload size (4) and transfer
// size (8), followed by payloadBytes filler bytes of 0xAB. The declared payload size need not
// match the bytes that follow, which the malformed cases rely on.
std::vector<uint8_t> header(uint32_t channel, uint32_t payloadSize, uint64_t dmaSize,
                            size_t payloadBytes) {
  std::vector<uint8_t> out(16 + payloadBytes, 0xAB);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(channel >> (8 * i));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(payloadSize >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(dmaSize >> (8 * i));
  return out;
}

TEST_F(LinkCommTest, MalformedRecordsDisconnectThePeerAndTheNextPeerIsServed) {
  const BadRecord cases[] = {
      {"empty record", {}, {}},
      {"short header", std::vector<uint8_t>(8, 0), {}},
      {"payload size above what arrived", header(1, 10, 0, 4), {}},
      {"payload size below what arrived", header(1, 2, 0, 4), {}},
      {"payload above the limit", header(1, 65537, 0, 65537), {}},
      {"transfer without descriptor", header(1, 0, 10, 0), {}},
      {"descriptor without transfer", header(1, 0, 0, 0), {10}},
      {"two descriptors", header(1, 0, 10, 0), {10, 10}},
      {"descriptor shorter than the transfer", header(1, 0, 100, 0), {10}},
      {"descriptor that is not a file", header(1, 0, 10, 0), {}, true},
  };
  // Counted before the Comm opens, so the comparison after comm.reset shows that every descriptor
  // of every dropped record was closed.
  const int descriptorsBefore = openDescriptorCount();
  Recorder recorder;
  auto comm = openWith(&recorder, {1});
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<peer::UniqueFd> owned;
    std::vector<int> fds;
    for (size_t size : c.fileSizes) {
      const auto bytes = pattern(size);
      owned.emplace_back();
      // Each attached memfd is created afresh; owned keeps it open until the case has ended.
      ASSERT_EQ(peer::makeMemfd(bytes.data(), bytes.size(), &owned.back()), 0);
      fds.push_back(owned.back().get());
    }
    if (c.attachPipe) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      // Both pipe ends go into owned and close when the case ends; only the read end is attached.
      owned.emplace_back(p[0]);
      owned.emplace_back(p[1]);
      fds.push_back(p[0]);
    }
    // Each case uses a new connection, since a malformed record ends the peer's session.
    LinkPeer bad = connectPeer();
    ASSERT_EQ(bad.sendRaw(c.bytes.data(), c.bytes.size(), fds.data(), fds.size()), 0);
    LinkRecord record;
    // -ECONNRESET shows that the server shut the connection down rather than going on reading.
    EXPECT_EQ(bad.receive(&record, kWait), -ECONNRESET) << "the peer must be disconnected";

    // A well-formed record from a new peer proves the serving loop went back to accepting.
    LinkPeer next = connectPeer();
    ASSERT_EQ(next.send(1, "next", 4), 0);
    // delivered counts only the "next" messages, one per case.
    ASSERT_TRUE(recorder.waitFor(++delivered));
    EXPECT_EQ(recorder.seen().back().payload, bytesOf("next"));
  }
  // Every recorded message is a "next"; one more would mean a malformed record reached the
  // handler.
  EXPECT_EQ(recorder.seen().size(), std::size(cases)) << "a malformed record reached a handler";
  // Destroying the Comm closes its listener, eventfd and connection, so only leaked descriptors
  // can make the count differ.
  comm.reset();
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "descriptors of dropped records leak";
}

// The peers of the next test, in a child process: each connects, sends one
// record (every third with a transfer) and closes at once, then reports on
// `progress`. Returns the child's exit status.
int sendAndLeave(const std::string& dir, int peers, int progress) {
  for (int i = 0; i < peers; ++i) {
    LinkPeer p;
    if (p.connect(kEndpoint, kWait, dir) != 0) return 2;
    const std::string text = "request " + std::to_string(i);
    peer::UniqueFd transfer;
    // Every third peer (i = 0, 3, 6 and so on) also sends a transfer holding the text itself, so
    // its size equals the payload's.
    if (i % 3 == 0 && peer::makeMemfd(text.data(), text.size(), &transfer) != 0) return 3;
    if (p.send(1, text.data(), text.size(), transfer.get(), transfer.valid() ? text.size() : 0) !=
        0) {
      return 4;
    }
    // Closing right after sending leaves the record in the socket for the server to read after the
    // peer is gone.
    p.close();
    // One byte per peer on the pipe tells the parent how far the child has got.
    if (write(progress, "x", 1) != 1) return 5;
  }
  return 0;
}

TEST_F(LinkCommTest, EveryRecordOfPeersThatCloseRightAfterSendingIsDelivered) {
  constexpr int kPeers = 100;
  const int descriptorsBefore = openDescriptorCount();
  Recorder recorder;
  auto comm = openWith(&recorder, {1});
  // served occupies the serving loop, which takes one peer at a time, so the child's first peers
  // wait unaccepted.
  LinkPeer served = connectPeer();
  ASSERT_EQ(served.send(1, "served", 6), 0);
  ASSERT_TRUE(recorder.waitFor(1));

  // While `served` holds the endpoint, the first peers connect, send and
  // close: they are gone before they are accepted.
  int progress[2];
  ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    served.close();  // the child's copy would keep the connection open
    _exit(sendAndLeave(mDir, kPeers, progress[1]));
  }
  // The parent closes its copy of the write end, so read reports end of file if the child dies
  // early.
  close(progress[1]);
  char done;
  // Waits until five peers have connected, sent and closed while served still holds the loop.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(read(progress[0], &done, 1), 1);
  close(progress[0]);
  // Only now does the loop move on, and it finds those five peers already departed.
  served.close();

  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // 1 + kPeers counts served's record plus one from each child peer.
  ASSERT_TRUE(recorder.waitFor(1 + kPeers)) << recorder.seen().size() - 1 << " of " << kPeers;
  const auto seen = recorder.seen();
  for (int i = 0; i < kPeers; ++i) {
    const std::string text = "request " + std::to_string(i);
    // Peers are served one at a time in connecting order, and each one's record is queued before
    // the next is accepted, so seen[1 + i] belongs to peer i.
    EXPECT_EQ(seen[1 + i].payload, bytesOf(text));
    EXPECT_EQ(seen[1 + i].dmaSize, i % 3 == 0 ? text.size() : 0u);
    // Peers without a transfer give the checksum of zero bytes.
    EXPECT_EQ(seen[1 + i].dmaChecksum, checksum(text.data(), i % 3 == 0 ? text.size() : 0));
  }
  comm.reset();
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "departed connections leak";
}

TEST_F(LinkCommTest, PeerThatLeavesWithAnAnswerUnreadHasItsLaterRecordsDelivered) {
  // The serving loop is kept from reading by a full queue on channel 2, so
  // that the peer's last records are still in the socket when it closes
  // with an answer unread in its own.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  CallHandler hold([&](const Message&, Comm*) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  Recorder answer("answer");
  auto comm = openWith({{1, &answer}, {2, &hold}});

  LinkPeer peer = connectPeer();
  ASSERT_EQ(peer.send(1, "first", 5), 0);
  // Waits until the answer to "first" is readable; the peer never reads it, so it closes with the
  // answer unread.
  pollfd answered = {peer.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&answered, 1, 10000), 1) << "no answer";
  // More than the queue holds, so that the loop must stop reading.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(peer.send(2, "hold", 4), 0);
  // These two sit in the socket behind the 200 holds, so they reach the server only after the peer
  // has closed.
  ASSERT_EQ(peer.send(1, "second", 6), 0);
  ASSERT_EQ(peer.send(1, "third", 5), 0);
  // The close must not make the server lose the records still waiting in its socket.
  peer.close();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  // Three messages on channel 1: first, second and third. The answers to the later two go to a
  // departed peer, but both records must still arrive.
  ASSERT_TRUE(answer.waitFor(3)) << answer.seen().size();
  const auto seen = answer.seen();
  EXPECT_EQ(seen[1].payload, bytesOf("second"));
  EXPECT_EQ(seen[2].payload, bytesOf("third"));
}

// A handler that holds each message until the test lets it go, then answers
// on its own channel and reports on another one, keeping both results.
class HeldAnswer : public Handler {
 public:
  void OnReceive(std::unique_ptr<Message> message, Comm* comm) override {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mArrived;
    mChanged.notify_all();
    // Holds this channel's worker, with mMutex released while waiting, so the test can still query
    // the handler.
    mChanged.wait(lock, [&] { return mReleased; });
    const std::string reply = "answer to " + std::string(static_cast<const char*>(message->GetPayload()),
                                                         message->GetPayloadSize());
    // On the message's own channel, so this goes to the connection the message came from.
    mAnswerResult = comm->Send(message->GetChannelId(), reply.data(), reply.size());
    // Channel 3 is not the handled channel, so this goes to the current peer.
    mReportResult = comm->Send(3, "report", 6);
    mDone = true;
    mChanged.notify_all();
  }

  bool waitArrived() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWait, [&] { return mArrived > 0; });
  }
  // Lets the held message go and waits until the handler has sent.
  bool releaseAndWait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
    return mChanged.wait_for(lock, kWait, [&] { return mDone; });
  }
  int answerResult() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAnswerResult;
  }
  int reportResult() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReportResult;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mArrived = 0;
  bool mReleased = false;
  bool mDone = false;
  // Starts at 1, which is neither 0 nor a negative errno, so a Send that never ran fails both
  // expectations.
  int mAnswerResult = 1;
  int mReportResult = 1;
};

TEST_F(LinkCommTest, AnswerGoesToTheConnectionOfItsRequestAndNeverToALaterPeer) {
  // Counts SIGPIPE for the whole test: a Send to a departed peer must not raise one.
  SigpipeCounter sigpipes;

  HeldAnswer push;
  // Answers each ping on channel 4 with an empty record.
  CallHandler watchdog([](const Message&, Comm* comm) { comm->Send(4, nullptr); });
  auto comm = openWith({{5, &push}, {4, &watchdog}});

  // A's request is being handled when A leaves; B then pings.
  LinkPeer a = connectPeer();
  ASSERT_EQ(a.send(5, "A", 1), 0);
  // A's request is now held inside the handler, occupying channel 5's worker.
  ASSERT_TRUE(push.waitArrived());
  // Once A closes, the serving loop ends its session and can accept B.
  a.close();
  LinkPeer b = connectPeer();
  ASSERT_EQ(b.send(4, nullptr, 0), 0);
  LinkRecord record;
  // B's ping was answered, so B is the current peer while A's request is still held.
  ASSERT_EQ(b.receive(&record, kWait), 0);
  EXPECT_EQ(record.channel, 4u);

  ASSERT_TRUE(push.releaseAndWait());
  EXPECT_EQ(push.answerResult(), -EPIPE) << "A's answer must fail, not reach B";
  EXPECT_EQ(push.reportResult(), 0) << "a report goes to the current peer";
  // The report reached B, the current peer, as the first record after the ping's answer, so A's
  // answer never arrived there.
  ASSERT_EQ(b.receive(&record, kWait), 0);
  EXPECT_EQ(record.channel, 3u);
  EXPECT_EQ(record.payload, bytesOf("report"));
  // Nothing else came in between: the next record is the next ping's answer.
  ASSERT_EQ(b.send(4, nullptr, 0), 0);
  ASSERT_EQ(b.receive(&record, kWait), 0);
  EXPECT_EQ(record.channel, 4u);
  EXPECT_EQ(sigpipes.count(), 0);
}

TEST_F(LinkCommTest, AFloodOfTransfersOnAHeldChannelHoldsThePeerBackWithFewDescriptors) {
  // Far more records than the channel's queue holds: a queue without bound
  // would take them all, one descriptor each.
  constexpr int kFlood = 2000;
  // Matches kChannelQueueCapacity, the number of messages a channel may have waiting before the
  // serving loop stops reading.
  constexpr int kQueueBound = 64;
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int handled = 0;
  // Holds channel 1's worker until release, then counts each message it handled.
  CallHandler hold([&](const Message&, Comm*) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return release; });
    ++handled;
    changed.notify_all();
  });
  Recorder accepted;
  auto comm = openWith({{1, &hold}, {2, &accepted}});
  LinkPeer peer = connectPeer();
  // A delivered message on channel 2 shows the peer has been accepted and is being read.
  ASSERT_EQ(peer.send(2, "here", 4), 0);
  ASSERT_TRUE(accepted.waitFor(1));
  peer::UniqueFd transfer;
  ASSERT_EQ(peer::makeMemfd("dma", 3, &transfer), 0);
  // Counted with the peer, its memfd and the open Comm in place, so a later difference comes from
  // the descriptors the records carry.
  const int descriptorsBefore = openDescriptorCount();

  // Nonblocking, so a full socket shows up as -EAGAIN instead of blocking the test.
  ASSERT_EQ(fcntl(peer.fd(), F_SETFL, O_NONBLOCK), 0);
  int sent = 0;
  bool heldBack = false;
  while (sent < kFlood && !heldBack) {
    // Each record attaches the same 3-byte memfd, and the server receives a descriptor of its own
    // for each record.
    const int r = peer.send(1, "x", 1, transfer.get(), 3);
    if (r == 0) {
      ++sent;
    } else {
      // Any failure other than -EAGAIN ends the test. A socket still not writable after 500 ms
      // counts as held back; a shorter pause only retries.
      ASSERT_EQ(r, -EAGAIN);
      // Held back: the socket stays full for as long as the handler holds.
      pollfd writable = {peer.fd(), POLLOUT, 0};
      heldBack = poll(&writable, 1, 500) == 0;
    }
  }
  ASSERT_TRUE(heldBack) << sent << " records taken without pause";
  // Each queued message keeps its descriptor open, so the count stays near the 64 the queue can
  // hold, with 4 of slack, however many records were sent.
  EXPECT_LE(openDescriptorCount(), descriptorsBefore + kQueueBound + 4);

  std::unique_lock<std::mutex> lock(mutex);
  release = true;
  changed.notify_all();
  lock.unlock();
  // The rest of the flood goes through once the handler runs again.
  ASSERT_EQ(fcntl(peer.fd(), F_SETFL, 0), 0);
  // 50 more records, counted in sent, must also get through once the queue drains.
  for (int i = 0; i < 50; ++i, ++sent) ASSERT_EQ(peer.send(1, "x", 1, transfer.get(), 3), 0);
  lock.lock();
  // Every record sent, during the flood and after it, reaches the handler, so none was dropped
  // while the loop held back.
  EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return handled == sent; }))
      << handled << " of " << sent;
  lock.unlock();
  // Polled because each descriptor closes when its message is destroyed, which happens after the
  // handler has already counted it.
  EXPECT_TRUE(eventually([&] { return openDescriptorCount() == descriptorsBefore; }))
      << "handled transfers leak: " << openDescriptorCount() - descriptorsBefore;
}

TEST_F(LinkCommTest, RecordsForChannelsWithoutHandlerAreDroppedAndThePeerStays) {
  Recorder recorder;
  auto comm = openWith(&recorder, {1});
  // Counted with the Comm open but before the peer connects.
  const int descriptorsOpen = openDescriptorCount();
  LinkPeer peer = connectPeer();
  peer::UniqueFd transfer;
  ASSERT_EQ(peer::makeMemfd("abc", 3, &transfer), 0);
  // Channel 9 has no handler: the record is dropped and its descriptor closed, yet the peer stays
  // connected.
  ASSERT_EQ(peer.send(9, "lost", 4, transfer.get(), 3), 0);
  // Drops the test's own copy, so only a server-side copy that leaked would stay open.
  transfer.reset();
  // Delivery of "kept" after the dropped record shows the session survived it.
  ASSERT_EQ(peer.send(1, "kept", 4), 0);
  ASSERT_TRUE(recorder.waitFor(1));
  ASSERT_EQ(peer.send(1, "also", 4), 0);
  ASSERT_TRUE(recorder.waitFor(2));
  const auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].payload, bytesOf("kept"));
  EXPECT_EQ(seen[1].payload, bytesOf("also"));
  peer.close();
  // Only the server's end of the connection may remain open at this point.
  EXPECT_LE(openDescriptorCount(), descriptorsOpen + 1) << "the dropped transfer leaks";
}

TEST_F(LinkCommTest, SendReachesThePeerWithPayloadAndTransfer) {
  Recorder recorder;
  auto comm = openWith(&recorder, {1});
  LinkPeer peer = connectPeer();
  // Sending works once the connection has been accepted.
  ASSERT_EQ(peer.send(1, "hi", 2), 0);
  // Waiting for delivery ensures the peer was accepted, so Send has a destination.
  ASSERT_TRUE(recorder.waitFor(1));

  // An empty record, with no payload and no transfer.
  ASSERT_EQ(comm->Send(4, nullptr), 0);
  auto buffer = HardwareBuffer::Allocate(5000, 0);
  // Filled with 'z', so the peer can check every transferred byte.
  std::memset(buffer->GetData(), 'z', 5000);
  // LinkComm ignores the fd argument; the transfer comes from buffer.
  ASSERT_EQ(comm->Send(7, "abc", 3, buffer.get(), -1), 0);

  LinkRecord empty;
  // Records arrive in the order they were sent, the empty one first.
  ASSERT_EQ(peer.receive(&empty, kWait), 0);
  EXPECT_EQ(empty.channel, 4u);
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(empty.dmaSize, 0u);
  LinkRecord withTransfer;
  ASSERT_EQ(peer.receive(&withTransfer, kWait), 0);
  EXPECT_EQ(withTransfer.channel, 7u);
  EXPECT_EQ(withTransfer.payload, bytesOf("abc"));
  ASSERT_EQ(withTransfer.dmaSize, 5000u);
  std::vector<char> transferred(5000);
  // The transfer is read through the received descriptor, from offset 0.
  ASSERT_EQ(pread(withTransfer.dmaFd.get(), transferred.data(), 5000, 0), 5000);
  EXPECT_EQ(transferred, std::vector<char>(5000, 'z'));
}

TEST_F(LinkCommTest, SendRefusesBadArgumentsAndMissingPeers) {
  // Not opened until the last case. Argument checks come before the peer lookup, so the middle
  // cases fail on their arguments alone.
  auto comm = Comm::Create(Comm::Type::LINK);
  // 65537 bytes, one above the largest payload.
  const std::vector<char> big(65537);
  const struct {
    const char* name;
    std::function<int()> send;
    int result;
  } cases[] = {
      {"nothing open", [&] { return comm->Send(1, nullptr); }, -ENOTCONN},
      {"payload above the limit", [&] { return comm->Send(1, big.data(), big.size()); }, -EMSGSIZE},
      {"negative channel", [&] { return comm->Send(-1, "a", 1); }, -EINVAL},
      {"payload bytes missing", [&] { return comm->Send(1, nullptr, 3, nullptr, -1); }, -EINVAL},
      {"open without peer", [&] {
         // The endpoint is bound, but no peer has connected, so there is still no connection to
         // send to.
         EXPECT_EQ(comm->Open(kEndpoint), 0);
         return comm->Send(1, "a", 1);
       }, -ENOTCONN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // errno is cleared first, so the check below sees the value the failed Send set.
    errno = 0;
    EXPECT_EQ(c.send(), c.result);
    EXPECT_EQ(errno, -c.result) << "the failure is also in errno";
  }
}

TEST_F(LinkCommTest, SendToADepartedPeerFailsWithBrokenPipeAndRaisesNoSignal) {
  SigpipeCounter sigpipes;

  // Without StartReceiving nothing reads from the peer, so the departure is
  // noticed only by the next Send.
  auto comm = Comm::Create(Comm::Type::LINK);
  ASSERT_EQ(comm->Open(kEndpoint), 0);
  LinkPeer peer = connectPeer();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int sent;
  // Retries until the serving loop has accepted the peer; before that, Send finds no connection
  // and returns -ENOTCONN.
  while ((sent = comm->Send(1, "a", 1)) == -ENOTCONN && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(sent, 0) << "the peer was never accepted";
  LinkRecord record;
  // Confirms the first record arrived before the peer leaves.
  ASSERT_EQ(peer.receive(&record, kWait), 0);
  peer.close();
  // Both sends fail with -EPIPE. The loop, never told to receive, does not drop the departed
  // connection, so the second send finds it as well.
  EXPECT_EQ(comm->Send(1, "a", 1), -EPIPE);
  EXPECT_EQ(comm->Send(1, "a", 1), -EPIPE);
  // SIGPIPE would end the process without the counter; a count of 0 shows that no send raised it.
  EXPECT_EQ(sigpipes.count(), 0);
}

TEST_F(LinkCommTest, HandlersOfDifferentChannelsRunConcurrentlyAndEachChannelKeepsOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  bool otherChannelRan = false;
  bool releasedInTime = false;
  std::vector<int> order;
  CallHandler slow([&](const Message& message, Comm*) {
    // The first payload byte is the message's index, 0 to 199.
    const int index = static_cast<const uint8_t*>(message.GetPayload())[0];
    std::unique_lock<std::mutex> lock(mutex);
    // Message 0 waits for channel 2's handler; if both channels shared one thread, that handler
    // could never run and the wait would time out.
    if (index == 0) {
      // Blocks its own channel until the other channel's handler has run.
      releasedInTime = changed.wait_for(lock, kWait, [&] { return otherChannelRan; });
    }
    order.push_back(index);
    changed.notify_all();
  });
  CallHandler quick([&](const Message&, Comm*) {
    std::lock_guard<std::mutex> lock(mutex);
    otherChannelRan = true;
    changed.notify_all();
  });
  auto comm = openWith({{1, &slow}, {2, &quick}});
  LinkPeer peer = connectPeer();
  constexpr int kMessages = 200;
  uint8_t index = 0;
  // Message 0 goes first, then the channel 2 message, then the rest of channel 1, so channel 2's
  // record sits behind message 0 in the socket but not in any worker.
  ASSERT_EQ(peer.send(1, &index, 1), 0);
  ASSERT_EQ(peer.send(2, "x", 1), 0);
  // 200 messages exceed the 64-message queue, so the serving loop blocks in push until message 0
  // is released.
  for (index = 1; index < kMessages; ++index) ASSERT_EQ(peer.send(1, &index, 1), 0);

  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return order.size() == kMessages; }));
  EXPECT_TRUE(releasedInTime) << "the second channel waited for the first";
  // Channel 1 keeps its order even though its first message was held.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(LinkCommTest, OpenPersistentReturnsAnErrnoWhenTheEndpointIsUnusable) {
  const std::string file = mDir + "/file";
  // A regular file, later used as the link directory so that creating a socket under it fails.
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  // A directory where endpoint 6's socket would go, so binding there fails with -EADDRINUSE.
  ASSERT_EQ(mkdir(endpointPath().c_str(), 0755), 0);
  auto live = Comm::Create(Comm::Type::LINK);
  const std::string liveDir = mDir + "/live";
  setenv("MORVIK_LINK_DIR", liveDir.c_str(), 1);
  // live keeps serving endpoint 6 in liveDir, so a second bind there must fail and leave it alone.
  ASSERT_EQ(live->Open(kEndpoint), 0);

  const struct {
    const char* name;
    std::string dir;
    int result;
  } cases[] = {
      {"link directory is a file", file, -ENOTDIR},
      {"endpoint path is a directory", mDir, -EADDRINUSE},
      {"another endpoint serves the path", liveDir, -EADDRINUSE},
      {"path too long", mDir + "/" + std::string(120, 'd'), -ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("MORVIK_LINK_DIR", c.dir.c_str(), 1);
    auto comm = Comm::Create(Comm::Type::LINK);
    // The persistent open fails at once, before serving, and returns the negative errno.
    EXPECT_EQ(comm->OpenPersistent(kEndpoint, true), c.result);
    // Open reports the same error for the same endpoint.
    EXPECT_EQ(comm->Open(kEndpoint), c.result);
  }
  // The live endpoint was left alone.
  LinkPeer peer;
  // The failed binds neither removed nor replaced the live socket.
  EXPECT_EQ(peer.connect(kEndpoint, kWait, liveDir), 0);
}

TEST_F(LinkCommTest, OpenPersistentServesUntilClosedAndTheEndpointCanBeOpenedAgain) {
  Recorder recorder;
  auto comm = Comm::Create(Comm::Type::LINK);
  comm->RegisterHandler(3, &recorder);
  int served = 1;
  // OpenPersistent serves on the calling thread and returns only after Close; it receives at once,
  // without StartReceiving.
  std::thread server([&] { served = comm->OpenPersistent(kEndpoint, false); });
  LinkPeer peer = connectPeer();
  ASSERT_EQ(peer.send(3, "first", 5), 0);
  ASSERT_TRUE(recorder.waitFor(1));

  // Close on another thread stops the loop and waits until OpenPersistent's own teardown has
  // finished.
  comm->Close();
  server.join();
  EXPECT_EQ(served, -ECANCELED);
  struct stat st;
  EXPECT_NE(lstat(endpointPath().c_str(), &st), 0) << "the socket file stays behind";
  LinkRecord record;
  // Close shut down the peer's connection.
  EXPECT_EQ(peer.receive(&record, kWait), -ECONNRESET);

  // The same object opens the endpoint again, this time serving on a background thread.
  ASSERT_EQ(comm->Open(kEndpoint), 0);
  ASSERT_EQ(comm->StartReceiving(), 0);
  LinkPeer again = connectPeer();
  ASSERT_EQ(again.send(3, "second", 6), 0);
  ASSERT_TRUE(recorder.waitFor(2));
  EXPECT_EQ(recorder.seen()[1].payload, bytesOf("second"));
}

TEST_F(LinkCommTest, StaleSocketFileIsReplaced) {
  ASSERT_EQ(mkdir((mDir + "/sub").c_str(), 0755), 0);
  setenv("MORVIK_LINK_DIR", (mDir + "/sub").c_str(), 1);
  {
    // A socket file whose server is gone, as after a crash.
    peer::UniqueFd stale(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path = LinkPeer::endpointPath(mDir + "/sub", kEndpoint);
    std::strcpy(addr.sun_path, path.c_str());
    // Bound but never listening, then closed at the end of the scope, so the file remains with no
    // server behind it.
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  Recorder recorder;
  // Open must succeed despite the leftover socket file at its path.
  auto comm = openWith(&recorder, {1});
  LinkPeer peer;
  ASSERT_EQ(peer.connect(kEndpoint, kWait, mDir + "/sub"), 0);
  ASSERT_EQ(peer.send(1, "x", 1), 0);
  EXPECT_TRUE(recorder.waitFor(1));
}

TEST_F(LinkCommTest, CloseStopsEveryThreadWhileAPeerFloodsAndHandlersSend) {
  std::atomic<int> handled{0};
  // Each handler answers; the peer never reads, so answers soon block.
  CallHandler answer([&](const Message& message, Comm* comm) {
    ++handled;
    comm->Send(message.GetChannelId(), "answer", 6);
  });
  auto comm = Comm::Create(Comm::Type::LINK);
  for (int channel = 1; channel <= 3; ++channel) comm->RegisterHandler(channel, &answer);
  ASSERT_EQ(comm->Open(kEndpoint), 0);
  ASSERT_EQ(comm->StartReceiving(), 0);
  LinkPeer peer = connectPeer();
  std::atomic<int> sendResult{0};
  std::thread flood([&] {
    for (int i = 0;; ++i) {
      // Spreads requests over channels 1 to 3, so three workers send answers at the same time.
      const int r = peer.send(1 + i % 3, "request", 7);
      // Sending stops at the first failure, which Close's shutdown of the peer's socket causes.
      if (r != 0) {
        sendResult = r;
        return;
      }
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Waits until the loop is busy, with handlers running and answers backing up.
  while (handled.load() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(handled.load(), 100);

  // Must return even though handlers may be blocked in Send and the serving loop in push.
  comm->Close();
  const int afterClose = handled.load();
  flood.join();
  // -EPIPE because Close shut the connection down under the flooding peer.
  EXPECT_EQ(sendResult.load(), -EPIPE);
  EXPECT_EQ(handled.load(), afterClose) << "a handler ran after Close returned";
}

TEST_F(LinkCommTest, ReceiveDmaRefusesWhatDoesNotFit) {
  auto comm = Comm::Create(Comm::Type::LINK);
  auto small = HardwareBuffer::Allocate(4, 0);
  // Messages built directly, with no descriptor: one declares a 10-byte transfer, the other none.
  Message noDescriptor(5, {}, 10, -1);
  Message noTransfer(5, {}, 0, -1);
  // The transfer fits the buffer, but there is no descriptor to load from.
  EXPECT_EQ(comm->ReceiveDma(noDescriptor, HardwareBuffer::Allocate(10, 0).get()), -EINVAL);
  // The 10-byte transfer is larger than the 4-byte buffer.
  EXPECT_EQ(comm->ReceiveDma(noDescriptor, small.get()), -EINVAL);
  // A null buffer is refused even when there is nothing to load.
  EXPECT_EQ(comm->ReceiveDma(noTransfer, nullptr), -EINVAL);
  // With nothing to load, the result is 0 whatever the buffer's size.
  EXPECT_EQ(comm->ReceiveDma(noTransfer, small.get()), 0);
}

}  // namespace
}  // namespace morvik
