#include <morvik/Message.h>

#include <unistd.h>

#include <utility>

namespace morvik {
namespace {
// Handed out for empty payloads so that callers may always pass the pointer
// on (memcpy and friends must not be given null).
const uint8_t kEmptyPayload = 0;
}  // namespace

Message::Message(int channel, std::vector<uint8_t> payload, uint64_t dmaSize, int dmaFd)
    : mChannel(channel), mPayload(std::move(payload)), mDmaSize(dmaSize), mDmaFd(dmaFd) {}

Message::~Message() {
  if (mDmaFd >= 0) ::close(mDmaFd);
}

int Message::GetChannelId() const { return mChannel; }

int Message::GetStatus() const { return 0; }

const void* Message::GetPayload() const {
  return mPayload.empty() ? &kEmptyPayload : mPayload.data();
}

size_t Message::GetPayloadSize() const { return mPayload.size(); }

uint64_t Message::GetDmaBufferSize() const { return mDmaSize; }

int Message::GetDmaFd() const { return mDmaFd; }

}  // namespace morvik
