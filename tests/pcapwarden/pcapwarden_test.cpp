// pcapwarden in the simulated device, with a stand-in for tcpdump that
// records how it was started and who stopped it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcapwarden_device.h"

namespace morvik::pcapwarden_test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const char kCaptureDir[] = "/data/captures";
// The text pcapwarden logs when execv finds no file at a tcpdump location.
const char kNoSuchFile[] = "execv error:2,No such file or directory";

mode_t modeOf(const std::string& hostPath) {
  struct stat st;
  // Keeps the permission and set-id bits; 0 means stat failed, e.g. the file does not exist.
  return stat(hostPath.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void makeCaptureDir(sim::SimDevice& device) {
  fs::create_directories(device.hostPath(kCaptureDir));
}

// Runs a stop option and returns the id of the process that ran it.
pid_t stop(PcapwardenDevice& warden, const char* option) {
  auto stopper = warden.start({option});
  const pid_t pid = stopper->pid();
  // The stop must end by itself with status 0 and print nothing to standard error.
  EXPECT_EQ(stopper->wait(kTimeout), 0) << option;
  EXPECT_EQ(stopper->err(), "") << option;
  return pid;
}

TEST(PcapwardenTest, CaptureRunsWithItsCommandLineUntilStopped) {
  const Args alwaysOn = {"-i", "any", "-w", "/data/vendor/pcapwarden/logs/tcpdump.pcap",
                         "-W", "5", "-C", "10"};
  const Args onDemand = {"-i", "any", "-w", "/data/captures/tcpdump.pcap"};
  struct Case {
    const char* name;
    const Flavour& flavour;
    const char* outputDir;  // property value, nullptr: unset
    const char* tcpdump;    // where the stand-in is installed
    Args args;              // after argument zero, which is the tcpdump path
    std::vector<std::string> messages;
  };
  // The trailing-slash case shows that the directory value is used as it stands, followed by
  // "/tcpdump.pcap", which gives a double slash.
  const Case cases[] = {
      {"always-on", kAlwaysOn, nullptr, kStandInPath, alwaysOn, {}},
      {"on-demand", kOnDemand, "/data/captures", kStandInPath, onDemand, {}},
      {"on-demand, directory with a trailing slash", kOnDemand, "/data/captures/", kStandInPath,
       {"-i", "any", "-w", "/data/captures//tcpdump.pcap"}, {}},
      {"always-on, second location", kAlwaysOn, nullptr, kFallbackPath, alwaysOn, {kNoSuchFile}},
      {"on-demand, second location", kOnDemand, "/data/captures", kFallbackPath, onDemand,
       {kNoSuchFile}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device per case, so no record, property or pid file carries over.
    PcapwardenDevice warden;
    warden.installStandIn(c.tcpdump);
    makeCaptureDir(warden.device());
    if (c.outputDir) warden.device().setProperty(kOutputDirProperty, c.outputDir);

    auto capture = warden.start({c.flavour.start});
    const auto pid = warden.waitForNewCapture();
    ASSERT_TRUE(pid);
    Args expected = {c.tcpdump};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(warden.captures()[*pid], expected);
    // The pid file holds the bare id, with no newline.
    EXPECT_EQ(warden.pidFile(c.flavour), std::to_string(*pid));
    EXPECT_TRUE(capture->running());

    const pid_t stopper = stop(warden, c.flavour.stop);
    EXPECT_EQ(warden.waitForStop(*pid), stopper);
    EXPECT_EQ(capture->wait(kTimeout), 0);
    // After the stop the pid file is emptied rather than removed.
    EXPECT_EQ(warden.pidFile(c.flavour), "");
    EXPECT_EQ(warden.messages(), c.messages);
    // Errors go only to the log; pcapwarden's own output streams stay empty.
    EXPECT_EQ(capture->out() + capture->err(), "");
  }
}

TEST(PcapwardenTest, StopSignalsOnlyAPlausibleRecordedIdWhileTheLockIsHeld) {
  enum class Lock { kHeld, kFree, kAbsent };
  const std::string refused = "Cannot find tcpdump process";
  struct Case {
    const char* pidFile;  // "V" stands for the victim's id; nullptr: no pid file
    Lock lock;
    bool signalled;
    std::vector<std::string> messages;
    bool emptied;  // false: the pid file keeps what it held
  };
  // With the lock held and no id to signal, a start may be between its fork
  // and its child's write of the id: the stop must leave the file alone.
  // "-1" and "1" are refused as well; they are tested where a regression
  // cannot reach every process or init (StopNeverSignalsEveryProcessOrProcessOne).
  const Case cases[] = {
      {"V", Lock::kHeld, true, {}, true},
      {"V\n", Lock::kHeld, true, {}, true},
      {"V\nsecond line\n", Lock::kHeld, true, {}, true},
      {"Vabc", Lock::kHeld, true, {}, true},
      {"  V", Lock::kHeld, true, {}, true},
      {"V", Lock::kFree, false, {}, true},
      {"V", Lock::kAbsent, true, {}, true},  // no lock file: the probe cannot tell, so the id is used
      {nullptr, Lock::kHeld, false, {"Cannot open file"}, true},  // created empty
      {"", Lock::kHeld, false, {refused}, false},
      {"0", Lock::kHeld, false, {refused}, false},
      {"-V", Lock::kHeld, false, {refused}, false},
      {"tcpdump", Lock::kHeld, false, {refused}, false},
      {"4294967296+V", Lock::kHeld, false, {refused}, false},  // wraps to V in a 32-bit conversion
      {"99999999999", Lock::kHeld, false, {refused}, false},
  };
  // Each case runs against the always-on files with the -ka stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pidFile ? c.pidFile : "(no pid file)");
    PcapwardenDevice warden;
    warden.installStandIn();
    // The victim leads a process group of its own, so that signalling the
    // negated id would reach it too.
    auto victimRun = warden.device().spawn({"/usr/bin/setsid", kStandInPath});
    // Only the victim has been started, so the first new capture must be it.
    const auto victim = warden.waitForNewCapture();
    ASSERT_TRUE(victim);
    ASSERT_EQ(*victim, victimRun->pid());

    std::string content;
    if (c.pidFile) {
      content = c.pidFile;
      // Checked before the 'V' replacement because this text also contains a V. For victim 1234
      // the file holds 4294968530, which is the victim's id plus 2^32.
      if (content.rfind("4294967296+V", 0) == 0) {
        content = std::to_string(4294967296LL + *victim);
      } else if (const auto at = content.find('V'); at != std::string::npos) {
        content.replace(at, 1, std::to_string(*victim));
      }
      // Written before the lock is taken, as a running capture's pid file would be.
      warden.device().writeFile(kAlwaysOn.pidFile, content);
    }
    std::unique_ptr<HeldLock> lock;
    if (c.lock == Lock::kHeld) lock = std::make_unique<HeldLock>(warden.device().hostPath(kAlwaysOn.lockFile));
    // kFree: the lock file exists but nobody holds it, so the probe can tell that no capture runs.
    // kAbsent writes no lock file.
    if (c.lock == Lock::kFree) warden.device().writeFile(kAlwaysOn.lockFile, "");

    const pid_t stopper = stop(warden, "-ka");
    EXPECT_EQ(warden.messages(), c.messages);
    // content is empty when there is no pid file; the nullptr case expects an empty file anyway.
    EXPECT_EQ(warden.pidFile(kAlwaysOn), c.emptied ? "" : content);
    // The victim reports the first SIGTERM it gets: the stop's, if it sent
    // one, else the one sent here.
    if (!c.signalled) ::kill(*victim, SIGTERM);
    // When the stop sent nothing, the expected sender is this test process.
    EXPECT_EQ(warden.waitForStop(*victim), c.signalled ? stopper : getpid());
    EXPECT_EQ(victimRun->wait(kTimeout), 0);
  }
}

// Each stop runs in a pid namespace of its own, where process 1 is a shell
// that notes any SIGTERM and a stand-in beside it stands for "every other
// process"; the shell stops the stand-in itself once the stop has ended.
TEST(PcapwardenTest, StopNeverSignalsEveryProcessOrProcessOne) {
  const char script[] = R"(trap 'echo "$$" >> /data/init.term' TERM
/system/bin/tcpdump & victim=$!
while [ ! -e /data/standin/$victim.args ]; do sleep 0.01; done
"$1" -ka
kill -TERM $victim
wait $victim
)";
  for (const char* recorded : {"-1", "1"}) {
    SCOPED_TRACE(recorded);
    sim::SimDeviceOptions options = PcapwardenDevice::noSampleServices();
    // A private pid namespace makes the shell process 1, so a stop that signals -1 or 1 reaches
    // only processes inside it.
    options.privatePids = true;
    PcapwardenDevice warden(options);
    warden.installStandIn();
    warden.device().writeFile(kAlwaysOn.pidFile, recorded);
    // Held from the host so that the probe reports a running capture and only the recorded id
    // decides.
    HeldLock lock(warden.device().hostPath(kAlwaysOn.lockFile));

    const auto result = warden.device().run({"/bin/sh", "-c", script, "sh", PCAPWARDEN_PROGRAM}, {},
                                            kTimeout);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(warden.messages(), std::vector<std::string>{"Cannot find tcpdump process"});
    // A refused id leaves the pid file as it was.
    EXPECT_EQ(warden.pidFile(kAlwaysOn), std::string(recorded));
    EXPECT_FALSE(warden.device().exists("/data/init.term")) << "process 1 was signalled";
    const auto captures = warden.captures();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(warden.waitForStop(captures.begin()->first), 1) << "stopped by process 1 alone";
  }
}

TEST(PcapwardenTest, BothFlavoursRunAtOnceAndStopSeparately) {
  PcapwardenDevice warden;
  warden.installStandIn();
  makeCaptureDir(warden.device());
  // The on-demand flavour needs the output directory, and the always-on one ignores it.
  warden.device().setProperty(kOutputDirProperty, kCaptureDir);

  auto alwaysOn = warden.start({"-sa"});
  const auto alwaysOnPid = warden.waitForNewCapture();
  ASSERT_TRUE(alwaysOnPid);
  auto onDemand = warden.start({"-so"});
  const auto onDemandPid = warden.waitForNewCapture({*alwaysOnPid});
  ASSERT_TRUE(onDemandPid);
  EXPECT_EQ(warden.pidFile(kAlwaysOn), std::to_string(*alwaysOnPid));
  EXPECT_EQ(warden.pidFile(kOnDemand), std::to_string(*onDemandPid));

  const pid_t alwaysOnStopper = stop(warden, "-ka");
  EXPECT_EQ(warden.waitForStop(*alwaysOnPid), alwaysOnStopper);
  EXPECT_EQ(alwaysOn->wait(kTimeout), 0);
  EXPECT_EQ(warden.pidFile(kAlwaysOn), "");
  // Each flavour has its own lock and pid file, so stopping one leaves the other's file and
  // process alone.
  EXPECT_EQ(warden.pidFile(kOnDemand), std::to_string(*onDemandPid));
  EXPECT_TRUE(onDemand->running());

  const pid_t onDemandStopper = stop(warden, "-ko");
  EXPECT_EQ(warden.waitForStop(*onDemandPid), onDemandStopper);
  EXPECT_EQ(onDemand->wait(kTimeout), 0);
  EXPECT_EQ(warden.pidFile(kOnDemand), "");
  EXPECT_EQ(warden.messages(), std::vector<std::string>{});
}

TEST(PcapwardenTest, SecondStartWaitsForTheRunningCaptureThenStartsTheNext) {
  PcapwardenDevice warden;
  warden.installStandIn();
  auto first = warden.start({"-sa"});
  const auto firstPid = warden.waitForNewCapture();
  ASSERT_TRUE(firstPid);

  auto second = warden.start({"-sa"});
  // The second start blocks on the always-on lock file; polling /proc/locks shows it waiting, not
  // merely slow to start.
  ASSERT_TRUE(sim::waitUntil([&] { return PcapwardenDevice::waitsForLock(second->pid()); }, kTimeout));
  // While it waits it has started nothing and left the first capture's pid file alone.
  EXPECT_EQ(warden.captures().size(), 1u);
  EXPECT_EQ(warden.pidFile(kAlwaysOn), std::to_string(*firstPid));

  stop(warden, "-ka");
  ASSERT_TRUE(warden.waitForStop(*firstPid));
  EXPECT_EQ(first->wait(kTimeout), 0);
  const auto secondPid = warden.waitForNewCapture({*firstPid});
  ASSERT_TRUE(secondPid);
  EXPECT_EQ(warden.pidFile(kAlwaysOn), std::to_string(*secondPid));
  EXPECT_TRUE(second->running());

  const pid_t stopper = stop(warden, "-ka");
  EXPECT_EQ(warden.waitForStop(*secondPid), stopper);
  EXPECT_EQ(second->wait(kTimeout), 0);
  EXPECT_EQ(warden.pidFile(kAlwaysOn), "");
  EXPECT_EQ(warden.messages(), std::vector<std::string>{});
}

TEST(PcapwardenTest, OnDemandStopClearsTheDirectorySoTheNextStartNeedsANewOne) {
  PcapwardenDevice warden;
  warden.installStandIn();
  makeCaptureDir(warden.device());
  warden.device().setProperty(kOutputDirProperty, kCaptureDir);
  auto capture = warden.start({"-so"});
  const auto pid = warden.waitForNewCapture();
  ASSERT_TRUE(pid);
  const std::string captureFile = warden.device().hostPath("/data/captures/tcpdump.pcap");
  EXPECT_EQ(modeOf(captureFile), 0600u);

  stop(warden, "-ko");
  ASSERT_TRUE(warden.waitForStop(*pid));
  EXPECT_EQ(capture->wait(kTimeout), 0);
  // The stop opens up the capture file to 0666.
  EXPECT_EQ(modeOf(captureFile), 0666u);
  // value_or("unset") tells an unset property apart from an emptied one; the stop leaves it empty.
  EXPECT_EQ(warden.device().property(kOutputDirProperty).value_or("unset"), "");

  const auto again = warden.run({"-so"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(warden.messages(), std::vector<std::string>{"Cannot get output dir"});
  // The earlier capture's record stays in the record directory, so one entry means the second
  // start launched nothing.
  EXPECT_EQ(warden.captures().size(), 1u);
}

TEST(PcapwardenTest, OnDemandStartWithoutDirectoryStartsNothing) {
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "empty property" : "unset property");
    PcapwardenDevice warden;
    warden.installStandIn();
    if (set) warden.device().setProperty(kOutputDirProperty, "");
    const auto result = warden.run({"-so"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(warden.messages(), std::vector<std::string>{"Cannot get output dir"});
    EXPECT_TRUE(warden.captures().empty());
    // No lock file appears, so the directory is checked before any locking.
    EXPECT_FALSE(warden.device().exists(kOnDemand.lockFile));
  }
}

// The stop runs without the power to override file permissions, as a user
// who owns the capture file and may not necessarily read it.
TEST(PcapwardenTest, OnDemandStopOpensUpOnlyARegularCaptureFile) {
  struct Case {
    const char* name;
    bool symlink;
    mode_t mode;
    mode_t modeAfterwards;
  };
  // The 0200 case shows that chmod needs ownership, not read access; the symlink's target keeps
  // its mode because only a regular file is changed.
  const Case cases[] = {{"regular file", false, 0600, 0666},
                        {"regular file its owner may not read", false, 0200, 0666},
                        {"symbolic link", true, 0600, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcapwardenDevice warden;
    makeCaptureDir(warden.device());
    warden.device().setProperty(kOutputDirProperty, kCaptureDir);
    const std::string target = c.symlink ? "/data/secret" : "/data/captures/tcpdump.pcap";
    // The target is created with c.mode before any link to it, so its mode is known.
    warden.device().writeFile(target, "", c.mode);
    // The link holds a device path, which names the target inside the device root.
    if (c.symlink) fs::create_symlink(target, warden.device().hostPath("/data/captures/tcpdump.pcap"));
    warden.device().writeFile(kOnDemand.lockFile, "");  // a free lock: no capture runs

    // Dropping these from the inherited and bounding sets takes away the power to override file
    // permissions and to read files regardless of their modes.
    const char kNoOverride[] = "-dac_override,-dac_read_search";
    const auto result = warden.device().run(
        {"/usr/bin/setpriv", std::string("--inh-caps=") + kNoOverride,
         std::string("--bounding-set=") + kNoOverride, "--", PCAPWARDEN_PROGRAM, "-ko"},
        {}, kTimeout);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(modeOf(warden.device().hostPath(target)), c.modeAfterwards);
    // Leaving a symlink alone logs nothing either.
    EXPECT_EQ(warden.messages(), std::vector<std::string>{});
  }
}

// A lock file that cannot be opened leaves no descriptor to lock: the lock
// attempt reports that.
TEST(PcapwardenTest, StartWithAnUnopenableLockFileStartsNothing) {
  for (const Flavour* flavour : {&kAlwaysOn, &kOnDemand}) {
    SCOPED_TRACE(flavour->start);
    PcapwardenDevice warden;
    warden.installStandIn();
    makeCaptureDir(warden.device());
    warden.device().setProperty(kOutputDirProperty, kCaptureDir);
    // A directory at the lock file path cannot be opened for locking; the errno 9 in the message
    // comes from locking without a descriptor.
    fs::create_directories(warden.device().hostPath(flavour->lockFile));

    const auto result = warden.run({flavour->start});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(warden.messages(), std::vector<std::string>{"Lock file error:9,Bad file descriptor"});
    EXPECT_TRUE(warden.captures().empty());
    // A failed lock also creates no pid file.
    EXPECT_FALSE(warden.device().exists(flavour->pidFile));
  }
}

TEST(PcapwardenTest, NoRunnableTcpdumpEndsTheStartWithAnEmptyPidFile) {
  struct Case {
    const char* name;
    bool installNonExecutable;
    std::vector<std::string> messages;
  };
  // Each tcpdump location that fails logs its own execv error, first location first.
  const Case cases[] = {
      {"neither location exists", false, {kNoSuchFile, kNoSuchFile}},
      {"first location not executable", true, {"execv error:13,Permission denied", kNoSuchFile}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcapwardenDevice warden;
    // Mode 0644 makes the first location exist but not executable, giving EACCES there.
    if (c.installNonExecutable) warden.device().writeFile(kStandInPath, "not a program", 0644);
    const auto result = warden.run({"-sa"});
    // The start must end within the timeout rather than wait on a capture that never began.
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(warden.messages(), c.messages);
    // The pid file is still created and left empty.
    EXPECT_EQ(warden.pidFile(kAlwaysOn), "");
  }
}

TEST(PcapwardenTest, NoOrUnknownOptionTouchesNothing) {
  // Only exact options count: case, missing dash, double dash, a trailing space, extra letters and
  // an unknown first option are all ignored.
  const Args cases[] = {{}, {""}, {"-s"}, {"-SA"}, {"sa"}, {"--sa"}, {"-sa "}, {"-kax"}, {"-x", "-sa"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(no argument)" : "'" + args[0] + "'");
    PcapwardenDevice warden;
    warden.installStandIn();
    warden.device().setProperty(kOutputDirProperty, kCaptureDir);
    const auto result = warden.run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(warden.messages(), std::vector<std::string>{});
    EXPECT_TRUE(warden.captures().empty());
    std::vector<std::string> entries;
    // Only the "logs" entry may be there: no lock or pid file is created.
    for (const auto& entry : fs::directory_iterator(warden.device().hostPath("/data/vendor/pcapwarden"))) {
      entries.push_back(entry.path().filename());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"logs"});
    // An unknown option leaves the output directory property as it was.
    EXPECT_EQ(warden.device().property(kOutputDirProperty), kCaptureDir);
  }
}

TEST(PcapwardenTest, OnlyTheFirstArgumentCounts) {
  PcapwardenDevice warden;
  warden.installStandIn();
  // "-ka" decides; "-sa" after it is ignored.
  EXPECT_EQ(warden.run({"-ka", "-sa"}).status, 0);
  // A stop with neither lock file nor pid file: it creates the pid file.
  EXPECT_EQ(warden.messages(), std::vector<std::string>{"Cannot open file"});
  EXPECT_EQ(warden.pidFile(kAlwaysOn), "");
  // No capture was started, although "-sa" was given.
  EXPECT_TRUE(warden.captures().empty());
}

}  // namespace
}  // namespace morvik::pcapwarden_test
