#pragma once

#include <memory>
#include <mutex>

#include <morvik/Comm.h>
#include <morvik/Message.h>

#include "channel/function_handler.h"
#include "modules/power/clock_control.h"

namespace nimbari {
namespace MorvikPowerSorn {

// Serves the power endpoint: suspend requests put the co-processor to sleep
// by writing "mem" to /sys/power/state (never answered); clock requests
// switch the clock mode through the owned clock control and are answered
// with a ClockResponse when the request asks for one.
//
// Threads: run() blocks on the thread that calls it (the power thread) for
// as long as the endpoint is served; the channel library calls the handlers
// on threads of its own, possibly at the same time. A suspend may block in
// its write for as long as the co-processor sleeps: it holds only the
// suspend mutex then, so clock requests keep being served while further
// suspends wait their turn. The clock mutex is always taken before the
// clock control's own lock, and the two mutexes of this class are never
// held together.
//
// Failures: a clock payload that does not parse, a message on the wrong
// channel and a response that cannot be sent are fatal checks (the process
// aborts). Failed kernel-file writes are only logged.
//
// Lifetime: owns its Comm, both handlers and the clock control. Destroy it
// only while run() is not executing (before it is called or after it has
// returned), since the handlers must outlive the open endpoint. Not
// copyable.
class MorvikPowerServerSorn {
 public:
  // Creates the channel object and binds both handlers; the endpoint stays
  // closed until run().
  MorvikPowerServerSorn();
  ~MorvikPowerServerSorn() = default;

  MorvikPowerServerSorn(const MorvikPowerServerSorn&) = delete;
  MorvikPowerServerSorn& operator=(const MorvikPowerServerSorn&) = delete;

  // Opens and serves POWER_ENDPOINT. Returns only when the endpoint fails,
  // after logging the reason; it is not reopened. Call once.
  void run();

  // Handler bodies, called by the channel library with the channel's
  // message (valid during the call only).
  void suspendHandler(const morvik::Message& message);
  void clockHandler(const morvik::Message& message);

 private:
  // Declared in this order so that they are released in the reverse one:
  // the clock control and the handlers first, the channel object last.
  std::unique_ptr<morvik::Comm> mComm;
  // Serialises suspends and the sleep write; guards mSuspendCount.
  std::mutex mSuspendMutex;
  // Serialises clock mode changes, including the reset before a suspend.
  std::mutex mClockMutex;
  std::unique_ptr<morvik::FunctionHandler> mSuspendHandler;
  std::unique_ptr<morvik::FunctionHandler> mClockHandler;
  morvik::MorvikClockControl mClockControl;
  int mSuspendCount = 0;
};

}  // namespace MorvikPowerSorn
}  // namespace nimbari
