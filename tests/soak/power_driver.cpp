/*
 * Drives the daemon's power endpoint. run() loops until the deadline, a failed step or the shared
 * failure flag, and each round picks at random among three actions: a clock request for any of six
 * modes, answered half the time (58 in 100); a suspend (40 in 100); or a hang-up and reconnection
 * (2 in 100). Each round is followed by a kPace sleep. A reconnection first waits until the daemon
 * has taken everything sent, so no unanswered request is lost. finish() sends one last answered
 * clock request and then compares the clock files seen from the host with kModeFiles.
 */
#include "power_driver.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"

namespace morvik::soak {
namespace {

namespace proto = ::MorvikManagerService;
using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;
// Paces the requests to a couple of hundred a second, so that the daemon's
// log of them stays small over a long run. Not a synchronisation: every
// check waits for its event.
constexpr auto kPace = 5ms;

// What a defined mode (1 to 4) writes: LPDDR table index, CPU and IPU.
struct ModeFiles {
  const char* lpddr;
  const char* cpu;
  const char* ipu;
};
// Indexed by the clock mode; finish() only uses modes 1 to 4, so row 0 is never read there.
constexpr ModeFiles kModeFiles[] = {
    {nullptr, nullptr, nullptr},  // bypass leaves CPU and IPU alone
    {"2", "200", "200"},
    {"2", "400", "200"},
    {"2", "800", "400"},
    {"3", "950", "425"},
};

}  // namespace

PowerDriver::PowerDriver(SoakContext* context, Random random)
    : mContext(context), mRandom(random), mPeer(context->linkDir(), POWER_ENDPOINT) {}

bool PowerDriver::connect() {
  // A nonzero result is a negative errno, hence strerror(-r).
  if (int r = mPeer.connect(kTimeout); r != 0) {
    mContext->fail("cannot connect to the power endpoint: " + std::string(strerror(-r)));
    return false;
  }
  return true;
}

bool PowerDriver::warmUp() {
  // A suspend has no answer, so the warm-up waits until the daemon has taken what was sent; only
  // then are both channels known to have been used.
  return clock(proto::CLOCK_MODE_LOWER, true) && suspend() && mPeer.waitUntilTaken(kTimeout) == 0;
}

void PowerDriver::run(SoakContext::Clock::time_point deadline) {
  while (SoakContext::Clock::now() < deadline && !mContext->failed()) {
    const uint64_t pick = mRandom.below(100);
    bool ok;
    if (pick < 58) {
      // below(6) yields modes 0 to 5.
      ok = clock(static_cast<int>(mRandom.below(6)), mRandom.chance(50));
    } else if (pick < 98) {
      ok = suspend();
    } else {
      ok = reconnect();
    }
    if (!ok) return;
    std::this_thread::sleep_for(kPace);
  }
}

bool PowerDriver::clock(int mode, bool answer) {
  proto::ClockRequest request;
  request.set_mode(static_cast<proto::ClockMode>(mode));
  request.set_send_response(answer);
  if (mPeer.sendProto(CLOCK_CHANNEL, request) != 0) {
    mContext->fail("cannot send a clock request");
    return false;
  }
  ++mCounts.clocks;
  if (!answer) return true;
  // A missing answer within kTimeout is a failure, the same as a wrong one.
  const auto response = mPeer.nextProto<proto::ClockResponse>(CLOCK_CHANNEL, kTimeout);
  // The answer must carry an error field equal to ERROR_NONE and echo the requested mode; an
  // absent field counts as a wrong answer.
  if (!response || !response->has_error() || response->error() != proto::ERROR_NONE ||
      !response->has_mode() || response->mode() != mode) {
    mContext->fail("no proper answer to a clock request for mode " + std::to_string(mode));
    return false;
  }
  ++mCounts.answered;
  return true;
}

bool PowerDriver::suspend() {
  if (mPeer.send(SUSPEND_CHANNEL, "") != 0) {
    mContext->fail("cannot send a suspend request");
    return false;
  }
  ++mCounts.suspends;
  return true;
}

bool PowerDriver::reconnect() {
  // Requests without an answer count only once the daemon has taken them.
  if (int r = mPeer.waitUntilTaken(kTimeout); r != 0) {
    mContext->fail("the power requests were not taken: " + std::string(strerror(-r)));
    return false;
  }
  MorvikManagerService::ClockRequest request;
  request.set_mode(MorvikManagerService::CLOCK_MODE_MEDIUM_LOW);
  request.set_send_response(true);
  mContext->giveUpOnRequest(POWER_ENDPOINT, CLOCK_CHANNEL, request.SerializeAsString());
  mPeer.close();
  if (!connect()) return false;
  ++mCounts.reconnects;
  return true;
}

void PowerDriver::finish() {
  // Gives modes 1 to 4. For example, below(4) = 2 gives mode 3, which expects lpddr "2", cpu "800"
  // and ipu "400".
  const int mode = 1 + static_cast<int>(mRandom.below(4));
  if (!clock(mode, true)) return;
  // The answer follows the writes, and suspends taken meanwhile write none.
  const auto text = [&](const std::string& file) {
    std::ifstream in(mContext->hostPath(file), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.substr(0, bytes.find('\0'));
  };
  const ModeFiles& files = kModeFiles[mode];
  const std::string dir = "/sys/kernel/kvo_freq_cool/";
  EXPECT_EQ(text(dir + "lpddr_freq"), files.lpddr) << "mode " << mode;
  EXPECT_EQ(text(dir + "cpu_freq"), files.cpu) << "mode " << mode;
  EXPECT_EQ(text(dir + "ipu_freq"), files.ipu) << "mode " << mode;
  EXPECT_EQ(text(dir + "ipu_clock_gating"), "0");
  EXPECT_EQ(text("/sys/devices/platform/200000.pcie/power_mode"), "1");
  EXPECT_EQ(text("/sys/power/state"), "mem");
}

}  // namespace morvik::soak
