// The whole daemon under faults, in the simulated device: peers that give
// up or vanish at awkward moments, a disk that fills up during a push,
// services killed with SIGKILL, the largest push the protocol allows, and
// symbolic links planted in a service's directory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <peer/link_peer.h>
#include <peer/memfd.h>

#include "channel/channel_ids.h"
#include "channel_peer.h"
#include "morvikmanager.pb.h"
#include "proc_view.h"
#include "sim/sim_device.h"

namespace morvik::soak {
namespace {

namespace fs = std::filesystem;
namespace proto = ::MorvikManagerService;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using peer::LinkPeer;
using peer::UniqueFd;
using sim::SimDevice;
using sim::SimDeviceOptions;
using sim::SimProcess;
using sim::waitUntil;

constexpr auto kTimeout = 30s;

// service, error, file_path of a push or delete answer.
using FileAnswer = std::tuple<int, int, std::string>;
// service, error, state, exit_code of a status report.
using Report = std::tuple<int, int, int, int>;

Report started(int service) { return {service, proto::ERROR_NONE, proto::SERVICE_STATE_STARTED, 0}; }
Report ended(int service, int exitCode) {
  return {service, proto::ERROR_NONE, proto::SERVICE_STATE_EXITED, exitCode};
}

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The daemon, its device, and a peer on each of its endpoints.
// Public, so that the cases of a table can reach it.
class DaemonFaultTest : public ::testing::Test {
 public:
  void TearDown() override {
    if (mDaemon) {
      EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("Sanitizer")));
      EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("runtime error")));
    }
    mManager.reset();
    mDaemon.reset();
  }

  void startDaemon(const SimDeviceOptions& options = {}) {
    mManager.reset();
    mDaemon.reset();
    mDevice = std::make_unique<SimDevice>(options);
    startDaemonInDevice();
  }
  // A fresh daemon in the same device (the previous one has ended).
  void startDaemonInDevice() {
    mManager.reset();
    mDaemon = mDevice->spawn({MORVIKMANAGER});
    mManager = std::make_unique<ChannelPeer>(mDevice->linkDir(), MANAGER_ENDPOINT);
    ASSERT_EQ(mManager->connect(kTimeout), 0) << mDaemon->err();
  }

  // The daemon's view of a device path; a tmpfs of its own run shows only
  // there.
  std::string daemonPath(const std::string& devicePath) const {
    return "/proc/" + std::to_string(mDaemon->pid()) + "/root" + devicePath;
  }

  FileAnswer push(int service, const std::string& path, const std::string& content,
                  uint32_t mode = 0644) {
    UniqueFd memfd;
    if (!content.empty()) {
      EXPECT_EQ(peer::makeMemfd(content.data(), content.size(), &memfd), 0);
    }
    return pushTransfer(service, path, memfd.get(), content.size(), mode);
  }
  FileAnswer pushTransfer(int service, const std::string& path, int memfd, uint64_t size,
                          uint32_t mode = 0644) {
    proto::PushFileRequest request;
    request.set_service(static_cast<proto::Service>(service));
    request.set_file_mode(mode);
    request.set_file_size(size);
    request.set_file_path(path);
    EXPECT_EQ(mManager->sendProto(PUSH_FILE, request, memfd, size), 0);
    return pushAnswer();
  }
  FileAnswer pushAnswer() {
    const auto answer = mManager->nextProto<proto::PushFileResponse>(PUSH_FILE, kTimeout);
    if (!answer) return {-1, -1, "no answer; the daemon said:\n" + mDaemon->err()};
    return {answer->service(), answer->error(), answer->file_path()};
  }
  FileAnswer remove(int service, const std::string& path) {
    proto::DeleteFileRequest request;
    request.set_service(static_cast<proto::Service>(service));
    request.set_file_path(path);
    EXPECT_EQ(mManager->sendProto(DELETE_FILE, request), 0);
    const auto answer = mManager->nextProto<proto::DeleteFileResponse>(DELETE_FILE, kTimeout);
    if (!answer) return {-1, -1, "no answer; the daemon said:\n" + mDaemon->err()};
    return {answer->service(), answer->error(), answer->file_path()};
  }
  void startService(int service) {
    proto::StartServiceRequest request;
    request.set_service(static_cast<proto::Service>(service));
    ASSERT_EQ(mManager->sendProto(START_SERVICE, request), 0);
  }
  void stopService(int service) {
    proto::StopServiceRequest request;
    request.set_service(static_cast<proto::Service>(service));
    ASSERT_EQ(mManager->sendProto(STOP_SERVICE, request), 0);
  }
  std::optional<Report> nextReport(std::chrono::milliseconds timeout = kTimeout) {
    const auto report =
        mManager->nextProto<proto::ServiceStatusResponse>(SERVICE_STATUS, timeout);
    if (!report) return std::nullopt;
    return Report{report->service(), report->error(), report->state(), report->exit_code()};
  }
  bool watchdogAnswers() {
    return mManager->send(WATCHDOG, "") == 0 && mManager->next(WATCHDOG, kTimeout).has_value();
  }

  // The process of a started service once it runs `program`.
  pid_t servicePid(const std::string& program) {
    pid_t pid = -1;
    waitUntil(
        [&] {
          for (pid_t child : childrenOf(mDaemon->pid())) {
            if (programOf(child) == program) pid = child;
          }
          return pid > 0;
        },
        kTimeout);
    return pid;
  }

  std::unique_ptr<SimDevice> mDevice;
  std::unique_ptr<SimProcess> mDaemon;
  std::unique_ptr<ChannelPeer> mManager;
};

// ------------------------------------------------------- peers that go away

// A peer that, with the endpoint held by the test, waits in the backlog,
// sends one request, gives up and leaves the request behind (as morvikctl
// did before it went through the agent).
void expectPeerGivesUp(SimDevice& device, int endpoint, uint32_t channel,
                       const std::string& payload) {
  LinkPeer peer;
  ASSERT_EQ(peer.connect(endpoint, kTimeout, device.linkDir()), 0);
  ASSERT_EQ(peer.send(channel, payload.data(), payload.size()), 0);
}

// A new log peer that sends nothing (so the output mode stays as it was)
// gets entries written in the device: written until one arrives, since the
// daemon forwards only once it serves the peer.
bool logEntriesArrive(SimDevice& device) {
  ChannelPeer log(device.linkDir(), LOG_ENDPOINT);
  if (log.connect(kTimeout) != 0) return false;
  return waitUntil(
      [&] {
        device.run({NIMBARI_LOG_COMMAND, "-p", "error", "probe"});
        return log.next(LOG_CHANNEL, 200ms).has_value();
      },
      kTimeout);
}

// A log peer that has asked for every entry and been served.
std::unique_ptr<ChannelPeer> forwardingLogPeer(SimDevice& device) {
  auto log = std::make_unique<ChannelPeer>(device.linkDir(), LOG_ENDPOINT);
  EXPECT_EQ(log->connect(kTimeout), 0);
  EXPECT_EQ(log->send(LOG_CONTROL_CHANNEL, std::string(8, '\0')), 0);
  EXPECT_EQ(log->waitUntilTaken(kTimeout), 0);
  return log;
}

struct VanishCase {
  const char* name;
  // Makes a peer go away at the moment the case is about.
  std::function<void(DaemonFaultTest*)> vanish;
  // Empty: the daemon must go on serving. Else the fatal check the daemon
  // must stop with. Either way `check`, if set, holds afterwards.
  std::string fatalCheck;
  std::function<void(DaemonFaultTest*)> check;
};

TEST_F(DaemonFaultTest, PeersThatVanishEndTheDaemonOnlyWhenAnAnswerIsDueToThem) {
  const std::string pushCheck = "morvik::SendProto(mComm.get(), PUSH_FILE, response, nullptr)";
  const std::string clockCheck = "morvik::SendProto(mComm.get(), CLOCK_CHANNEL, response, nullptr)";
  const std::string watchdogCheck = "mComm->Send(WATCHDOG, nullptr)";
  // An answer goes to the connection of its request: when that peer is
  // gone it cannot be sent (-EPIPE), whoever is connected by then.
  const auto failedAnswer = [](const std::string& tag, const std::string& expression) {
    return " F " + tag + ": Check failed: " + expression + " == 0 (" + expression + "=-32, 0=0) ";
  };
  const VanishCase cases[] = {
      {"a ping left in the backlog by a peer that gave up",
       [](DaemonFaultTest* t) {
         expectPeerGivesUp(*t->mDevice, MANAGER_ENDPOINT, WATCHDOG, "");
         t->mManager->close();
       },
       failedAnswer("MorvikManagerServer", watchdogCheck), nullptr},
      {"a push with its transfer, sent by a peer that closed at once",
       [](DaemonFaultTest* t) {
         LinkPeer abandoned;
         ASSERT_EQ(abandoned.connect(MANAGER_ENDPOINT, kTimeout, t->mDevice->linkDir()), 0);
         proto::PushFileRequest request;
         request.set_file_size(3);
         request.set_file_path("abandoned");
         UniqueFd memfd;
         ASSERT_EQ(peer::makeMemfd("abc", 3, &memfd), 0);
         const std::string bytes = request.SerializeAsString();
         ASSERT_EQ(abandoned.send(PUSH_FILE, bytes.data(), bytes.size(), memfd.get(), 3), 0);
         abandoned.close();
         t->mManager->close();
       },
       failedAnswer("MorvikManagerServer", pushCheck),
       // The request was carried out before its answer failed.
       [](DaemonFaultTest* t) {
         EXPECT_EQ(t->mDevice->readFile("/data/services/1/abandoned").value_or(""), "abc");
       }},
      {"a clock request that wants an answer, left in the backlog",
       [](DaemonFaultTest* t) {
         ChannelPeer power(t->mDevice->linkDir(), POWER_ENDPOINT);
         ASSERT_EQ(power.connect(kTimeout), 0);
         ASSERT_EQ(power.send(SUSPEND_CHANNEL, ""), 0);
         ASSERT_EQ(power.waitUntilTaken(kTimeout), 0);
         proto::ClockRequest clock;
         clock.set_mode(proto::CLOCK_MODE_FUNCTIONAL);
         clock.set_send_response(true);
         expectPeerGivesUp(*t->mDevice, POWER_ENDPOINT, CLOCK_CHANNEL, clock.SerializeAsString());
       },
       failedAnswer("MorvikPowerServerSorn", clockCheck), nullptr},
      {"a switch of the log output, left in the backlog",
       [](DaemonFaultTest* t) {
         auto log = forwardingLogPeer(*t->mDevice);
         // Output 2 (the daemon's console), minimum priority 4.
         expectPeerGivesUp(*t->mDevice, LOG_ENDPOINT, LOG_CONTROL_CHANNEL,
                           std::string("\x02\0\0\0\x04\0\0\0", 8));
       },
       "",
       // The switch is carried out: entries are printed instead of forwarded.
       [](DaemonFaultTest* t) {
         EXPECT_TRUE(waitUntil(
             [&] {
               t->mDevice->run({NIMBARI_LOG_COMMAND, "-p", "error", "printed"});
               return (t->mDaemon->out() + t->mDaemon->err()).find("printed") != std::string::npos;
             },
             kTimeout))
             << t->mDaemon->err();
       }},
      {"the peer of a start request, gone before the status reports",
       [](DaemonFaultTest* t) {
         t->startService(proto::SERVICE_KESTREL);
         ASSERT_EQ(t->mManager->waitUntilTaken(kTimeout), 0);
         t->mManager->close();
       },
       "",
       [](DaemonFaultTest* t) {
         // Once the service runs, its stop is answered by its exit report
         // (its start report went to nobody, or comes first).
         ASSERT_GT(t->servicePid("/system/bin/kestrel_server"), 0);
         t->stopService(proto::SERVICE_KESTREL);
         auto report = t->nextReport();
         if (report == started(1)) report = t->nextReport();
         EXPECT_EQ(report, ended(1, 0));
       }},
      {"the log peer, gone while entries are forwarded",
       [](DaemonFaultTest* t) {
         auto log = forwardingLogPeer(*t->mDevice);
         ASSERT_TRUE(waitUntil(
             [&] {
               t->mDevice->run({NIMBARI_LOG_COMMAND, "-p", "error", "forwarded"});
               return log->next(LOG_CHANNEL, 200ms).has_value();
             },
             kTimeout));
         log->close();
         ASSERT_EQ(t->mDevice->run({NIMBARI_LOG_COMMAND, "-p", "error", "lost"}).status, 0);
       },
       "",
       [](DaemonFaultTest* t) {
         EXPECT_TRUE(waitUntil(
             [&] { return t->mDaemon->err().find("Could not send log errno") != std::string::npos; },
             kTimeout));
         EXPECT_TRUE(logEntriesArrive(*t->mDevice));
       }},
      {"the peer of a push, gone while the file is written",
       [](DaemonFaultTest* t) {
         // The push writes into a FIFO the test drains only after hanging up.
         const std::string fifo = t->mDevice->hostPath("/data/services/1/pipe");
         fs::create_directories(fs::path(fifo).parent_path());
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader.valid());
         const std::string content(1 << 20, 'x');
         proto::PushFileRequest request;
         request.set_file_size(content.size());
         request.set_file_path("pipe");
         UniqueFd memfd;
         ASSERT_EQ(peer::makeMemfd(content.data(), content.size(), &memfd), 0);
         ASSERT_EQ(t->mManager->sendProto(PUSH_FILE, request, memfd.get(), content.size()), 0);
         pollfd readable = {reader.get(), POLLIN, 0};
         ASSERT_EQ(poll(&readable, 1, 30'000), 1) << "the push never began writing";
         t->mManager->close();
         std::vector<char> chunk(1 << 16);
         size_t drained = 0;
         while (drained < content.size()) {
           readable = {reader.get(), POLLIN, 0};
           if (poll(&readable, 1, 30'000) != 1) break;
           const ssize_t n = read(reader.get(), chunk.data(), chunk.size());
           if (n == 0 || (n < 0 && errno != EAGAIN)) break;
           if (n > 0) drained += static_cast<size_t>(n);
         }
         EXPECT_EQ(drained, content.size());
       },
       failedAnswer("MorvikManagerServer", pushCheck), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDaemon();
    ASSERT_TRUE(watchdogAnswers()) << "the manager endpoint is not served";
    const bool failedBefore = HasFatalFailure();
    c.vanish(this);
    if (HasFatalFailure() && !failedBefore) continue;

    if (!c.fatalCheck.empty()) {
      EXPECT_EQ(mDaemon->wait(kTimeout), 128 + SIGABRT) << mDaemon->err();
      EXPECT_THAT(mDaemon->err(), HasSubstr(c.fatalCheck));
      if (c.check) c.check(this);
      continue;
    }
    // A new manager peer (served after any abandoned one) is answered.
    mManager = std::make_unique<ChannelPeer>(mDevice->linkDir(), MANAGER_ENDPOINT);
    ASSERT_EQ(mManager->connect(kTimeout), 0);
    EXPECT_TRUE(watchdogAnswers()) << mDaemon->err();
    c.check(this);
    EXPECT_TRUE(mDaemon->running());
    EXPECT_THAT(mDaemon->err(), ::testing::Not(HasSubstr("Check failed")));
  }
}

// ------------------------------------------------------------ a full disk

TEST_F(DaemonFaultTest, DiskThatFillsUpDuringAPushFailsItAndTheDaemonGoesOn) {
  SimDeviceOptions options;
  options.servicesTmpfsBytes = 1 << 20;
  startDaemon(options);
  const std::string big(4 << 20, 'b');
  EXPECT_EQ(push(1, "big", big), FileAnswer(1, proto::ERROR_PUSH_FILE_FAILED, "big"));
  EXPECT_THAT(mDaemon->err(),
              HasSubstr("writeBufferToFile: Cannot write regular file /data/services/1/big: -28"));
  // What fitted stays, as with any failed write.
  struct stat st = {};
  ASSERT_EQ(stat(daemonPath("/data/services/1/big").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(st.st_size, static_cast<off_t>(big.size()));

  // Full: even a small push fails. Once space is freed, pushes succeed.
  EXPECT_EQ(push(1, "small", std::string(8192, 's')),
            FileAnswer(1, proto::ERROR_PUSH_FILE_FAILED, "small"));
  EXPECT_TRUE(watchdogAnswers());
  EXPECT_EQ(remove(1, "big"), FileAnswer(1, proto::ERROR_NONE, "big"));
  const std::string small = std::string(100 << 10, 's');
  EXPECT_EQ(push(1, "lib/small", small), FileAnswer(1, proto::ERROR_NONE, "lib/small"));
  EXPECT_TRUE(readHostFile(daemonPath("/data/services/1/lib/small")) == small);
  EXPECT_TRUE(mDaemon->running());
}

// ------------------------------------------------------- killed services

struct KillCase {
  const char* name;
  int service;
  // Sets the service's program up to write its pid to /data/ready.pid once
  // it is ready (a signal before that could end it another way).
  std::function<void(DaemonFaultTest*)> prepare;
  bool stopFirst;  // a stop that the program does not heed comes first
};

TEST_F(DaemonFaultTest, ServicesKilledWithSigkillReportExitCodeZeroOnceAndCanStartAgain) {
  startDaemon();
  const KillCase cases[] = {
      {"a built-in service", proto::SERVICE_HERON_2,
       [](DaemonFaultTest* t) {
         t->mDevice->writeFile("/system/bin/morvikheron2.conf", "pidfile /data/ready.pid\n");
       },
       false},
      {"a stopped service that lingers", proto::SERVICE_OSPREY,
       [](DaemonFaultTest* t) {
         t->mDevice->writeFile("/system/bin/osprey_server.conf",
                               "linger\npidfile /data/ready.pid\n");
       },
       true},
      {"a pushed script that ignores SIGTERM", proto::SERVICE_PLOVER,
       [](DaemonFaultTest* t) {
         EXPECT_EQ(t->push(proto::SERVICE_PLOVER, "plover_server",
                           "#!/bin/sh\ntrap '' TERM\necho $$ > /data/ready.pid\n"
                           "while :; do sleep 1; done\n",
                           0755),
                   FileAnswer(4, proto::ERROR_NONE, "plover_server"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(this);
    for (int round = 0; round < 2; ++round) {
      mDevice->removeFile("/data/ready.pid");
      startService(c.service);
      ASSERT_EQ(nextReport(), started(c.service));
      ASSERT_TRUE(sim::waitForFileSize(mDevice->hostPath("/data/ready.pid"), 1, kTimeout));
      const pid_t pid = std::stoi(mDevice->readFile("/data/ready.pid").value_or("0"));
      ASSERT_GT(pid, 0);
      if (c.stopFirst) {
        stopService(c.service);
        // The stop itself reports nothing; the program is still there.
        EXPECT_EQ(nextReport(300ms), std::nullopt);
      }
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      EXPECT_EQ(nextReport(), ended(c.service, 0));
    }
    // Exactly one report per end.
    EXPECT_EQ(nextReport(300ms), std::nullopt);
  }
  EXPECT_TRUE(mDaemon->running());
}

// ------------------------------------------------------ the largest push

// A push of 2^31 - 1 bytes, the most a write's signed 32-bit count carries.
// The transfer is a sparse sealed memfd, mapped by the daemon in place; a few
// pages hold marks, the rest is a hole.
TEST_F(DaemonFaultTest, LargestPushTheCountAllowsIsWrittenWhole) {
  constexpr uint64_t kSize = 0x7fffffff;
  // Around the most one write call moves (0x7ffff000), the ends, pages.
  const std::vector<uint64_t> marks = {0, 4095, 4096, 0x40000000, 0x7fffefff, 0x7ffff000,
                                       0x7ffff001, kSize - 1};
  UniqueFd memfd(memfd_create("largest", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(memfd.valid());
  ASSERT_EQ(ftruncate(memfd.get(), static_cast<off_t>(kSize)), 0);
  for (uint64_t at : marks) {
    const char mark = static_cast<char>(0x41 + at % 26);
    ASSERT_EQ(pwrite(memfd.get(), &mark, 1, static_cast<off_t>(at)), 1);
  }
  ASSERT_EQ(fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);

  startDaemon();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(pushTransfer(proto::SERVICE_KESTREL, "largest", memfd.get(), kSize),
            FileAnswer(1, proto::ERROR_NONE, "largest"));
  printf("[          ] %llu bytes pushed in %.1f s\n", static_cast<unsigned long long>(kSize),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  memfd.reset();

  const std::string path = mDevice->hostPath("/data/services/1/largest");
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  struct stat st = {};
  ASSERT_EQ(fstat(file.get(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
  for (uint64_t at : marks) {
    char byte = 0;
    ASSERT_EQ(pread(file.get(), &byte, 1, static_cast<off_t>(at)), 1);
    EXPECT_EQ(byte, static_cast<char>(0x41 + at % 26)) << "at " << at;
  }
  for (uint64_t at : {uint64_t{1}, uint64_t{8192}, uint64_t{0x7ffff002}, kSize - 2}) {
    char byte = 1;
    ASSERT_EQ(pread(file.get(), &byte, 1, static_cast<off_t>(at)), 1);
    EXPECT_EQ(byte, 0) << "at " << at;
  }
  file.reset();
  EXPECT_EQ(remove(proto::SERVICE_KESTREL, "largest"),
            FileAnswer(1, proto::ERROR_NONE, "largest"));
}

// ------------------------------------------- links in a service's directory

struct LinkCase {
  const char* name;
  std::function<FileAnswer(DaemonFaultTest*)> request;
  FileAnswer answer;
};

// Links in a service's directory: a device image may link a directory
// elsewhere (lib -> /data/vendor/lib), and pushes write through such links;
// a delete never follows a link out of the directory, it removes only the
// link itself.
TEST_F(DaemonFaultTest, PushesWriteThroughLinksInAServiceDirectoryAndDeletesNeverFollowThem) {
  startDaemon();
  // Inside the device: /data/outside with files, and links to it.
  mDevice->writeFile("/data/outside/keep", "keep");
  mDevice->writeFile("/data/outside/victim", "victim");
  mDevice->writeFile("/data/services/1/real/file", "inside");
  const struct {
    const char* link;
    const char* target;
  } links[] = {
      {"/data/services/1/dirlink", "/data/outside"},
      {"/data/services/1/filelink", "/data/outside/victim"},
      {"/data/services/1/real/deeper", "../../../outside"},
      {"/data/services/3", "/data/outside"},
  };
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link.target, mDevice->hostPath(link.link).c_str()), 0) << link.link;
  }
  auto pushOf = [](int service, std::string path) {
    return [service, path](DaemonFaultTest* t) { return t->push(service, path, "written"); };
  };
  auto removeOf = [](int service, std::string path) {
    return [service, path](DaemonFaultTest* t) { return t->remove(service, path); };
  };
  const int done = proto::ERROR_NONE;
  const int failedDelete = proto::ERROR_DELETE_FILE_FAILED;
  const LinkCase cases[] = {
      {"push through a directory link", pushOf(1, "dirlink/new"), {1, done, "dirlink/new"}},
      {"push over a file through a directory link", pushOf(1, "dirlink/victim"),
       {1, done, "dirlink/victim"}},
      {"push creating directories beyond a link", pushOf(1, "real/deeper/a/b"),
       {1, done, "real/deeper/a/b"}},
      {"push onto a link to a file", pushOf(1, "filelink"), {1, done, "filelink"}},
      {"push into a service directory that is a link", pushOf(3, "new3"), {3, done, "new3"}},
      {"delete through a directory link", removeOf(1, "dirlink/keep"),
       {1, failedDelete, "dirlink/keep"}},
      {"delete of a link's target as a directory", removeOf(1, "dirlink/"),
       {1, failedDelete, "dirlink/"}},
      {"delete inside a service directory that is a link", removeOf(3, "keep"),
       {3, failedDelete, "keep"}},
      {"push beside the links", pushOf(1, "real/sibling"), {1, done, "real/sibling"}},
      {"delete of a link removes the link", removeOf(1, "filelink"), {1, done, "filelink"}},
      {"delete of a tree holding a link", removeOf(1, "real"), {1, done, "real"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request(this), c.answer);
  }
  // The outside holds what the pushes wrote and lost nothing to the deletes.
  std::vector<std::string> outside;
  for (const auto& entry : fs::recursive_directory_iterator(mDevice->hostPath("/data/outside"))) {
    const std::string name =
        fs::relative(entry.path(), mDevice->hostPath("/data/outside")).string();
    outside.push_back(entry.is_directory() ? name + "/" : name + "=" + readHostFile(entry.path()));
  }
  std::sort(outside.begin(), outside.end());
  EXPECT_EQ(outside, (std::vector<std::string>{"a/", "a/b=written", "keep=keep", "new3=written",
                                               "new=written", "victim=written"}));
  EXPECT_FALSE(mDevice->exists("/data/services/1/filelink"));
  EXPECT_FALSE(mDevice->exists("/data/services/1/real"));
  EXPECT_TRUE(mDevice->exists("/data/services/1/dirlink"));

  // Kernel files elsewhere are written as before.
  ChannelPeer power(mDevice->linkDir(), POWER_ENDPOINT);
  ASSERT_EQ(power.connect(kTimeout), 0);
  proto::ClockRequest request;
  request.set_mode(proto::CLOCK_MODE_FUNCTIONAL);
  request.set_send_response(true);
  ASSERT_EQ(power.sendProto(CLOCK_CHANNEL, request), 0);
  ASSERT_TRUE(power.nextProto<proto::ClockResponse>(CLOCK_CHANNEL, kTimeout));
  EXPECT_EQ(mDevice->readFile("/sys/kernel/kvo_freq_cool/cpu_freq").value_or("").substr(0, 4),
            std::string("950\0", 4));
}

}  // namespace
}  // namespace morvik::soak
