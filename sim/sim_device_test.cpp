#include "sim/sim_device.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace morvik::sim {
namespace {

using namespace std::chrono_literals;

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
  std::string script = "for p in";
  for (const auto& path : paths) script += " " + path;
  script += "; do test -e $p || echo missing $p; done";
  const RunResult result = device.run({"/bin/sh", "-c", script});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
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
  const RunResult result = device.run({"/bin/sh", "-c", cases[0].script});
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(SimDeviceTest, DeviceDefaultsReplaceHostSocketAndPropertyDirectories) {
  SimDevice device;
  setenv("NIMBARI_SOCKET_DIR", "/nowhere", 1);
  const RunResult result =
      device.run({"/bin/sh", "-c", "echo ${NIMBARI_SOCKET_DIR-unset} $EXTRA"}, {"EXTRA=given"});
  unsetenv("NIMBARI_SOCKET_DIR");
  EXPECT_EQ(result.out, "unset given\n");
}

TEST(SimDeviceTest, LogEntryWrittenInsideArrivesAtTheHostReceiver) {
  SimDevice device;
  auto logs = device.listenLogs();
  const RunResult result = device.run(
      {NIMBARI_LOG_COMMAND, "-b", "radio", "-p", "warn", "-t", "simtest", "hello", "device"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto entry = logs->next(kTimeout);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->logId, 1);
  EXPECT_EQ(entry->priority, 5);
  EXPECT_EQ(entry->tag, "simtest");
  EXPECT_EQ(entry->message, "hello device");
  EXPECT_GT(entry->sec, 0u);
}

TEST(SimDeviceTest, SampleServiceRunsUntilSigtermWithTheHostProcessId) {
  SimDevice device;
  auto logs = device.listenLogs();
  device.writeFile("/system/bin/kestrel_server.conf", "pidfile /data/kestrel.pid\n");
  auto service = device.spawn({"/system/bin/kestrel_server"});
  const auto started = logs->waitFor(
      [](const LogEntry& e) { return e.tag == "kestrel_server" && e.message == "started"; },
      kTimeout);
  ASSERT_TRUE(started);
  ASSERT_TRUE(waitForPath(device.hostPath("/data/kestrel.pid"), kTimeout));
  EXPECT_EQ(device.readFile("/data/kestrel.pid").value_or(""), std::to_string(service->pid()));
  EXPECT_TRUE(service->running());

  ASSERT_TRUE(service->kill(SIGTERM));
  EXPECT_EQ(service->wait(kTimeout), 0);
  const auto stopping = logs->next(kTimeout);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->message, "stopping");
}

TEST(SimDeviceTest, SampleServiceConfigChoosesMessagesAndExitStatus) {
  SimDevice device;
  auto logs = device.listenLogs();
  const std::string program = "/data/services/4/plover_server";
  device.installProgram(SimDevice::sampleServicePath(), program);
  device.writeFile(program + ".conf", "log one\nlog two\nexit 3\n");
  const RunResult result = device.run({program});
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
  const std::string first = namespaceOf();
  EXPECT_EQ(first, namespaceOf());
  char host[64] = {};
  ASSERT_GT(readlink("/proc/self/ns/net", host, sizeof(host) - 1), 0);
  EXPECT_NE(first, std::string(host) + "\n");

  const RunResult links = device.run({"/usr/sbin/ip", "-o", "link"});
  EXPECT_NE(links.out.find("1: lo: <LOOPBACK,UP"), std::string::npos) << links.out;
  EXPECT_EQ(links.out.find("2: "), std::string::npos) << links.out;
}

std::string pidNamespaceOf(const std::string& process) {
  char link[64] = {};
  if (readlink(("/proc/" + process + "/ns/pid").c_str(), link, sizeof(link) - 1) <= 0) return "";
  return link;
}

TEST(SimDeviceTest, PrivatePidsMakeEachProgramProcessOneOfANamespaceOfItsOwn) {
  SimDeviceOptions options;
  options.privatePids = true;
  SimDevice device(options);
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
    EXPECT_EQ(program->wait(kTimeout), 128 + SIGKILL);
  }
}

TEST(SimDeviceTest, ServicesTmpfsIsASmallDiskOfEachRun) {
  SimDeviceOptions options;
  options.servicesTmpfsBytes = 64 * 1024;
  SimDevice device(options);
  // 100 KiB do not fit; what did stays in this run's tmpfs only.
  const RunResult full = device.run(
      {"/bin/sh", "-c",
       "head -c 102400 /dev/zero > /data/services/big || echo full; wc -c < /data/services/big"});
  EXPECT_EQ(full.out, "full\n65536\n") << full.err;
  EXPECT_FALSE(device.exists("/data/services/big"));
  EXPECT_EQ(device.run({"/bin/sh", "-c", "ls -A /data/services"}).out, "");
}

TEST(SimDeviceTest, DestroyingTheDeviceRemovesItsRoot) {
  std::string root;
  {
    SimDevice device(privateNetwork());
    root = device.root();
    device.run({"/bin/true"});
    auto lingering = device.spawn({"/system/bin/morvikibis"});
    EXPECT_TRUE(lingering->running());
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace morvik::sim
