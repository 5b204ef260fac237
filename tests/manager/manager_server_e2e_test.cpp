// The manager endpoint end to end: the manager server runs inside the
// simulated device and the test is the application processor, speaking the
// link from outside.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <peer/link_peer.h>
#include <peer/memfd.h>

#include "channel/channel_ids.h"
#include "morvikmanager.pb.h"
#include "sim/sim_device.h"

namespace MorvikManagerService {
namespace {

namespace fs = std::filesystem;
using morvik::peer::LinkPeer;
using morvik::peer::LinkRecord;
using morvik::peer::UniqueFd;
using morvik::sim::LogEntry;
using morvik::sim::SimDevice;
using morvik::sim::SimProcess;
using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;
constexpr size_t kLargeSize = 100u << 20;  // 100 MiB
// What SimDevice::listDirectory() gives for a directory with nothing in it.
const std::optional<std::vector<std::string>> kEmptyDirectory(std::in_place);

// service, error, state, exit_code of a status report.
using Report = std::tuple<int, int, int, int>;

Report started(int service) { return {service, ERROR_NONE, SERVICE_STATE_STARTED, 0}; }
Report ended(int service, int exitCode) {
  return {service, ERROR_NONE, SERVICE_STATE_EXITED, exitCode};
}
Report refused(int service, Error error) { return {service, error, SERVICE_STATE_NONE, 0}; }

// Deterministic bytes that differ from place to place.
std::string patternBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A memfd of `size` bytes that take no memory (a hole), sealed so that the
// receiver maps it instead of copying it.
UniqueFd sparseMemfd(uint64_t size) {
  UniqueFd fd(memfd_create("sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    ADD_FAILURE() << "sparse memfd of " << size << " bytes: " << strerror(errno);
    return UniqueFd();
  }
  return fd;
}

// The creation mask this process (and so the device's programs, which
// inherit it) runs with.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Waits until `fd` is readable (or its writer has gone): false at the
// deadline.
bool waitReadable(int fd) {
  pollfd readable = {fd, POLLIN, 0};
  const int timeoutMs = static_cast<int>(std::chrono::milliseconds(kTimeout).count());
  int result;
  do {
    result = poll(&readable, 1, timeoutMs);
  } while (result < 0 && errno == EINTR);
  return result == 1;
}

// Reads the non-blocking FIFO `fd` until `size` bytes have come or its writer
// has closed it.
std::string readFifo(int fd, size_t size) {
  std::string received;
  std::vector<char> chunk(1 << 16);
  while (received.size() < size) {
    if (!waitReadable(fd)) {
      ADD_FAILURE() << "nothing more to read after " << received.size() << " bytes";
      break;
    }
    const ssize_t n = read(fd, chunk.data(), std::min(chunk.size(), size - received.size()));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    received.append(chunk.data(), static_cast<size_t>(n));
  }
  return received;
}

// Every path under `root` except the excluded subtrees, with what would show
// a change: type, permissions, size, modification time and, for regular
// files, the content.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::vector<std::string>& excluded) {
  std::map<std::string, std::string> entries;
  auto it = fs::recursive_directory_iterator(root);
  for (; it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    bool skip = false;
    for (const auto& prefix : excluded) skip = skip || relative.rfind(prefix, 0) == 0;
    if (skip) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream description;
    description << std::oct << st.st_mode << std::dec << " " << st.st_size << " "
                << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
      description << " #" << std::hash<std::string>()(readHostFile(it->path()));
    }
    entries[relative] = description.str();
  }
  return entries;
}

// The paths whose entries differ between two snapshots, or that only one has.
std::vector<std::string> changedPaths(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    if (found == after.end() || found->second != entry) changed.push_back(path);
  }
  for (const auto& [path, entry] : after) {
    if (before.count(path) == 0) changed.push_back(path);
  }
  return changed;
}

class ManagerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mLogs = mDevice.listenLogs();
    startDaemon();
  }

  void TearDown() override {
    if (mDaemon) {
      EXPECT_TRUE(mDaemon->running()) << "the daemon ended:\n" << mDaemon->err();
    }
  }

  void startDaemon() {
    mDaemon = mDevice.spawn({MANAGER_SERVER_HARNESS});
    mPending.clear();
    ASSERT_EQ(mPeer.connect(MANAGER_ENDPOINT, kTimeout, mDevice.linkDir()), 0);
  }

  void sendBytes(uint32_t channel, const std::string& bytes, int dmaFd = -1,
                 uint64_t dmaSize = 0) {
    ASSERT_EQ(mPeer.send(channel, bytes.data(), bytes.size(), dmaFd, dmaSize), 0);
  }
  void send(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd = -1,
            uint64_t dmaSize = 0) {
    sendBytes(channel, message.SerializeAsString(), dmaFd, dmaSize);
  }

  // The next record of `channel`; records of other channels that arrive
  // first are kept for later.
  std::optional<LinkRecord> receive(uint32_t channel) {
    auto& queue = mPending[channel];
    if (!queue.empty()) {
      LinkRecord record = std::move(queue.front());
      queue.pop_front();
      return record;
    }
    const auto deadline = LinkPeer::Clock::now() + kTimeout;
    for (;;) {
      LinkRecord record;
      const int result = mPeer.receive(&record, deadline);
      if (result != 0) {
        ADD_FAILURE() << "no record on channel " << channel << ": " << strerror(-result)
                      << "\ndaemon:\n" << mDaemon->err();
        return std::nullopt;
      }
      if (record.channel == channel) return record;
      mPending[record.channel].push_back(std::move(record));
    }
  }
  bool hasPending(uint32_t channel) { return !mPending[channel].empty(); }

  template <typename Response>
  Response receiveProto(uint32_t channel) {
    Response response;
    if (auto record = receive(channel)) {
      EXPECT_TRUE(response.ParseFromArray(record->payload.data(),
                                          static_cast<int>(record->payload.size())));
    }
    return response;
  }

  Report nextStatus() {
    const auto response = receiveProto<ServiceStatusResponse>(SERVICE_STATUS);
    EXPECT_TRUE(response.has_service() && response.has_error() && response.has_state() &&
                response.has_exit_code());
    return {response.service(), response.error(), response.state(), response.exit_code()};
  }

  void start(Service service, bool dynamic = false) {
    StartServiceRequest request;
    request.set_service(service);
    request.set_dynamic(dynamic);
    send(START_SERVICE, request);
  }
  void stop(Service service) {
    StopServiceRequest request;
    request.set_service(service);
    send(STOP_SERVICE, request);
  }

  // Pushes `content` and returns service, error and file_path of the answer.
  std::tuple<int, int, std::string> push(Service service, const std::string& path,
                                         const std::string& content, uint32_t mode = 0644) {
    PushFileRequest request;
    request.set_service(service);
    request.set_file_mode(mode);
    request.set_file_size(content.size());
    request.set_file_path(path);
    UniqueFd memfd;
    if (!content.empty()) {
      EXPECT_EQ(morvik::peer::makeMemfd(content.data(), content.size(), &memfd), 0);
    }
    send(PUSH_FILE, request, memfd.get(), content.size());
    return pushAnswer();
  }
  std::tuple<int, int, std::string> pushAnswer() {
    const auto response = receiveProto<PushFileResponse>(PUSH_FILE);
    EXPECT_TRUE(response.has_service() && response.has_error() && response.has_file_path());
    return {response.service(), response.error(), response.file_path()};
  }

  std::tuple<int, int, std::string> remove(Service service, const std::string& path) {
    DeleteFileRequest request;
    request.set_service(service);
    request.set_file_path(path);
    send(DELETE_FILE, request);
    const auto response = receiveProto<DeleteFileResponse>(DELETE_FILE);
    EXPECT_TRUE(response.has_service() && response.has_error() && response.has_file_path());
    return {response.service(), response.error(), response.file_path()};
  }

  bool waitForLog(const std::string& tag, const std::string& message) {
    return mLogs
        ->waitFor([&](const LogEntry& e) { return e.tag == tag && e.message == message; },
                  kTimeout)
        .has_value();
  }

  // The daemon's stderr lines of `tag`, as "<severity letter> <text>".
  std::vector<std::string> daemonLines(const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream err(mDaemon->err());
    const std::string marker = " " + tag + ": ";
    std::string line;
    while (std::getline(err, line)) {
      const size_t at = line.find(marker);
      if (at != std::string::npos && at >= 1) {
        lines.push_back(line.substr(at - 1, 1) + " " + line.substr(at + marker.size()));
      }
    }
    return lines;
  }

  // Pushes `content` into a FIFO at service 1's "pipe" and returns the read
  // end once the push has begun writing; the push then stays in its write
  // until the test reads everything.
  UniqueFd pushIntoFifo(const std::string& content) {
    const std::string fifo = mDevice.hostPath("/data/services/1/pipe");
    fs::create_directories(fs::path(fifo).parent_path());
    UniqueFd reader;
    if (mkfifo(fifo.c_str(), 0600) == 0) {
      reader.reset(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    if (!reader.valid()) {
      ADD_FAILURE() << "FIFO " << fifo << ": " << strerror(errno);
      return reader;
    }
    PushFileRequest request;
    request.set_file_mode(0600);
    request.set_file_size(content.size());
    request.set_file_path("pipe");
    UniqueFd memfd;
    EXPECT_EQ(morvik::peer::makeMemfd(content.data(), content.size(), &memfd), 0);
    send(PUSH_FILE, request, memfd.get(), content.size());
    if (!waitReadable(reader.get())) {
      ADD_FAILURE() << "the push never started writing";
      reader.reset();
    }
    return reader;
  }

  // Everything of the device outside the runner's state and the sockets.
  std::map<std::string, std::string> deviceSnapshot(std::vector<std::string> excluded = {}) {
    excluded.push_back(".sim");
    excluded.push_back("dev/socket");
    return snapshot(mDevice.root(), excluded);
  }

  SimDevice mDevice;
  std::unique_ptr<morvik::sim::LogReceiver> mLogs;
  std::unique_ptr<SimProcess> mDaemon;
  LinkPeer mPeer;
  std::map<uint32_t, std::deque<LinkRecord>> mPending;
};

TEST_F(ManagerServerTest, SecondStartIsRefusedAlsoWhileTheStoppedChildIsNotReaped) {
  // This kestrel waits for SIGUSR1 after its SIGTERM before it ends.
  mDevice.writeFile("/system/bin/kestrel_server.conf", "linger\npidfile /data/kestrel.pid\n");
  start(SERVICE_KESTREL);
  EXPECT_EQ(nextStatus(), started(1));
  ASSERT_TRUE(waitForLog("kestrel_server", "started"));

  start(SERVICE_KESTREL);
  EXPECT_EQ(nextStatus(), refused(1, ERROR_SERVICE_ALREADY_RUNNING));

  stop(SERVICE_KESTREL);
  ASSERT_TRUE(waitForLog("kestrel_server", "stopping"));
  // The stop itself reports nothing, and the stopped child still holds the
  // service: the next report is the refusal.
  start(SERVICE_KESTREL);
  EXPECT_EQ(nextStatus(), refused(1, ERROR_SERVICE_ALREADY_RUNNING));

  ASSERT_TRUE(morvik::sim::waitForPath(mDevice.hostPath("/data/kestrel.pid"), kTimeout));
  const pid_t child = std::stoi(mDevice.readFile("/data/kestrel.pid").value_or("0"));
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(child, SIGUSR1), 0);
  EXPECT_EQ(nextStatus(), ended(1, 0));

  start(SERVICE_KESTREL);
  EXPECT_EQ(nextStatus(), started(1));
}

TEST_F(ManagerServerTest, StopOfRunningServiceEndsItWithExitCodeZero) {
  start(SERVICE_HERON_2);
  EXPECT_EQ(nextStatus(), started(10001));
  ASSERT_TRUE(waitForLog("morvikheron2", "started"));
  stop(SERVICE_HERON_2);
  ASSERT_TRUE(waitForLog("morvikheron2", "stopping"));
  EXPECT_EQ(nextStatus(), ended(10001, 0));

  stop(SERVICE_HERON_2);
  EXPECT_EQ(nextStatus(), refused(10001, ERROR_SERVICE_NOT_RUNNING));
}

TEST_F(ManagerServerTest, StartOfServiceWithoutProgramIsRefusedAsNotFound) {
  const struct {
    Service service;
    bool dynamic;
  } cases[] = {
      {SERVICE_PLOVER, false},    // pushed only, nothing pushed
      {SERVICE_MERLIN, true},     // built-in present, pushed copy absent
      {SERVICE_MORVIK_1, false},  // pushed only
      {SERVICE_FINCH, true},
  };
  for (const auto& c : cases) {
    start(c.service, c.dynamic);
    EXPECT_EQ(nextStatus(), refused(c.service, ERROR_SERVICE_NOT_FOUND)) << c.service;
  }
}

TEST_F(ManagerServerTest, EndOfServiceReportsItsExitStatusByte) {
  mDevice.writeFile("/system/bin/wren_processor.conf", "exit 3\n");
  start(SERVICE_WREN);
  EXPECT_EQ(nextStatus(), started(7));
  EXPECT_EQ(nextStatus(), ended(7, 3));
}

TEST_F(ManagerServerTest, ProgramThatCannotBeExecutedStartsAndEndsWith255) {
  EXPECT_EQ(push(SERVICE_PLOVER, "plover_server", "not a program\n", 0755),
            std::make_tuple(4, 0, std::string("plover_server")));
  start(SERVICE_PLOVER);
  EXPECT_EQ(nextStatus(), started(4));
  EXPECT_EQ(nextStatus(), ended(4, 255));
}

TEST_F(ManagerServerTest, ServiceKilledBySigtermReportsExitCodeZero) {
  // The shell becomes sleep, which SIGTERM kills: no exit status of its own.
  EXPECT_EQ(std::get<1>(push(SERVICE_SISKIN, "siskin_processor", "#!/bin/sh\nexec sleep 600\n",
                             0755)),
            0);
  start(SERVICE_SISKIN);
  EXPECT_EQ(nextStatus(), started(5));
  stop(SERVICE_SISKIN);
  EXPECT_EQ(nextStatus(), ended(5, 0));
}

TEST_F(ManagerServerTest, DynamicStartRunsThePushedCopyWithItsPathAsOnlyArgument) {
  uint64_t size = 0;
  UniqueFd program;
  ASSERT_EQ(morvik::peer::makeMemfdFromFile(SimDevice::sampleServicePath(), &program, &size), 0);
  PushFileRequest request;
  request.set_service(SERVICE_MERLIN);
  request.set_file_mode(0755);
  request.set_file_size(size);
  request.set_file_path("merlin_server");
  send(PUSH_FILE, request, program.get(), size);
  EXPECT_EQ(pushAnswer(), std::make_tuple(2, 0, std::string("merlin_server")));
  // The sample program reads "<argv[0]>.conf": this line shows both which
  // copy ran and that its path came as argv[0].
  mDevice.writeFile("/data/services/2/merlin_server.conf", "log pushed copy\n");

  start(SERVICE_MERLIN, true);
  EXPECT_EQ(nextStatus(), started(2));
  ASSERT_TRUE(waitForLog("merlin_server", "pushed copy"));
  stop(SERVICE_MERLIN);
  EXPECT_EQ(nextStatus(), ended(2, 0));
  const auto lines = daemonLines("MorvikManagerService");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "I Starting SERVICE 2-dynamic"), lines.end());
}

TEST_F(ManagerServerTest, PushedFilesArriveByteIdenticalWithTheirMode) {
  const mode_t mask = currentUmask();
  const struct {
    const char* path;
    size_t size;
    uint32_t mode;
  } cases[] = {
      {"empty", 0, 0644},
      {"lib/one.bin", 1, 0600},
      {"big/blob/large.bin", kLargeSize, 0055},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string content = patternBytes(c.size);
    EXPECT_EQ(push(SERVICE_OSPREY, c.path, content, c.mode),
              std::make_tuple(3, 0, std::string(c.path)));
    const std::string path = std::string("/data/services/3/") + c.path;
    const std::string written = mDevice.readFile(path).value_or("<missing>");
    EXPECT_EQ(written.size(), c.size);
    EXPECT_TRUE(written == content) << "content differs";
    EXPECT_EQ(mDevice.permissions(path), (c.mode | 0700) & ~mask);
  }
  EXPECT_EQ(mDevice.permissions("/data/services/3/big/blob"), 0700 & ~mask);
}

TEST_F(ManagerServerTest, RefusedPushAnswersElevenAndWritesNothing) {
  mDevice.writeFile("/data/services/1/present", "old");
  const auto before = deviceSnapshot();
  const std::string five = "12345";

  const struct {
    const char* name;
    std::string path;
    uint64_t fileSize;
    uint64_t transferSize;  // 0: no transfer
    bool sparse;            // a hole instead of bytes
  } cases[] = {
      {"path policy", "../escape", 5, 5, false},
      {"size above transfer", "bigger", 10, 5, false},
      {"size below transfer", "smaller", 5, 10, false},
      {"size without transfer", "nothing", 5, 0, false},
      {"target is a directory", "", 5, 5, false},
      {"size beyond a signed count", "huge", 1ull << 31, 1ull << 31, true},
      {"size beyond the 32-bit count", "present", (1ull << 32) + 5, (1ull << 32) + 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushFileRequest request;
    request.set_service(SERVICE_KESTREL);
    request.set_file_mode(0644);
    request.set_file_size(c.fileSize);
    request.set_file_path(c.path);
    UniqueFd transfer;
    if (c.sparse) {
      transfer = sparseMemfd(c.transferSize);
    } else if (c.transferSize != 0) {
      const std::string bytes = patternBytes(c.transferSize);
      ASSERT_EQ(morvik::peer::makeMemfd(bytes.data(), bytes.size(), &transfer), 0);
    }
    send(PUSH_FILE, request, transfer.get(), c.transferSize);
    EXPECT_EQ(pushAnswer(), std::make_tuple(1, ERROR_PUSH_FILE_FAILED, c.path));
  }
  EXPECT_EQ(changedPaths(before, deviceSnapshot()), std::vector<std::string>());

  const auto lines = daemonLines("MorvikManagerServer");
  const std::vector<std::string> expected = {
      "E operator(): File content gets lost when transferring through DMA.",
      "E operator(): File content gets lost when transferring through DMA.",
      "E operator(): File content gets lost when transferring through DMA.",
      "E operator(): Failed to create file: ",
      "E operator(): Failed to create file: huge",
      "E operator(): File is too large: 4294967301 bytes.",
  };
  EXPECT_EQ(lines, expected);
  const auto utilLines = daemonLines("MorvikFileUtil");
  EXPECT_NE(std::find(utilLines.begin(), utilLines.end(),
                      "E writeBufferToFile: File content should not be empty."),
            utilLines.end());
}

TEST_F(ManagerServerTest, DeleteRemovesAFileOrATreeAndRefusesAMissingPath) {
  for (const char* path : {"top.txt", "tree/a/b.txt", "tree/c.txt", "tree/d/e/f.bin"}) {
    ASSERT_EQ(std::get<1>(push(SERVICE_TERN, path, "x")), 0) << path;
  }

  EXPECT_EQ(remove(SERVICE_TERN, "top.txt"), std::make_tuple(6, 0, std::string("top.txt")));
  EXPECT_FALSE(mDevice.exists("/data/services/6/top.txt"));
  EXPECT_EQ(remove(SERVICE_TERN, "tree"), std::make_tuple(6, 0, std::string("tree")));
  EXPECT_FALSE(mDevice.exists("/data/services/6/tree"));
  EXPECT_TRUE(mDevice.exists("/data/services/6"));

  EXPECT_EQ(remove(SERVICE_TERN, "tree"),
            std::make_tuple(6, ERROR_DELETE_FILE_FAILED, std::string("tree")));
  const auto lines = daemonLines("MorvikManagerServer");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "E operator(): Failed to delete file: tree, error code: -2");
}

TEST_F(ManagerServerTest, RequestForInvalidServiceNumberActsOnServiceOne) {
  // Field 1 (service) = 8, a number outside the Service set.
  const std::string service8 = "\x08\x08";

  sendBytes(START_SERVICE, service8);
  EXPECT_EQ(nextStatus(), started(1));

  PushFileRequest pushRequest;
  pushRequest.set_file_mode(0644);
  pushRequest.set_file_size(2);
  pushRequest.set_file_path("note");
  UniqueFd memfd;
  ASSERT_EQ(morvik::peer::makeMemfd("hi", 2, &memfd), 0);
  sendBytes(PUSH_FILE, service8 + pushRequest.SerializeAsString(), memfd.get(), 2);
  EXPECT_EQ(pushAnswer(), std::make_tuple(1, 0, std::string("note")));
  EXPECT_EQ(mDevice.readFile("/data/services/1/note").value_or(""), "hi");

  DeleteFileRequest deleteRequest;
  deleteRequest.set_file_path("note");
  sendBytes(DELETE_FILE, service8 + deleteRequest.SerializeAsString());
  const auto deleted = receiveProto<DeleteFileResponse>(DELETE_FILE);
  EXPECT_EQ(deleted.service(), SERVICE_KESTREL);
  EXPECT_EQ(deleted.error(), ERROR_NONE);
  EXPECT_FALSE(mDevice.exists("/data/services/1/note"));

  sendBytes(STOP_SERVICE, service8);
  EXPECT_EQ(nextStatus(), ended(1, 0));
}

TEST_F(ManagerServerTest, WatchdogAnswersEveryPingWithAnEmptyMessage) {
  // Empty, arbitrary, and bytes that would not even parse as a message.
  for (const std::string& payload :
       {std::string(), std::string("anything"), std::string("\x08", 1)}) {
    sendBytes(WATCHDOG, payload);
    const auto reply = receive(WATCHDOG);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->payload.empty());
    EXPECT_EQ(reply->dmaSize, 0u);
  }
}

TEST_F(ManagerServerTest, WatchdogIsAnsweredWhileALargePushIsBeingWritten) {
  // The push writes into a FIFO that the test reads only after the pings, so
  // the push is certainly still writing while they are answered.
  const std::string content = patternBytes(kLargeSize);
  const UniqueFd reader = pushIntoFifo(content);
  ASSERT_TRUE(reader.valid());

  for (int ping = 0; ping < 3; ++ping) {
    sendBytes(WATCHDOG, "");
    ASSERT_TRUE(receive(WATCHDOG));
  }
  EXPECT_FALSE(hasPending(PUSH_FILE)) << "the push ended before the pings were answered";

  EXPECT_TRUE(readFifo(reader.get(), content.size()) == content) << "content differs";
  EXPECT_EQ(pushAnswer(), std::make_tuple(1, 0, std::string("pipe")));
}

TEST_F(ManagerServerTest, HostilePathsNeverReachOutsideTheServiceDirectory) {
  mDevice.writeFile("/data/victim", "keep");
  mDevice.writeFile("/data/services/2/keep", "keep");
  mDevice.writeFile("/data/services/1/inside", "keep");
  // Everything but service 1's own directory must stay exactly as it is.
  const auto before = deviceSnapshot({"data/services/1"});

  const std::vector<std::string> hostile = {
      "..",
      "../2/keep",
      "../../victim",
      "../../../data/victim",
      "a/../../../../data/victim",
      "./../../victim",
      "//..//..//victim",
      "...",
      "a..b",
      "inside/..",
      "*",
      "lib*.so",
      "$HOME",
      "a/$x/b",
      std::string("inside\0/../../victim", 20),
  };
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    EXPECT_EQ(push(SERVICE_KESTREL, path, "overwritten"),
              std::make_tuple(1, ERROR_PUSH_FILE_FAILED, path));
    EXPECT_EQ(remove(SERVICE_KESTREL, path),
              std::make_tuple(1, ERROR_DELETE_FILE_FAILED, path));
  }
  // Each refusal is the policy's one line; the server adds none of its own.
  EXPECT_EQ(daemonLines("MorvikFileUtil").size(), 2 * hostile.size());
  EXPECT_TRUE(daemonLines("MorvikManagerServer").empty());

  // An absolute path is taken relative to the service's directory.
  EXPECT_EQ(std::get<1>(push(SERVICE_KESTREL, "/data/victim", "inside")), 0);
  EXPECT_EQ(mDevice.readFile("/data/services/1/data/victim").value_or(""), "inside");
  EXPECT_EQ(std::get<1>(remove(SERVICE_KESTREL, "/data/victim")), 0);
  EXPECT_FALSE(mDevice.exists("/data/services/1/data/victim"));

  EXPECT_EQ(mDevice.readFile("/data/services/1/inside").value_or(""), "keep");
  EXPECT_EQ(changedPaths(before, deviceSnapshot({"data/services/1"})), std::vector<std::string>());
}

// A path ending in "." names a directory, also when it does not exist yet:
// the push makes the directories of the path and then fails to create the
// file, which leaves the directory and no file in its place.
TEST_F(ManagerServerTest, PushToAPathEndingInDotIsRefusedAndLeavesNoFileInItsPlace) {
  // Service 2, mode 0644, size 2, path ".": the request as the fuzzer found it.
  PushFileRequest dot;
  ASSERT_TRUE(dot.ParseFromString(std::string("\x08\x02\x10\xa4\x03\x18\x02\x22\x01.", 10)));
  UniqueFd transfer;
  ASSERT_EQ(morvik::peer::makeMemfd("ab", 2, &transfer), 0);
  send(PUSH_FILE, dot, transfer.get(), 2);
  EXPECT_EQ(pushAnswer(), std::make_tuple(2, ERROR_PUSH_FILE_FAILED, std::string(".")));

  EXPECT_EQ(push(SERVICE_OSPREY, "new/.", "ab"),
            std::make_tuple(3, ERROR_PUSH_FILE_FAILED, std::string("new/.")));
  for (const char* dir : {"/data/services/2", "/data/services/3/new"}) {
    EXPECT_EQ(mDevice.listDirectory(dir), kEmptyDirectory) << dir;
  }
  EXPECT_EQ(daemonLines("MorvikFileUtil"),
            (std::vector<std::string>{
                "E writeBufferToFile: Cannot create regular file /data/services/2/.: -21",
                "E writeBufferToFile: Cannot create regular file /data/services/3/new/.: -21"}));
}

// Deleting a path that ends in "." empties that directory, then fails to
// remove it (a path ending in "." cannot be removed): answer 12, and the
// emptied directory stays.
TEST_F(ManagerServerTest, DeleteOfAPathEndingInDotEmptiesTheDirectoryAndAnswersTwelve) {
  for (const char* path : {"top.txt", "sub/a.txt", "sub/deep/b.txt"}) {
    ASSERT_EQ(std::get<1>(push(SERVICE_TERN, path, "x")), 0) << path;
  }
  EXPECT_EQ(remove(SERVICE_TERN, "sub/."),
            std::make_tuple(6, ERROR_DELETE_FILE_FAILED, std::string("sub/.")));
  EXPECT_EQ(mDevice.listDirectory("/data/services/6/sub"), kEmptyDirectory);
  EXPECT_TRUE(mDevice.exists("/data/services/6/top.txt"));

  EXPECT_EQ(remove(SERVICE_TERN, "."),
            std::make_tuple(6, ERROR_DELETE_FILE_FAILED, std::string(".")));
  EXPECT_EQ(mDevice.listDirectory("/data/services/6"), kEmptyDirectory);

  EXPECT_EQ(daemonLines("MorvikManagerServer"),
            (std::vector<std::string>{"E operator(): Failed to delete file: sub/., error code: -22",
                                      "E operator(): Failed to delete file: ., error code: -22"}));
  EXPECT_TRUE(daemonLines("MorvikFileUtil").empty());
}

// A push answer that cannot be sent ends the daemon with the check's line.
TEST_F(ManagerServerTest, PushAnswerThatCannotBeSentStopsTheDaemon) {
  const std::string content = patternBytes(1 << 20);
  const UniqueFd reader = pushIntoFifo(content);
  ASSERT_TRUE(reader.valid());

  // The application processor goes away while the file is being written;
  // then the write is let finish.
  mPeer.close();
  EXPECT_EQ(readFifo(reader.get(), content.size()).size(), content.size());

  const auto status = mDaemon->wait(kTimeout);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  // Whether the link noticed the departure first (-ENOTCONN) or the send
  // found the socket closed (-EPIPE) is a race; the layout is the same.
  const std::string expression = "morvik::SendProto(mComm.get(), PUSH_FILE, response, nullptr)";
  const std::string prefix =
      " F MorvikManagerServer: Check failed: " + expression + " == 0 (" + expression + "=";
  const std::string err = mDaemon->err();
  EXPECT_TRUE(err.find(prefix + "-107, 0=0) \n") != std::string::npos ||
              err.find(prefix + "-32, 0=0) \n") != std::string::npos)
      << err;
  mDaemon.reset();
}

// A request that does not parse breaks the protocol: the daemon stops.
TEST(ManagerServerFatalTest, RequestThatDoesNotParseStopsTheDaemon) {
  SimDevice device;
  // A varint cut short.
  const std::string truncated = "\x08";
  for (uint32_t channel : {START_SERVICE, STOP_SERVICE, PUSH_FILE, DELETE_FILE}) {
    SCOPED_TRACE(channel);
    auto daemon = device.spawn({MANAGER_SERVER_HARNESS});
    LinkPeer peer;
    ASSERT_EQ(peer.connect(MANAGER_ENDPOINT, kTimeout, device.linkDir()), 0);
    ASSERT_EQ(peer.send(channel, truncated.data(), truncated.size()), 0);

    const auto status = daemon->wait(kTimeout);
    ASSERT_TRUE(status) << "the daemon is still running";
    EXPECT_NE(*status, 0);
    const std::string line =
        " F MorvikManagerServer: Check failed: morvik::MessageToProto(message, &request) \n";
    EXPECT_NE(daemon->err().find(line), std::string::npos) << daemon->err();
  }
}

}  // namespace
}  // namespace MorvikManagerService
