// The power part of the soak: clock requests (answered or not, every mode
// including the undefined one) and suspends on the power endpoint. The
// device's sleep file is a regular file, so a suspend returns at once.
// The peer now and then hangs up and connects again, after the daemon has
// taken everything sent.
//
// Threads: one driver thread at a time; counts() after it.
#ifndef MORVIK_TESTS_SOAK_POWER_DRIVER_H
#define MORVIK_TESTS_SOAK_POWER_DRIVER_H

#include "channel_peer.h"
#include "soak_context.h"
#include "soak_random.h"

namespace morvik::soak {

class PowerDriver {
 public:
  struct Counts {
    long clocks = 0;
    long answered = 0;
    long suspends = 0;
    long reconnects = 0;
  };

  PowerDriver(SoakContext* context, Random random);

  bool connect();
  // One answered clock request and one suspend, each channel used once.
  bool warmUp();
  void run(SoakContext::Clock::time_point deadline);
  // A last answered clock request for a random defined mode, then checks
  // that the clock files hold that mode's values.
  void finish();
  const Counts& counts() const { return mCounts; }

 private:
  bool clock(int mode, bool answer);
  bool suspend();
  bool reconnect();

  SoakContext* const mContext;
  Random mRandom;
  ChannelPeer mPeer;
  Counts mCounts;
};

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_POWER_DRIVER_H
