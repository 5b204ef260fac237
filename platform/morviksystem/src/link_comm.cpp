#include "link_comm.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "retry.h"
#include "sealed_memfd.h"

namespace morvik {
namespace {

// Messages a channel may have waiting before reading from the peer pauses.
constexpr size_t kChannelQueueCapacity = 64;

// The message that a handler on this thread is handling, if any.
struct Handling {
  const Comm* comm;
  int channel;
  const std::shared_ptr<PeerConnection>* origin;
};
thread_local const Handling* tHandling = nullptr;

// Results also go to errno, for callers that report the thread's error.
int result(int r) {
  if (r < 0) errno = -r;
  return r;
}

}  // namespace

LinkComm::~LinkComm() { Close(); }

int LinkComm::bindEndpoint(int endpoint, bool receiving) {
  if (endpoint < 0) return -EINVAL;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOpen) return -EALREADY;
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return -errno;
  std::unique_ptr<LinkListener> listener;
  if (int r = LinkListener::create(LinkListener::endpointPath(endpoint), &listener); r != 0) {
    return r;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mListener = std::move(listener);
  mWake = std::move(wake);
  mOpen = true;
  mStopping = false;
  mReceiving = receiving;
  return 0;
}

int LinkComm::Open(int endpoint) {
  std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
  if (int r = bindEndpoint(endpoint, false); r != 0) return result(r);
  mServeThread = std::thread([this] { serve(); });
  return 0;
}

int LinkComm::OpenPersistent(int endpoint, bool /*persistent*/) {
  {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    if (int r = bindEndpoint(endpoint, true); r != 0) return result(r);
  }
  const int r = serve();
  teardown();
  return result(r);
}

void LinkComm::Close() {
  std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
  {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mOpen) return;
    mStopping = true;
    const uint64_t one = 1;
    // The eventfd stays readable from now on: every wait of the loop ends.
    retryOnEintr([&] { return write(mWake.get(), &one, sizeof(one)); });
    if (mPeer) mPeer->shutdown();
    for (auto& entry : mWorkers) entry.second->stop();
    mChanged.notify_all();
    if (!mServeThread.joinable()) {
      // OpenPersistent serves on another thread and tears down itself.
      mChanged.wait(lock, [this] { return !mOpen; });
      return;
    }
  }
  mServeThread.join();
  teardown();
}

int LinkComm::StartReceiving() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mOpen) return result(-EBADF);
  mReceiving = true;
  mChanged.notify_all();
  return 0;
}

int LinkComm::Send(int channel, const HardwareBuffer* buffer, int fd) {
  return Send(channel, nullptr, 0, buffer, fd);
}

int LinkComm::Send(int channel, const void* payload, size_t size, const HardwareBuffer* buffer,
                   int /*fd*/) {
  if (channel < 0 || (size != 0 && payload == nullptr)) return result(-EINVAL);
  if (size > RecordHeader::kMaxPayload) return result(-EMSGSIZE);
  const std::shared_ptr<PeerConnection> peer = destination(channel);
  if (!peer) return result(-ENOTCONN);
  RecordHeader header;
  header.channel = static_cast<uint32_t>(channel);
  header.payloadSize = static_cast<uint32_t>(size);
  UniqueFd dma;
  if (buffer != nullptr && buffer->GetSize() != 0) {
    if (int r = makeSealedMemfd(buffer->GetData(), buffer->GetSize(), &dma); r != 0) {
      return result(r);
    }
    header.dmaSize = buffer->GetSize();
  }
  return result(peer->send(header, payload, dma.get()));
}

std::shared_ptr<PeerConnection> LinkComm::destination(int channel) {
  if (tHandling != nullptr && tHandling->comm == this && tHandling->channel == channel) {
    return *tHandling->origin;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  return mPeer;
}

int LinkComm::ReceiveDma(const Message& message, HardwareBuffer* buffer) {
  if (buffer == nullptr) return result(-EINVAL);
  const uint64_t size = message.GetDmaBufferSize();
  if (size == 0) return 0;
  if (size > buffer->GetSize() || message.GetDmaFd() < 0) return result(-EINVAL);
  return result(buffer->LoadFrom(message.GetDmaFd(), size));
}

void LinkComm::RegisterHandler(int channel, Handler* handler) {
  if (channel < 0) return;
  std::lock_guard<std::mutex> lock(mHandlersMutex);
  if (handler == nullptr) {
    mHandlers.erase(channel);
  } else {
    mHandlers[channel] = handler;
  }
}

int LinkComm::serve() {
  LinkListener* listener;
  int wakeFd;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    listener = mListener.get();
    wakeFd = mWake.get();
  }
  for (;;) {
    UniqueFd fd;
    if (int r = listener->accept(wakeFd, &fd); r != 0) return r;
    auto peer = std::make_shared<PeerConnection>(std::move(fd));
    {
      std::unique_lock<std::mutex> lock(mMutex);
      if (mStopping) return -ECANCELED;
      mPeer = peer;
      // The peer may be sent to already; its records wait in the socket.
      mChanged.wait(lock, [this] { return mReceiving || mStopping; });
    }
    servePeer(peer, wakeFd);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mPeer.reset();
    }
    // Senders still holding the connection fail at once with -EPIPE.
    peer->shutdown();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopping) return -ECANCELED;
  }
}

void LinkComm::servePeer(const std::shared_ptr<PeerConnection>& peer, int wakeFd) {
  for (;;) {
    std::unique_ptr<Message> message;
    // Anything but a well-formed record ends this peer's session; a
    // malformed record's descriptors are already closed.
    if (peer->receive(wakeFd, &message) != PeerConnection::Received::kMessage) return;
    if (!dispatch({std::move(message), peer})) return;
  }
}

bool LinkComm::dispatch(QueuedMessage message) {
  const int channel = message.message->GetChannelId();
  {
    std::lock_guard<std::mutex> lock(mHandlersMutex);
    if (mHandlers.count(channel) == 0) return true;  // dropped, descriptor closed
  }
  ChannelWorker* worker;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopping) return false;
    auto& slot = mWorkers[channel];
    if (!slot) {
      slot = std::make_unique<ChannelWorker>(
          [this](QueuedMessage m) { deliver(std::move(m)); }, kChannelQueueCapacity);
    }
    worker = slot.get();
  }
  // Workers live until teardown, which runs only after this loop has ended.
  return worker->push(std::move(message));
}

void LinkComm::deliver(QueuedMessage message) {
  const int channel = message.message->GetChannelId();
  Handler* handler;
  {
    std::lock_guard<std::mutex> lock(mHandlersMutex);
    auto it = mHandlers.find(channel);
    if (it == mHandlers.end()) return;
    handler = it->second;
  }
  // The connection outlives the call: `message.origin` holds it.
  const Handling handling = {this, channel, &message.origin};
  tHandling = &handling;
  handler->OnReceive(std::move(message.message), this);
  tHandling = nullptr;
}

void LinkComm::teardown() {
  std::map<int, std::unique_ptr<ChannelWorker>> workers;
  std::shared_ptr<PeerConnection> peer;
  std::unique_ptr<LinkListener> listener;
  UniqueFd wake;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
    for (auto& entry : mWorkers) entry.second->stop();
    workers.swap(mWorkers);
    peer = std::move(mPeer);
    listener = std::move(mListener);
    wake = std::move(mWake);
  }
  if (peer) peer->shutdown();
  // Joins the workers outside the lock: a running handler may still Send.
  workers.clear();
  peer.reset();
  listener.reset();
  wake.reset();
  std::lock_guard<std::mutex> lock(mMutex);
  mOpen = false;
  mStopping = false;
  mReceiving = false;
  mChanged.notify_all();
}

}  // namespace morvik
