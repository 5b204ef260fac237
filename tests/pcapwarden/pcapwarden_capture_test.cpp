// pcapwarden running the real tcpdump in a device with a network of its own.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pcapwarden_device.h"

namespace morvik::pcapwarden_test {
namespace {

namespace fs = std::filesystem;

const char kProbePort[] = "9999";

std::string hostTcpdump() {
  for (const char* path : {"/usr/sbin/tcpdump", "/usr/bin/tcpdump"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// Reads a capture file back with the host's tcpdump (numeric output).
std::string readCapture(const std::string& tcpdump, const std::string& file) {
  const std::string command = "'" + tcpdump + "' -n -r '" + file + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(PcapwardenCaptureTest, OnDemandCaptureRecordsLoopbackTrafficUntilStopped) {
  const std::string tcpdump = hostTcpdump();
  ASSERT_NE(tcpdump, "") << "tcpdump is not installed (scripts/setup.sh installs it)";
  sim::SimDeviceOptions options = PcapwardenDevice::noSampleServices();
  options.privateNetwork = true;
  PcapwardenDevice warden(options);
  sim::SimDevice& device = warden.device();
  // Only the second location holds a program; tcpdump writes its file as
  // its own unprivileged user.
  device.installProgram(tcpdump, kFallbackPath);
  fs::create_directories(device.hostPath("/data/captures"));
  fs::permissions(device.hostPath("/data/captures"), fs::perms::all);
  device.setProperty(kOutputDirProperty, "/data/captures");
  const std::string captureFile = device.hostPath("/data/captures/tcpdump.pcap");

  auto capture = warden.start({"-so"});
  // tcpdump opens its file once it is listening.
  ASSERT_TRUE(sim::waitForPath(captureFile, kTimeout)) << capture->err();
  const std::string recorded = warden.pidFile(kOnDemand).value_or("");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(commOf(std::stoi(recorded)), "tcpdump");

  // Send probes in batches until tcpdump has written some out (its file is
  // buffered); the loop is bounded by the deadline.
  const std::string script = "for i in $(seq 20); do printf 'morvik-probe-%s-%0900d' $i 0 "
                             "> /dev/udp/127.0.0.1/" + std::string(kProbePort) + "; done; true";
  ASSERT_TRUE(sim::waitUntil(
      [&] {
        device.run({"/bin/bash", "-c", script});
        return sizeOf(captureFile) > 0;
      },
      kTimeout));

  EXPECT_EQ(warden.run({"-ko"}).status, 0);
  EXPECT_EQ(capture->wait(kTimeout), 0);
  EXPECT_EQ(warden.pidFile(kOnDemand), "");
  EXPECT_EQ(device.property(kOutputDirProperty).value_or("unset"), "");

  const std::string packets = readCapture(tcpdump, captureFile);
  // Lines read "<time> lo In IP 127.0.0.1.<port> > 127.0.0.1.9999: UDP, length N".
  const std::string probe = std::string(" > 127.0.0.1.") + kProbePort + ": UDP";
  std::istringstream lines(packets);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("IP 127.0.0.1.") != std::string::npos && line.find(probe) != std::string::npos) ++count;
  }
  EXPECT_GE(count, 3) << packets;
  EXPECT_EQ(warden.messages(), std::vector<std::string>{"execv error:2,No such file or directory"});
}

}  // namespace
}  // namespace morvik::pcapwarden_test
