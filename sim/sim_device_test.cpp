/*
 * Tests the simulated device from both sides. Each test makes a fresh SimDevice and drives
 * programs through run, spawn or spawnRestarting. It then checks the returned status and output,
 * files read back through host paths, log entries at a receiver made with listenLogs, and
 * namespace links read under /proc. Option variants cover the private network, private pids and
 * the services tmpfs. Every SimProcess is declared after its device, so it is destroyed first.
 */
#include "sim/sim_device.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvik::sim {
namespace {

using namespace std::chrono_literals;

// Every wait is bounded, so a hung program fails its test instead of blocking the suite.
constexpr auto kTimeout = 20s;

SimDeviceOptions privateNetwork() {
  SimDeviceOptions options;
  options.privateNetwork = true;
  return options;
}

TEST(SimDeviceTest, ProgramSeesTheDeviceLayout) {
  SimDevice device;
  const std::vector<std::string> paths = {
      "/data/services", "/data/vendor/radio", "/data/vendor/pcapwarden/logs", "/data/property",
      "/system/bin/kestrel_server", "/system/bin/morviklark", "/system/xbin", "/dev/socket/morvik",
      "/sys/power/state", "/sys/kernel/kvo_freq_cool/cpu_freq",
      "/sys/kernel/kvo_freq_cool/ipu_freq", "/sys/kernel/kvo_freq_cool/lpddr_freq",
      "/sys/kernel/kvo_freq_cool/ipu_clock_gating", "/sys/kernel/kvo_freq_cool/sys200",
      "/sys/devices/platform/200000.pcie/power_mode"};
  // The script prints "missing <path>" for each absent path, so empty output means every path
  // exists and a failure names the ones that do not.
  std::string script = "for p in";
  for (const auto& path : paths) script += " " + path;
  script += "; do test -e $p || echo missing $p; done";
  const RunResult result = device.run({"/bin/sh", "-c", script});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // These two kernel files must be regular files on the host side, not directories, for programs
  // to write values into them.
  for (const auto& kernelFile : {"/sys/power/state", "/sys/kernel/kvo_freq_cool/sys200"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(device.hostPath(kernelFile))) << kernelFile;
  }
}

TEST(SimDeviceTest, WritesInsideShowAtTheHostPath) {
  SimDevice device;
  const RunResult result = device.run(
      {"/bin/sh", "-c", "mkdir -p /data/services/4 && printf mem > /sys/power/state && "
                        "printf x > /data/services/4/file"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(device.readFile("/sys/power/state").value_or(""), "mem");
  EXPECT_EQ(device.readFile("/data/services/4/file").value_or(""), "x");
  EXPECT_EQ(device.hostPath("/data/services/4/file"), device.root() + "/data/services/4/file");
}

TEST(SimDeviceTest, ExitStatusAndOutputComeBack) {
  struct Case {
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 7", 7},
      {"exit 0", 0},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  SimDevice device;
  for (const auto& c : cases) {
    const RunResult result = device.run({"/bin/sh", "-c", c.script});
    EXPECT_TRUE(result.finished) << c.script;
    EXPECT_EQ(result.status, c.status) << c.script;
  }
  // Output is checked on a separate run of the first case, so the status loop stays independent of
  // it.
  const RunResult result = device.run({"/bin/sh", "-c", cases[0].script});
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(SimDeviceTest, DeviceDefaultsReplaceHostSocketAndPropertyDirectories) {
  SimDevice device;
  // The variable is set in the test's own environment before run, because spawning copies environ
  // at that moment; the program seeing it as unset shows that the runner replaces it, while the
  // explicit EXTRA still arrives.
  setenv("NIMBARI_SOCKET_DIR", "/nowhere", 1);
  const RunResult result =
      device.run({"/bin/sh", "-c", "echo ${NIMBARI_SOCKET_DIR-unset} $EXTRA"}, {"EXTRA=given"});
  unsetenv("NIMBARI_SOCKET_DIR");
  EXPECT_EQ(result.out, "unset given\n");
}

TEST(SimDeviceTest, LogEntryWrittenInsideArrivesAtTheHostReceiver) {
  SimDevice device;
  // The receiver is made before the program runs, so the entry is not missed.
  auto logs = device.listenLogs();
  const RunResult result = device.run(
      {NIMBARI_LOG_COMMAND, "-b", "radio", "-p", "warn", "-t", "simtest", "hello", "device"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto entry = logs->next(kTimeout);
  ASSERT_TRUE(entry);
  // The "-b radio" and "-p warn" flags must arrive as log id 1 and priority 5.
  EXPECT_EQ(entry->logId, 1);
  EXPECT_EQ(entry->priority, 5);
  EXPECT_EQ(entry->tag, "simtest");
  EXPECT_EQ(entry->message, "hello device");
  EXPECT_GT(entry->sec, 0u);
}

TEST(SimDeviceTest, SampleServiceRunsUntilSigtermWithTheHostProcessId) {
  SimDevice device;
  auto logs = device.listenLogs();
  // The config file makes the sample service write its pid file once it has started.
  device.writeFile("/system/bin/kestrel_server.conf", "pidfile /data/kestrel.pid\n");
  auto service = device.spawn({"/system/bin/kestrel_server"});
  const auto started = logs->waitFor(
      [](const LogEntry& e) { return e.tag == "kestrel_server" && e.message == "started"; },
      kTimeout);
  ASSERT_TRUE(started);
  // The pid file appears only after the start, so the test waits for it before reading.
  ASSERT_TRUE(waitForPath(device.hostPath("/data/kestrel.pid"), kTimeout));
  // The sample service writes the id with no newline, so the text must equal the host's id of the
  // spawned process exactly.
  EXPECT_EQ(device.readFile("/data/kestrel.pid").value_or(""), std::to_string(service->pid()));
  EXPECT_TRUE(service->running());

  ASSERT_TRUE(service->kill(SIGTERM));
  // SIGTERM makes the sample service log "stopping" and exit 0, so that entry is the next one
  // after "started".
  EXPECT_EQ(service->wait(kTimeout), 0);
  const auto stopping = logs->next(kTimeout);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->message, "stopping");
}

TEST(SimDeviceTest, SampleServiceConfigChoosesMessagesAndExitStatus) {
  SimDevice device;
  auto logs = device.listenLogs();
  const std::string program = "/data/services/4/plover_server";
  // Installing under /data/services makes "<program>.conf" sit beside the copy, where the sample
  // service looks for it.
  device.installProgram(SimDevice::sampleServicePath(), program);
  device.writeFile(program + ".conf", "log one\nlog two\nexit 3\n");
  const RunResult result = device.run({program});
  // "exit 3" returns right after both messages are logged, so drain holds exactly those two
  // entries, in order, tagged with the program's base name.
  EXPECT_EQ(result.status, 3);
  std::vector<std::string> messages;
  for (const auto& entry : logs->drain()) messages.push_back(entry.tag + ":" + entry.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"plover_server:one", "plover_server:two"}));
}

TEST(SimDeviceTest, PrivateNetworkIsOneLoopbackNamespaceForTheWholeDevice) {
  SimDevice device(privateNetwork());
  const auto namespaceOf = [&] {
    return device.run({"/bin/sh", "-c", "readlink /proc/self/ns/net"}).out;
  };
  // Two runs must report the same namespace link, which shows that all runs share one namespace,
  // and it must differ from the test's own.
  const std::string first = namespaceOf();
  EXPECT_EQ(first, namespaceOf());
  char host[64] = {};
  // readlink does not add a terminator; the zeroed buffer and the size minus one keep one in
  // place.
  ASSERT_GT(readlink("/proc/self/ns/net", host, sizeof(host) - 1), 0);
  EXPECT_NE(first, std::string(host) + "\n");

  const RunResult links = device.run({"/usr/sbin/ip", "-o", "link"});
  EXPECT_NE(links.out.find("1: lo: <LOOPBACK,UP"), std::string::npos) << links.out;
  // Only the loopback link may exist, so no line may start with index 2.
  EXPECT_EQ(links.out.find("2: "), std::string::npos) << links.out;
}

std::string pidNamespaceOf(const std::string& process) {
  char link[64] = {};
  // Returns "" when the process has gone or the link cannot be read, so ASSERT_NE on "" catches a
  // vanished program.
  if (readlink(("/proc/" + process + "/ns/pid").c_str(), link, sizeof(link) - 1) <= 0) return "";
  return link;
}

TEST(SimDeviceTest, PrivatePidsMakeEachProgramProcessOneOfANamespaceOfItsOwn) {
  SimDeviceOptions options;
  options.privatePids = true;
  SimDevice device(options);
  // A shell that is process 1 of its own pid namespace prints 1 for $$.
  EXPECT_EQ(device.run({"/bin/sh", "-c", "echo $$"}).out, "1\n");

  // Two programs at once, each known to the host by its own id.
  auto first = device.spawn({"/bin/sleep", "1000"});
  auto second = device.spawn({"/bin/sleep", "1000"});
  const std::string host = pidNamespaceOf("self");
  const std::string firstNamespace = pidNamespaceOf(std::to_string(first->pid()));
  const std::string secondNamespace = pidNamespaceOf(std::to_string(second->pid()));
  ASSERT_NE(firstNamespace, "");
  EXPECT_NE(firstNamespace, host);
  EXPECT_NE(firstNamespace, secondNamespace);
  for (auto* program : {first.get(), second.get()}) {
    EXPECT_TRUE(program->kill(SIGKILL));
    // Both sleeps must end by SIGKILL, reported as 137.
    EXPECT_EQ(program->wait(kTimeout), 128 + SIGKILL);
  }
}

TEST(SimDeviceTest, ServicesTmpfsIsASmallDiskOfEachRun) {
  SimDeviceOptions options;
  // 64 KiB is 65536 bytes, so the 102400 bytes written below cannot fit.
  options.servicesTmpfsBytes = 64 * 1024;
  SimDevice device(options);
  // 100 KiB do not fit; what did stays in this run's tmpfs only.
  const RunResult full = device.run(
      {"/bin/sh", "-c",
       "head -c 102400 /dev/zero > /data/services/big || echo full; wc -c < /data/services/big"});
  // head fails once the disk is full, so "full" is printed and wc then counts the 65536 bytes that
  // did fit.
  EXPECT_EQ(full.out, "full\n65536\n") << full.err;
  // The tmpfs belongs to that run only: the host path under the root is empty, and a new run
  // mounts a fresh empty tmpfs.
  EXPECT_FALSE(device.exists("/data/services/big"));
  EXPECT_EQ(device.run({"/bin/sh", "-c", "ls -A /data/services"}).out, "");
}

TEST(SimDeviceTest, ARelativeProgramPathIsTakenFromTheCallersDirectory) {
  SimDevice device;
  const std::string relative =
      std::filesystem::relative(NIMBARI_LOG_COMMAND, std::filesystem::current_path()).string();
  // The path must contain a directory part without being absolute, otherwise the test would not
  // exercise the resolution of a relative path.
  ASSERT_EQ(relative.find('/') != std::string::npos && relative[0] != '/', true) << relative;
  const RunResult result = device.run({relative, "from", "here"});
  EXPECT_EQ(result.status, 0) << result.err;
}

// The lines the runner writes about restarts, in order.
std::vector<std::string> restartLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    // err also carries the program's own stderr; only lines with the runner's prefix are kept.
    if (line.rfind("morvik-sim: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(SimDeviceTest, RestartModeStartsTheProgramAgainUntilTheRunnerIsStopped) {
  SimDevice device;
  // Start 1 aborts, starts 2 and 3 fail at once, start 4 runs for 10 s and
  // exits, start 5 runs until it is killed, start 6 until it is stopped.
  const std::string script =
      "n=$(cat /data/starts 2>/dev/null || echo 0); n=$((n+1)); echo $n > /data/starts; "
      "case $n in 1) kill -ABRT $$;; 2|3) exit 3;; 4) sleep 10; exit 5;; esac; exec sleep 1000";
  auto program = device.spawnRestarting({"/bin/sh", "-c", script});
  // Each start counts itself in the device.
  const auto counted = [&](int starts) {
    return waitUntil(
        [&] { return device.readFile("/data/starts") == std::to_string(starts) + "\n"; }, kTimeout);
  };
  // A count of 5 means the fifth start has reached its long sleep, which makes it the current
  // incarnation.
  ASSERT_TRUE(counted(5)) << program->err();
  ASSERT_EQ(program->incarnations().size(), 5u);
  const pid_t fifth = program->pid();
  EXPECT_EQ(program->incarnations().back(), fifth);
  // Killing the program directly, not the runner, makes the runner restart it; waitForRestart
  // returns the id of the new incarnation.
  ASSERT_EQ(kill(fifth, SIGKILL), 0);
  const pid_t sixth = program->waitForRestart(fifth, kTimeout);
  ASSERT_GT(sixth, 0);
  EXPECT_NE(sixth, fifth);
  ASSERT_TRUE(counted(6)) << program->err();
  EXPECT_EQ(program->incarnations().size(), 6u);

  // Stopping the runner must end it with 128 + 15 = 143 and take the sixth incarnation down with
  // it.
  ASSERT_EQ(::kill(program->runnerPid(), SIGTERM), 0);
  EXPECT_EQ(program->wait(kTimeout), 128 + SIGTERM);
  EXPECT_NE(::kill(sixth, 0), 0) << "the program outlives the runner";
  // Immediately after one failure, then doubling; a run of 10 s starts over.
  EXPECT_EQ(restartLines(program->err()),
            (std::vector<std::string>{
                "morvik-sim: sh exited with status 134 (signal 6); restarting in 0 s",
                "morvik-sim: sh exited with status 3; restarting in 0.25 s",
                "morvik-sim: sh exited with status 3; restarting in 0.5 s",
                "morvik-sim: sh exited with status 5; restarting in 0 s",
                "morvik-sim: sh exited with status 137 (signal 9); restarting in 0.25 s",
            }));
}

TEST(SimDeviceTest, SigintOrSigtermToARestartingRunnerStopsTheProgramAndTheRunner) {
  SimDevice device;
  // Both SIGINT and SIGTERM must lead to the same result: the runner ends with SIGTERM status and
  // leaves no restart lines.
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto program = device.spawnRestarting({"/bin/sleep", "1000"});
    const pid_t pid = program->pid();
    ASSERT_GT(pid, 0) << program->err();
    ASSERT_EQ(::kill(program->runnerPid(), sig), 0);
    // The runner asks the program to end with SIGTERM and ends with it.
    EXPECT_EQ(program->wait(kTimeout), 128 + SIGTERM);
    EXPECT_NE(::kill(pid, 0), 0) << "the program outlives the runner";
    // A program stopped by the runner itself is not reported as a restart.
    EXPECT_EQ(restartLines(program->err()), std::vector<std::string>{});
  }
}

TEST(SimDeviceTest, DestroyingTheDeviceRemovesItsRoot) {
  std::string root;
  {
    SimDevice device(privateNetwork());
    root = device.root();
    device.run({"/bin/true"});
    // A spawned service is still running when the device goes out of scope; it is destroyed first,
    // since it was declared later, and the root must still disappear.
    auto lingering = device.spawn({"/system/bin/morvikibis"});
    EXPECT_TRUE(lingering->running());
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace morvik::sim
