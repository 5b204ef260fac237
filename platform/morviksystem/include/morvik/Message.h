#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvik {

// One channel message as it arrived from the peer: its channel, its payload
// bytes and, optionally, a DMA transfer in an attached descriptor.
//
// The channel library creates messages and hands each one to the handler of
// its channel; the handler may keep it as long as it likes (it owns it), but
// code that receives a `const Message&` must treat it as valid only for the
// duration of the call. The message owns the transfer's descriptor and closes
// it when destroyed. Not copyable.
class Message {
 public:
  // Takes ownership of `dmaFd` (-1 when there is no transfer). `dmaSize` is
  // the number of bytes of the transfer, which are the first bytes of the
  // file behind `dmaFd`.
  Message(int channel, std::vector<uint8_t> payload, uint64_t dmaSize = 0, int dmaFd = -1);
  ~Message();

  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  int GetChannelId() const;
  // Always 0 for a message the link delivers: a malformed record never
  // becomes a message.
  int GetStatus() const;
  // Never null, also for an empty payload.
  const void* GetPayload() const;
  size_t GetPayloadSize() const;
  // Size of the attached transfer; 0 when there is none.
  uint64_t GetDmaBufferSize() const;
  // Descriptor of the transfer, still owned by the message; -1 when none.
  int GetDmaFd() const;

 private:
  int mChannel;
  std::vector<uint8_t> mPayload;
  uint64_t mDmaSize;
  int mDmaFd;
};

}  // namespace morvik
