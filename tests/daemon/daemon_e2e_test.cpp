// The whole daemon in one process inside a simulated device: its three
// endpoints served at once, and what happens when an endpoint cannot be
// served. The test is the application processor, speaking the link from
// the host.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <peer/link_peer.h>
#include <peer/unique_fd.h>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"
#include "sim/sim_device.h"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using peer::LinkPeer;
using peer::LinkRecord;
using peer::UniqueFd;
using sim::SimDevice;
using sim::SimProcess;
using sim::waitUntil;
namespace proto = ::MorvikManagerService;

constexpr auto kTimeout = 30s;

int sendProto(LinkPeer& peer, uint32_t channel, const google::protobuf::MessageLite& message) {
  std::string bytes = message.SerializeAsString();
  return peer.send(channel, bytes.data(), bytes.size());
}

// The next record on `channel`; records of other channels are skipped.
bool receiveOn(LinkPeer& peer, uint32_t channel, LinkRecord* record,
               std::chrono::milliseconds timeout) {
  const auto deadline = LinkPeer::Clock::now() + timeout;
  while (peer.receive(record, deadline) == 0) {
    if (record->channel == channel) return true;
  }
  return false;
}

void expectWatchdogAnswers(LinkPeer& manager) {
  ASSERT_EQ(manager.send(WATCHDOG, nullptr, 0), 0);
  LinkRecord record;
  ASSERT_TRUE(receiveOn(manager, WATCHDOG, &record, kTimeout));
  EXPECT_TRUE(record.payload.empty());
}

void expectClockAnswers(LinkPeer& power, proto::ClockMode mode) {
  proto::ClockRequest request;
  request.set_mode(mode);
  request.set_send_response(true);
  ASSERT_EQ(sendProto(power, CLOCK_CHANNEL, request), 0);
  LinkRecord record;
  ASSERT_TRUE(receiveOn(power, CLOCK_CHANNEL, &record, kTimeout));
  proto::ClockResponse response;
  ASSERT_TRUE(response.ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size())));
  EXPECT_EQ(response.error(), proto::ERROR_NONE);
  EXPECT_EQ(response.mode(), mode);
}

// The process's state letter from /proc (R, S, Z, ...); 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The daemon's listening socket of a link endpoint, as a descriptor of this
// process (shared with the daemon): the one of the daemon's own descriptors
// that listens at `devicePath`. Other devices' endpoints have the same path,
// so nothing outside the daemon's descriptors is looked at.
UniqueFd takeListeningSocket(pid_t daemon, const std::string& devicePath) {
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, daemon, 0)));
  if (!pidfd.valid()) return UniqueFd();
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target.string().rfind("socket:[", 0) != 0) continue;
    UniqueFd socket(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(),
                                             std::stoi(entry.path().filename().string()), 0)));
    if (!socket.valid()) continue;
    sockaddr_un address = {};
    socklen_t addressSize = sizeof(address);
    int listening = 0;
    socklen_t listeningSize = sizeof(listening);
    if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 &&
        address.sun_family == AF_UNIX && address.sun_path == devicePath &&
        getsockopt(socket.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningSize) == 0 &&
        listening != 0) {
      return socket;
    }
  }
  return UniqueFd();
}

class DaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Services the daemon left behind when it ended on its own.
    for (pid_t pid : mStrays) kill(pid, SIGKILL);
    // A sanitizer report from the daemon fails the test that provoked it.
    if (mDaemon) {
      EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("runtime error")));
    }
  }

  void startDaemon() { mDaemon = mDevice.spawn({MORVIKMANAGER}); }

  void connect(LinkPeer& peer, int endpoint) {
    ASSERT_EQ(peer.connect(endpoint, kTimeout, mDevice.linkDir()), 0)
        << "endpoint " << endpoint << "\ndaemon:\n" << mDaemon->err();
  }

  // Mode 0 (forward) and the minimum priority, as the control record says.
  void setLogForwarding(LinkPeer& log, int32_t minPriority) {
    uint8_t control[8] = {};
    std::memcpy(control + 4, &minPriority, 4);  // mode 0, little-endian host
    ASSERT_EQ(log.send(LOG_CONTROL_CHANNEL, control, sizeof(control)), 0);
  }

  // Writes entries in the device until one comes back on the log endpoint
  // (the control record takes effect asynchronously).
  void expectLogForwarded(LinkPeer& log, const std::string& message) {
    LinkRecord record;
    const std::string needle = std::string("probe") + '\0' + message;
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto run = mDevice.run({NIMBARI_LOG_COMMAND, "-t", "probe", "-p", "error", message});
          if (run.status != 0) return false;
          while (receiveOn(log, LOG_CHANNEL, &record, 200ms)) {
            const std::string bytes(record.payload.begin(), record.payload.end());
            if (record.payload.size() == 4096 && bytes.find(needle) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        kTimeout))
        << message;
  }

  SimDevice mDevice;
  std::unique_ptr<SimProcess> mDaemon;
  std::vector<pid_t> mStrays;
};

TEST_F(DaemonTest, ServesAllThreeEndpointsAtOnce) {
  startDaemon();
  LinkPeer manager, power, log;
  connect(manager, MANAGER_ENDPOINT);
  connect(power, POWER_ENDPOINT);
  connect(log, LOG_ENDPOINT);
  setLogForwarding(log, 0);

  // Every endpoint answers while the other two stay connected, in turns.
  for (const auto mode : {proto::CLOCK_MODE_FUNCTIONAL, proto::CLOCK_MODE_LOWER}) {
    expectWatchdogAnswers(manager);
    expectClockAnswers(power, mode);
    expectLogForwarded(log, "round " + std::to_string(mode));
  }
  EXPECT_TRUE(mDaemon->running());
}

TEST_F(DaemonTest, APowerEndpointThatCannotOpenLeavesTheOtherEndpointsServing) {
  // A directory where the power endpoint's socket would go.
  ASSERT_TRUE(std::filesystem::create_directories(mDevice.linkDir() + "/endpoint-0/busy"));
  startDaemon();
  EXPECT_TRUE(waitUntil(
      [&] {
        return mDaemon->err().find("OpenPersistent() returned unexpectedly: ") != std::string::npos;
      },
      kTimeout))
      << mDaemon->err();
  EXPECT_THAT(mDaemon->err(), HasSubstr("MorvikPowerServerSorn: OpenPersistent() returned "
                                        "unexpectedly: Address already in use"));

  LinkPeer manager, log;
  connect(manager, MANAGER_ENDPOINT);
  expectWatchdogAnswers(manager);
  connect(log, LOG_ENDPOINT);
  setLogForwarding(log, 0);
  expectLogForwarded(log, "still forwarding");
  EXPECT_TRUE(mDaemon->running());
}

TEST_F(DaemonTest, AManagerEndpointThatCannotOpenEndsTheDaemonWithStatusOne) {
  ASSERT_TRUE(std::filesystem::create_directories(mDevice.linkDir() + "/endpoint-6/busy"));
  startDaemon();
  EXPECT_EQ(mDaemon->wait(kTimeout), 1) << mDaemon->err();
  // The log server, built before the manager server, had opened its endpoint.
  struct stat st = {};
  EXPECT_EQ(lstat((mDevice.linkDir() + "/endpoint-8").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("Check failed")));
}

TEST_F(DaemonTest, ServicesStartedBeforeTheManagerEndpointFailsAreLeftRunning) {
  mDevice.writeFile("/system/bin/wren_processor.conf", "pidfile /data/wren.pid\n");
  startDaemon();
  LinkPeer manager, power;
  connect(manager, MANAGER_ENDPOINT);
  connect(power, POWER_ENDPOINT);
  proto::StartServiceRequest start;
  start.set_service(proto::SERVICE_WREN);
  ASSERT_EQ(sendProto(manager, START_SERVICE, start), 0);
  LinkRecord record;
  ASSERT_TRUE(receiveOn(manager, SERVICE_STATUS, &record, kTimeout));
  ASSERT_TRUE(sim::waitForFileSize(mDevice.hostPath("/data/wren.pid"), 1, kTimeout));
  const pid_t wren = std::stoi(mDevice.readFile("/data/wren.pid").value_or("0"));
  ASSERT_GT(wren, 0);
  mStrays.push_back(wren);
  // The power thread serves as well; it must not keep the process alive.
  expectClockAnswers(power, proto::CLOCK_MODE_LOWER);
  manager.close();

  // Break the manager endpoint under the daemon: with its listening socket
  // shut down, accepting fails and the endpoint stops serving.
  UniqueFd listener = takeListeningSocket(mDaemon->pid(), "/dev/socket/morvik/endpoint-6");
  ASSERT_TRUE(listener.valid()) << "no listening socket at the manager endpoint among the "
                                    "daemon's descriptors: "
                                 << strerror(errno);
  ASSERT_EQ(shutdown(listener.get(), SHUT_RDWR), 0) << strerror(errno);

  EXPECT_EQ(mDaemon->wait(kTimeout), 1) << mDaemon->err();
  const char state = processState(wren);
  EXPECT_TRUE(state != 0 && state != 'Z') << "state " << state;
  EXPECT_EQ(kill(wren, 0), 0);
}

}  // namespace
}  // namespace morvik
