// morvikctl as a user runs it against the whole daemon in a simulated
// device: every subcommand, its output and its exit status.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nimbari-testing/scoped_temp_dir.h>

#include "ctl_process.h"
#include "sim/sim_device.h"

namespace morvik::ctltest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using sim::SimDevice;
using sim::SimProcess;
using sim::waitUntil;

constexpr auto kTimeout = 30s;

// The device file without the NUL padding that kernel-file writes leave.
std::string deviceText(const SimDevice& device, const std::string& path) {
  // A missing file turns into "<unreadable>", which matches no expected value, so the test fails
  // on the comparison instead of on an empty optional.
  std::string text = device.readFile(path).value_or("<unreadable>");
  // Stripping every NUL lets a value such as "425" be compared with plain string equality.
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// Splits on '\n' with getline, so a final newline adds no empty element and empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Each test gets a fresh simulated device with the daemon running in it and a CtlProcess pointed
// at that device's link directory.
class MorvikctlTest : public ::testing::Test {
 protected:
  // mDevice is declared before mCtl, so it is constructed first and linkDir() is ready by the time
  // mCtl takes it.
  MorvikctlTest() : mCtl(mDevice.linkDir()) {}

  void SetUp() override {
    ASSERT_FALSE(mLocal.path().empty());
    // The handle is kept so that failures and TearDown can read the daemon's stderr.
    mDaemon = mDevice.spawn({MORVIKMANAGER});
    // The first ping also waits for the daemon to come up.
    const CtlResult ping = mCtl.run({"ping", "--connect-timeout", "30"}, kTimeout);
    // When the first ping fails, the daemon's own stderr is printed as well, because a daemon that
    // never came up usually explains itself there.
    ASSERT_EQ(ping.status, 0) << ping.err << "\ndaemon:\n" << mDaemon->err();
    // Matches, for example, "watchdog answered in 1.234 ms" followed by a newline: exactly three
    // decimals and nothing more.
    EXPECT_THAT(ping.out, MatchesRegex("watchdog answered in [0-9]+\\.[0-9]{3} ms\n"));
  }

  void TearDown() override {
    // A sanitizer report from the daemon fails the test that provoked it.
    if (mDaemon) {
      EXPECT_THAT(mDaemon->err(), Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(mDaemon->err(), Not(HasSubstr("runtime error")));
    }
  }

  // Every command in these tests runs with the same 30 s limit, so a hang turns into a status of
  // -1 instead of a stuck test.
  CtlResult ctl(const std::vector<std::string>& args) { return mCtl.run(args, kTimeout); }

  // The file is written in binary so every byte arrives unchanged, and chmod runs afterwards
  // because the mode the stream creates is cut by the umask, while the push tests rely on the
  // exact bits.
  std::string localFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = mLocal.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  // Writes one entry through the log library inside the device.
  void logInDevice(const std::string& priority, const std::string& message) {
    // The tag "probe" is what the logs tests later look for in the printed entries.
    const auto result = mDevice.run({NIMBARI_LOG_COMMAND, "-p", priority, "-t", "probe", message});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // The process ids a sample service wrote to its pid file.
  pid_t pidFromFile(const std::string& devicePath) {
    // The service writes its pid file some time after it has been started, so the file is polled
    // until it is non-empty.
    std::string text;
    EXPECT_TRUE(waitUntil(
        [&] {
          text = mDevice.readFile(devicePath).value_or("");
          return !text.empty();
        },
        kTimeout))
        << devicePath;
    // 0 stands for "never written" and makes the callers' ASSERT_GT checks fail; text that is not
    // a number makes std::stoi throw.
    return text.empty() ? 0 : std::stoi(text);
  }

  SimDevice mDevice;
  nimbari::testing::ScopedTempDir mLocal;
  CtlProcess mCtl;
  std::unique_ptr<SimProcess> mDaemon;
};

// The steps run in order and depend on one another: merlin is refused as already running only
// because the first step started it, and services are named either way, e.g. "2" for merlin and
// "10000" for heron-1.
TEST_F(MorvikctlTest, StartAndStopWaitForAndPrintTheStatusReport) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } steps[] = {
      {{"start", "merlin"}, 0, "merlin (2): started\n", ""},
      {{"start", "2"}, 1, "", "morvikctl: start merlin (2) refused: ERROR_SERVICE_ALREADY_RUNNING\n"},
      {{"start", "heron-1"}, 0, "heron-1 (10000): started\n", ""},
      {{"start", "plover"}, 1, "", "morvikctl: start plover (4) refused: ERROR_SERVICE_NOT_FOUND\n"},
      {{"stop", "merlin"}, 0, "merlin (2): exited with status 0\n", ""},
      {{"stop", "merlin"}, 1, "", "morvikctl: stop merlin (2) refused: ERROR_SERVICE_NOT_RUNNING\n"},
      {{"stop", "10000"}, 0, "heron-1 (10000): exited with status 0\n", ""},
  };
  for (const auto& step : steps) {
    const CtlResult result = ctl(step.args);
    // Each step has exactly two arguments, so the command and the service identify the step that
    // failed.
    EXPECT_EQ(result.status, step.status) << step.args[0] << " " << step.args[1];
    EXPECT_EQ(result.out, step.out) << step.args[0] << " " << step.args[1];
    EXPECT_EQ(result.err, step.err) << step.args[0] << " " << step.args[1];
  }
}

// "calibration\n" is 11 letters plus a newline, which gives the 12 bytes the output reports.
TEST_F(MorvikctlTest, PushWritesTheFileWithItsModeAndDeleteRemovesIt) {
  const std::string notes = localFile("notes.txt", "calibration\n", 0640);
  CtlResult result = ctl({"push", "merlin", notes, "docs/notes.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "pushed " + notes + " to merlin (2): docs/notes.txt (12 bytes, mode 0640)\n");
  EXPECT_EQ(mDevice.readFile("/data/services/2/docs/notes.txt"), "calibration\n");
  std::optional<mode_t> mode = mDevice.permissions("/data/services/2/docs/notes.txt");
  ASSERT_TRUE(mode);
  // Masking with 0077 keeps only the group and other bits: 0640 & 0077 = 0040.
  EXPECT_EQ(*mode & 0077, 0040u) << "the local file's bits travel when --mode is not given";

  // A larger file, given another mode.
  std::string blob(3u << 20, '\0');
  // Bytes that vary with the position mean a truncated, shifted or repeated copy cannot compare
  // equal; 3u << 20 is 3,145,728, the count checked below.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + i / 4099);
  const std::string blobPath = localFile("blob.bin", blob, 0644);
  result = ctl({"push", "morvik-3", blobPath, "lib/blob.bin", "--mode", "600"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("(3145728 bytes, mode 0600)"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 3 MiB strings; morvik-3's
  // files land under /data/services/102.
  EXPECT_TRUE(mDevice.readFile("/data/services/102/lib/blob.bin") == blob);
  mode = mDevice.permissions("/data/services/102/lib/blob.bin");
  ASSERT_TRUE(mode);
  // --mode 600 overrides the local 0644, so no group or other bits remain: 0600 & 0077 = 0.
  EXPECT_EQ(*mode & 0077, 0u);

  result = ctl({"delete", "merlin", "docs/notes.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "deleted merlin (2): docs/notes.txt\n");
  EXPECT_FALSE(mDevice.exists("/data/services/2/docs/notes.txt"));

  // The file is already gone, so the second delete is refused with exit status 1.
  result = ctl({"delete", "merlin", "docs/notes.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "morvikctl: delete of 'docs/notes.txt' in merlin (2) refused: "
            "ERROR_DELETE_FILE_FAILED\n");

  // A path leading out of merlin's directory is refused, and the check below shows nothing was
  // written where it points.
  result = ctl({"push", "merlin", notes, "../1/notes.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "morvikctl: push of '../1/notes.txt' to merlin (2) refused: ERROR_PUSH_FILE_FAILED\n");
  EXPECT_FALSE(mDevice.exists("/data/services/1/notes.txt"));
}

TEST_F(MorvikctlTest, APushedProgramStartsWithDynamic) {
  const std::string program = localFile("merlin_server", "", 0755);
  {
    // The temporary ofstream is flushed and closed at the end of its statement, before the push
    // reads the copy.
    std::ifstream in(SimDevice::sampleServicePath(), std::ios::binary);
    std::ofstream(program, std::ios::binary) << in.rdbuf();
  }
  // The pid file path points into merlin's directory, so it exists only if the pushed
  // configuration was read.
  const std::string conf = localFile("conf", "pidfile /data/services/2/pushed.pid\n", 0644);
  ASSERT_EQ(ctl({"push", "merlin", program, "merlin_server"}).status, 0);
  ASSERT_EQ(ctl({"push", "merlin", conf, "merlin_server.conf"}).status, 0);

  const CtlResult result = ctl({"start", "merlin", "--dynamic"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "merlin (2): started\n");
  // Only the pushed copy reads the configuration pushed beside it.
  EXPECT_GT(pidFromFile("/data/services/2/pushed.pid"), 0);
  // Stopping merlin lets the pushed program end within the test.
  EXPECT_EQ(ctl({"stop", "merlin"}).out, "merlin (2): exited with status 0\n");
}

// With --reply morvikctl waits for and prints the daemon's answer, so the device file is checked
// at once; without it the test has to poll.
TEST_F(MorvikctlTest, ClockSwitchesModesAndPrintsTheAnswerWhenAsked) {
  CtlResult result = ctl({"clock", "functional", "--reply"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "clock mode functional (4): ERROR_NONE\n");
  EXPECT_EQ(deviceText(mDevice, "/sys/kernel/kvo_freq_cool/ipu_freq"), "425");

  // A mode can be given by number: 1 is printed back as "lower (1)", and morvikctl does not wait
  // for the result.
  result = ctl({"clock", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "clock mode lower (1) requested\n");
  EXPECT_TRUE(waitUntil(
      [&] { return deviceText(mDevice, "/sys/kernel/kvo_freq_cool/ipu_freq") == "200"; },
      kTimeout));

  // The daemon applies medium-high for "unknown" and answers the mode asked for.
  result = ctl({"clock", "unknown", "--reply"});
  EXPECT_EQ(result.out, "clock mode unknown (5): ERROR_NONE\n");
  EXPECT_EQ(deviceText(mDevice, "/sys/kernel/kvo_freq_cool/ipu_freq"), "400");
}

// No answer comes back, so the effect is seen only in the device's /sys/power/state file.
TEST_F(MorvikctlTest, SuspendIsSentAndTheDaemonSleeps) {
  const CtlResult result = ctl({"suspend"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "suspend requested (the daemon does not answer)\n");
  EXPECT_TRUE(waitUntil([&] { return deviceText(mDevice, "/sys/power/state") == "mem"; },
                        kTimeout));
  // A ping afterwards shows the daemon still serves requests after the suspend.
  EXPECT_EQ(ctl({"ping"}).status, 0);
}

// A pid file is configured for wren so that the test can signal the service directly rather than
// through morvikctl.
TEST_F(MorvikctlTest, WatchPrintsTheReportOfAServiceThatEnds) {
  mDevice.writeFile("/system/bin/wren_processor.conf", "pidfile /data/wren.pid\n");
  ASSERT_EQ(ctl({"start", "wren"}).status, 0);
  const pid_t wren = pidFromFile("/data/wren.pid");
  ASSERT_GT(wren, 0);

  // Started without waiting, because watch has to be running while the service ends; --count 1
  // makes it exit after one report.
  auto status = mCtl.start({"watch", "--count", "1"});
  // From this line on every report reaches the watcher.
  ASSERT_TRUE(waitUntil([&] { return status->err().find("watching") != std::string::npos; },
                        kTimeout))
      << status->err();
  ASSERT_TRUE(mDevice.signal(wren, SIGTERM));
  EXPECT_EQ(status->wait(kTimeout), 0) << status->err();
  // Exactly one report line, and watch exits with status 0 on its own.
  EXPECT_EQ(status->out(), "wren (7): exited with status 0\n");
}

// merlin stays running and wren has exited, so status has to show one entry under each heading.
TEST_F(MorvikctlTest, StatusListsTheServicesSeenRunningAndTheLastExits) {
  ASSERT_EQ(ctl({"start", "merlin"}).status, 0);
  ASSERT_EQ(ctl({"start", "wren"}).status, 0);
  ASSERT_EQ(ctl({"stop", "wren"}).status, 0);
  const CtlResult result = ctl({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto printed = lines(result.out);
  // Four lines: the header, merlin running, "last exits:", and wren's exit.
  ASSERT_EQ(printed.size(), 4u) << result.out;
  EXPECT_THAT(printed[0], MatchesRegex("services seen running since [-0-9]+ [0-9:]+:"));
  EXPECT_THAT(printed[1], MatchesRegex("  merlin \\(2\\): running since [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(printed[2], "last exits:");
  EXPECT_THAT(printed[3],
              MatchesRegex("  wren \\(7\\): exited with status 0 at [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // Stops merlin before the next test gets a fresh device.
  EXPECT_EQ(ctl({"stop", "merlin"}).status, 0);
}

TEST_F(MorvikctlTest, AStopNotAnsweredInTimeSaysWhatIsKnown) {
  // Lingers after SIGTERM until SIGUSR1.
  mDevice.writeFile("/system/bin/osprey_server.conf", "linger\npidfile /data/osprey.pid\n");
  ASSERT_EQ(ctl({"start", "osprey"}).status, 0);
  const pid_t osprey = pidFromFile("/data/osprey.pid");
  ASSERT_GT(osprey, 0);
  // The 0.5 s limit is far shorter than the linger, so morvikctl gives up with exit status 3 and
  // says how far it got.
  const CtlResult result = ctl({"stop", "osprey", "--timeout", "0.5"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "morvikctl: SIGTERM sent; osprey (3) has not exited within 0.5 s\n");
  // SIGUSR1 releases the lingering service, and the loop below waits until its exit is reported.
  ASSERT_TRUE(mDevice.signal(osprey, SIGUSR1));
  // Its exit is reported once it goes.
  EXPECT_TRUE(waitUntil(
      [&] { return ctl({"status"}).out.find("osprey (3): exited") != std::string::npos; },
      kTimeout));
}

// /proc/self is read by morvikctl itself, so the copy names morvikctl as the process.
TEST_F(MorvikctlTest, PushReadsSpecialFilesToTheirEnd) {
  // /proc files claim a size of 0; the copy must hold what reading gives.
  const CtlResult result = ctl({"push", "merlin", "/proc/self/status", "status.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string pushed = mDevice.readFile("/data/services/2/status.txt").value_or("");
  EXPECT_THAT(pushed, HasSubstr("Name:\tmorvikctl"));
  // The reported size has to equal the size of the device copy, and the mode 0444 is taken from
  // the /proc file.
  EXPECT_THAT(result.out, HasSubstr("(" + std::to_string(pushed.size()) + " bytes, mode 0444)"));
}

TEST_F(MorvikctlTest, LogsPrintsForwardedEntriesAtOrAboveTheMinimum) {
  auto logs = mCtl.start({"logs", "--follow", "--min", "info"});
  ASSERT_TRUE(waitUntil([&] { return logs->err().find("forwarding") != std::string::npos; },
                        kTimeout))
      << logs->err();
  // The control record takes effect asynchronously: entries are sent until
  // the first one comes back; from then on the minimum is info.
  ASSERT_TRUE(waitUntil(
      [&] {
        logInDevice("info", "sync");
        // Each attempt waits 200 ms for output; the outer loop sends another "sync" entry until
        // one arrives, which shows the info minimum is in force.
        return sim::waitUntil([&] { return !logs->out().empty(); }, 200ms);
      },
      kTimeout));
  // A debug entry lies below the minimum and must never be printed.
  logInDevice("debug", "hidden");
  logInDevice("info", "shown");
  ASSERT_TRUE(
      waitUntil([&] { return logs->out().find("shown") != std::string::npos; }, kTimeout));
  // --follow never ends by itself; SIGTERM to the group ends it and wait() reaps it before the
  // output is read.
  logs->killGroup(SIGTERM);
  logs->wait(kTimeout);

  const auto printed = lines(logs->out());
  // At least one "sync" line and the "shown" line, and each matches the full timestamped format.
  ASSERT_GE(printed.size(), 2u);
  for (const auto& line : printed) {
    EXPECT_THAT(line, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                                   "[0-9]{9} INFO pid [0-9]+ tid [0-9]+ probe: (sync|shown)"));
  }
  // "shown" was logged last, so it has to be the last line printed.
  EXPECT_THAT(printed.back(), HasSubstr("probe: shown"));
  EXPECT_THAT(logs->out(), Not(HasSubstr("hidden")));
}

// Without --follow, morvikctl stops after 0.3 s with no entries; the notice on stderr names INFO,
// the default minimum.
TEST_F(MorvikctlTest, LogsWithoutFollowEndsAfterAQuietPeriod) {
  const CtlResult result = ctl({"logs", "--quiet", "0.3"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "morvikctl: forwarding log entries of priority INFO and above\n");
}

// With console output the entries go to the daemon's own stdout, not to morvikctl, which only
// confirms the setting.
TEST_F(MorvikctlTest, LogsCanSendEntriesToTheDaemonsConsole) {
  const CtlResult result = ctl({"logs", "--output", "console", "--min", "debug"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "log output set to console, priority DEBUG and above\n");
  ASSERT_TRUE(waitUntil(
      [&] {
        logInDevice("debug", "on-the-console");
        // The entry is logged again on each attempt until one reaches the daemon's stdout.
        return mDaemon->out().find("on-the-console") != std::string::npos;
      },
      kTimeout));
  EXPECT_THAT(mDaemon->out(), HasSubstr("<DEBUG> PID"));
}

}  // namespace
}  // namespace morvik::ctltest
