// The daemon on the emulated co-processor, driven from the host over the
// relayed link: morvikctl and raw link peers on the host, the real kernel's
// clock attributes, suspend and wake-up, and the guest's init.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/link_peer.h>

#include "ctl_process.h"
#include "sim/sim_device.h"
#include "sim/wait_until.h"

namespace morvik::vmtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ctltest::CtlProcess;
using ctltest::CtlResult;
using sim::waitUntil;

// Every device of these tests is the emulated co-processor, made from the
// prepared cache.
const bool kEmulated = setenv("MORVIK_DEVICE", "vm", 1) == 0 && setenv("MORVIK_VM_BUILD", "0", 1) == 0;

// The emulator runs without acceleration: allow for a slow guest.
constexpr auto kTimeout = 60s;
constexpr int kManagerEndpoint = 6;
constexpr uint32_t kWatchdog = 4;
const std::string kFreqDir = "/sys/kernel/kvo_freq_cool/";
const std::string kPowerMode = "/sys/devices/platform/200000.pcie/power_mode";

// What a clock attribute holds after one whole write of `text`: the daemon
// writes 32 bytes, the value and NULs.
std::string valueBytes(const std::string& text) {
  std::string bytes(32, '\0');
  bytes.replace(0, text.size(), text);
  return bytes;
}

class VmTest : public ::testing::Test {
 protected:
  VmTest() : mCtl(mDevice.linkDir()) {}

  // The first watchdog also waits for the guest to boot and the daemon to
  // come up. It is asked by a peer of this process, which then leaves: tests
  // of raw peers find the endpoint free.
  void SetUp() override {
    ASSERT_TRUE(kEmulated && sim::SimDevice::emulated());
    mGuest = mDevice.spawn({"/system/bin/morvikmanager"});
    peer::LinkPeer first;
    ASSERT_EQ(first.connect(kManagerEndpoint, 150s, mDevice.linkDir()), 0) << mGuest->err();
    ASSERT_EQ(watchdog(&first, 150s), 0) << mGuest->err();
  }

  // The host relay's own reports share the console's stream: a sanitizer
  // build of it reports there.
  void TearDown() override {
    if (!mGuest) return;
    EXPECT_THAT(mGuest->err(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(mGuest->err(), Not(HasSubstr("runtime error")));
    if (HasFailure()) std::cerr << "console:\n" << mGuest->err();
  }

  CtlResult ctl(const std::vector<std::string>& args) { return mCtl.run(args, kTimeout); }

  std::string console() { return mGuest->err(); }

  bool consoleShows(const std::string& text) {
    return waitUntil([&] { return console().find(text) != std::string::npos; }, kTimeout);
  }

  std::string localFile(const std::string& name, const std::string& content) {
    const std::string path = mLocal.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Sends a watchdog on `peer` and waits for its answer.
  int watchdog(peer::LinkPeer* peer, std::chrono::milliseconds timeout) {
    if (const int r = peer->send(kWatchdog, nullptr, 0); r != 0) return r;
    peer::LinkRecord record;
    return peer->receive(&record, timeout);
  }

  sim::SimDevice mDevice;
  nimbari::testing::ScopedTempDir mLocal;
  CtlProcess mCtl;
  std::unique_ptr<sim::SimProcess> mGuest;
};

TEST_F(VmTest, ServicesAndFilesAreServedThroughTheRelay) {
  EXPECT_EQ(ctl({"start", "merlin"}).out, "merlin (2): started\n");

  // A transfer larger than any single read of the port, travelling in-band.
  std::string blob(3u << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + i / 4099);
  CtlResult result = ctl({"push", "merlin", localFile("blob.bin", blob), "lib/blob.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(mDevice.readFile("/data/services/2/lib/blob.bin") == blob);

  result = ctl({"delete", "merlin", "lib/blob.bin"});
  EXPECT_EQ(result.out, "deleted merlin (2): lib/blob.bin\n");
  EXPECT_FALSE(mDevice.exists("/data/services/2/lib/blob.bin"));

  EXPECT_EQ(ctl({"stop", "merlin"}).out, "merlin (2): exited with status 0\n");
}

TEST_F(VmTest, ClockModesReachTheDriverAsThirtyTwoByteWrites) {
  ASSERT_EQ(ctl({"clock", "functional", "--reply"}).out, "clock mode functional (4): ERROR_NONE\n");
  const struct {
    std::string path;
    std::string value;
  } files[] = {
      {kFreqDir + "ipu_clock_gating", "0"}, {kPowerMode, "1"}, {kFreqDir + "lpddr_freq", "3"},
      {kFreqDir + "cpu_freq", "950"},       {kFreqDir + "ipu_freq", "425"},
  };
  for (const auto& file : files) {
    EXPECT_EQ(mDevice.readFile(file.path), valueBytes(file.value)) << file.path;
  }
  EXPECT_EQ(mDevice.readFile(kFreqDir + "sys200"), "") << "only bypass writes sys200";
  const std::string stores = mDevice.readFile("/sys/kernel/morvik_vm/stores").value_or("");
  EXPECT_EQ(stores,
            "ipu_clock_gating 32 32\npower_mode 32 32\nlpddr_freq 32 32\n"
            "cpu_freq 32 32\nipu_freq 32 32\n");
}

TEST_F(VmTest, EachKernelFileGetsOneWriteAndAShortOneIsReported) {
  // A kernel file gets exactly one write: a second one with the rest would
  // reach the driver as a new value. A driver that takes fewer bytes (12, or
  // none) leaves the value short, and the daemon reports it.
  const struct {
    std::string limit;
    std::string cpuStores;
    std::string taken;
  } cases[] = {
      {"12", "cpu_freq 32 12\n", "(12)"},
      {"0", "cpu_freq 32 0\n", "(0)"},
  };
  const char* modes[] = {"lower", "medium-high"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("short_write " + cases[i].limit);
    mDevice.writeFile("/sys/kernel/morvik_vm/short_write", cases[i].limit);
    mDevice.writeFile("/sys/kernel/morvik_vm/clear", "1");
    const CtlResult result = ctl({"clock", modes[i], "--reply"});
    EXPECT_THAT(result.out, HasSubstr("ERROR_NONE"));
    std::string stores = mDevice.readFile("/sys/kernel/morvik_vm/stores").value_or("");
    std::string cpu;
    for (size_t at = stores.find("cpu_freq"); at != std::string::npos;
         at = stores.find("cpu_freq", at + 1)) {
      cpu += stores.substr(at, stores.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(cpu, cases[i].cpuStores);
    EXPECT_THAT(console(), HasSubstr("The number of bytes written " + cases[i].taken +
                                     " is less than required bytes (32)"));
  }
  mDevice.writeFile("/sys/kernel/morvik_vm/short_write", "-1");
}

TEST_F(VmTest, TheNextRequestWakesASuspendedGuest) {
  const CtlResult suspend = ctl({"suspend"});
  ASSERT_EQ(suspend.status, 0) << suspend.err;
  ASSERT_TRUE(consoleShows("morvik-vm: suspending"));
  // Nothing but a request wakes it: not the suspending peer's departure.
  EXPECT_THAT(console(), Not(HasSubstr("morvik-vm: resumed")));
  const CtlResult ping = ctl({"ping"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_TRUE(consoleShows("morvik-vm: resumed"));
  EXPECT_THAT(console(), testing::ContainsRegex("resumed [0-9]+\\.[0-9]{3} ms after the wake-up"));
  EXPECT_THAT(console(), HasSubstr("suspend channel: got message #1"));
  // The sleep write returned: the daemon logged no failure of it.
  EXPECT_THAT(console(), Not(HasSubstr("may have not been suspended")));
}

TEST_F(VmTest, ARecordThatBreaksTheRulesIsRefusedOnTheHost) {
  peer::LinkPeer bad;
  ASSERT_EQ(bad.connect(kManagerEndpoint, kTimeout, mDevice.linkDir()), 0);
  const uint8_t shortRecord[5] = {4, 0, 0, 0, 0};
  ASSERT_EQ(bad.sendRaw(shortRecord, sizeof(shortRecord)), 0);
  peer::LinkRecord record;
  EXPECT_EQ(bad.receive(&record, kTimeout), -ECONNRESET);
  EXPECT_TRUE(consoleShows("endpoint 6: a record broke the link's rules; peer disconnected"));
  peer::LinkPeer good;
  ASSERT_EQ(good.connect(kManagerEndpoint, kTimeout, mDevice.linkDir()), 0);
  EXPECT_EQ(watchdog(&good, kTimeout), 0);
}

TEST_F(VmTest, OnePeerIsServedAtATimeAndItsDisconnectReachesTheDaemon) {
  peer::LinkPeer first, second;
  ASSERT_EQ(first.connect(kManagerEndpoint, kTimeout, mDevice.linkDir()), 0);
  ASSERT_EQ(watchdog(&first, kTimeout), 0);
  ASSERT_EQ(second.connect(kManagerEndpoint, kTimeout, mDevice.linkDir()), 0);
  // The daemon still serves the first peer: the second waits.
  EXPECT_EQ(watchdog(&second, 2s), -ETIMEDOUT);
  first.close();
  peer::LinkRecord record;
  EXPECT_EQ(second.receive(&record, kTimeout), 0);
}

TEST_F(VmTest, TheGuestsInitStartsTheDaemonAgainWhenItExits) {
  const sim::RunResult kill = mDevice.run({"/bin/killall", "morvikmanager"});
  ASSERT_EQ(kill.status, 0) << kill.err;
  EXPECT_TRUE(consoleShows("/system/bin/morvikmanager' exited with status"));
  const CtlResult ping = mCtl.run({"ping", "--connect-timeout", "60"}, kTimeout);
  EXPECT_EQ(ping.status, 0) << ping.err;
}

TEST_F(VmTest, LogEntriesOfGuestProgramsAreForwarded) {
  auto logs = mCtl.start({"logs", "--follow", "--min", "info"});
  ASSERT_TRUE(waitUntil([&] { return logs->err().find("forwarding") != std::string::npos; },
                        kTimeout))
      << logs->err();
  // The control record takes effect asynchronously: log until one comes back.
  ASSERT_TRUE(waitUntil(
      [&] {
        mDevice.run({"/system/bin/nimbari-log", "-t", "probe", "from-the-guest"});
        return waitUntil([&] { return !logs->out().empty(); }, 500ms);
      },
      kTimeout));
  logs->killGroup(SIGTERM);
  logs->wait(kTimeout);
  EXPECT_THAT(logs->out(), HasSubstr("INFO pid"));
  EXPECT_THAT(logs->out(), HasSubstr("probe: from-the-guest"));
}

}  // namespace
}  // namespace morvik::vmtest
