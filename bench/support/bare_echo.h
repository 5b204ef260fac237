// The floor of a link round trip: a child process that sends back every
// record it receives on a Unix seqpacket socket pair, with plain calls and
// nothing else. A round trip here is what the kernel and two process
// wake-ups cost.
//
// With Mode::kHandoff the child reads on one thread (poll, then a
// non-blocking receive) and answers on another, which it wakes through a
// mutex and condition variable: the least a server costs that reads on one
// thread and handles each channel on a thread of its own.
//
// The child is forked by the constructor and ends when the object is
// destroyed (its socket closes). Failures throw std::runtime_error. One
// thread at a time; not copyable.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace morvik::bench {

class BareEcho {
 public:
  enum class Mode { kSameThread, kHandoff };

  explicit BareEcho(Mode mode = Mode::kSameThread);
  ~BareEcho();
  BareEcho(const BareEcho&) = delete;
  BareEcho& operator=(const BareEcho&) = delete;

  // Sends `size` bytes (at most 64) and waits for them to come back.
  // Returns the round trip in nanoseconds.
  double roundTripNs(size_t size);

 private:
  int mFd = -1;
  pid_t mChild = -1;
};

}  // namespace morvik::bench
