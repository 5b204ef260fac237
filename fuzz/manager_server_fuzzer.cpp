// The manager server's watchdog, push and delete handlers, for real: the
// server serves the manager endpoint on a thread of this process and the
// fuzzer is its peer, sending requests that parse (one that does not is a
// fatal check by design) with transfers attached as the input asks, and
// reading each answer. Pushes write and deletes remove under /data, so this
// runs only inside the simulated device (scripts/fuzz.sh starts it there
// with MORVIK_FUZZ_IN_DEVICE=1); anywhere else it refuses to start. Start
// and stop requests would fork real services: manager_service_fuzzer covers
// them with a stand-in for the process calls.
//
// Checks: every request gets exactly one answer on its channel naming its
// service and path; a push or delete the policy refuses, or a push whose
// transfer does not match its size, fails; a successful push left exactly
// the transfer's bytes at a path inside the service's directory; a
// successful delete left nothing there; and nothing under /data outside
// /data/services ever changes.
//
// Input: a sequence of requests, each:
//   byte 0       channel (modulo 3: watchdog, push file, delete file)
//   bytes 1-2    transfer size (little-endian), attached when byte 3 bit 0
//   byte 3       flags
//   bytes 4-5    payload length (little-endian), then the payload
// /data/services is emptied before each input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <peer/link_peer.h>
#include <peer/memfd.h>

#include "channel/channel_ids.h"
#include "fuzz_support.h"
#include "morvikmanager.pb.h"
#include "server/manager_server.h"
#include "shared/file_util.h"

namespace {

using namespace std::chrono_literals;
using morvik::fuzz::require;
using morvik::fuzz::transferPattern;
using morvik::peer::LinkPeer;
using morvik::peer::LinkRecord;
namespace proto = MorvikManagerService;

constexpr char kServices[] = "/data/services";

// True inside the simulated device: the runner was told so, and /data is a
// mount of its own (the device root's data folder).
bool insideDevice() {
  const char* flag = getenv("MORVIK_FUZZ_IN_DEVICE");
  if (flag == nullptr || strcmp(flag, "1") != 0) return false;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint == "/data") return true;
  }
  return false;
}

// Every path under `dir`, except below /data/services.
void listTree(const std::string& dir, std::set<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    out->insert(path);
    if (path != kServices && entry->d_type == DT_DIR) listTree(path, out);
  }
  closedir(d);
}

void emptyServices() {
  DIR* d = opendir(kServices);
  require(d != nullptr, "/data/services exists");
  std::vector<std::string> children;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") children.push_back(std::string(kServices) + "/" + name);
  }
  closedir(d);
  for (const std::string& child : children) {
    require(morvik::MorvikFileUtil::removePathRecursively(child.c_str()) == 0,
            "empty /data/services");
  }
}

struct Harness {
  proto::ManagerServer* server = nullptr;
  LinkPeer peer;
  std::set<std::string> outside;  // /data outside /data/services at the start
};

Harness& harness() {
  static Harness* h = [] {
    auto* made = new Harness;
    listTree("/data", &made->outside);
    made->server = new proto::ManagerServer;
    std::thread([server = made->server] {
      server->run();
      morvik::fuzz::fail("the manager endpoint keeps serving");
    }).detach();
    require(made->peer.connect(MANAGER_ENDPOINT, 10s) == 0, "connect to the manager endpoint");
    return made;
  }();
  return *h;
}

// The service's directory and the server's target path for `relative`.
std::string directoryOf(proto::Service service) {
  return std::string(kServices) + "/" + std::to_string(static_cast<int>(service));
}

LinkRecord answer(Harness& h, int channel) {
  LinkRecord record;
  require(h.peer.receive(&record, 10s) == 0, "an answer arrives");
  require(static_cast<int>(record.channel) == channel, "the answer comes on the request's channel");
  require(record.dmaSize == 0, "answers carry no transfer");
  return record;
}

bool holdsPattern(const std::string& path, uint64_t size) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size) {
    return false;
  }
  if (size == 0) return true;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(size);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return static_cast<uint64_t>(in.gcount()) == size &&
         memcmp(bytes.data(), transferPattern().data(), size) == 0;
}

void push(Harness& h, const proto::PushFileRequest& request, uint64_t dmaSize) {
  const LinkRecord record = answer(h, PUSH_FILE);
  proto::PushFileResponse response;
  require(response.ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size())),
          "the push answer parses");
  require(response.service() == request.service() && response.file_path() == request.file_path(),
          "the push answer names the request");
  const std::string directory = directoryOf(request.service());
  const std::string path = directory + "/" + request.file_path();
  const bool refused =
      !morvik::MorvikFileUtil::isPathAllowed(path) || dmaSize != request.file_size();
  if (response.error() != proto::ERROR_NONE) {
    require(response.error() == proto::ERROR_PUSH_FILE_FAILED, "a push fails with error 11");
    return;
  }
  require(!refused, "a refused push fails");
  require(morvik::fuzz::staysWithin(path, directory), "a pushed file lands in its directory");
  require(holdsPattern(path.c_str(), dmaSize), "a pushed file holds the transfer");
}

void remove(Harness& h, const proto::DeleteFileRequest& request) {
  const LinkRecord record = answer(h, DELETE_FILE);
  proto::DeleteFileResponse response;
  require(response.ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size())),
          "the delete answer parses");
  require(response.service() == request.service() && response.file_path() == request.file_path(),
          "the delete answer names the request");
  const std::string directory = directoryOf(request.service());
  const std::string path = directory + "/" + request.file_path();
  if (response.error() != proto::ERROR_NONE) {
    require(response.error() == proto::ERROR_DELETE_FILE_FAILED, "a delete fails with error 12");
    return;
  }
  require(morvik::MorvikFileUtil::isPathAllowed(path), "a refused delete fails");
  require(morvik::fuzz::staysWithin(path, directory), "a delete stays in its directory");
  struct stat st;
  require(lstat(path.c_str(), &st) != 0, "a deleted path is gone");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!insideDevice()) {
    fprintf(stderr,
            "manager_server_fuzzer writes under /data: it runs only inside the simulated "
            "device (scripts/fuzz.sh starts it there)\n");
    exit(2);
  }
  setenv("NIMBARI_LOG_LEVEL", "fatal", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  emptyServices();

  size_t at = 0;
  while (at + 6 <= size) {
    const int channel = data[at] % 3 == 0 ? WATCHDOG : data[at] % 3 == 1 ? PUSH_FILE : DELETE_FILE;
    const size_t transferSize = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
    const bool attach = (data[at + 3] & 1) != 0 && transferSize != 0;
    size_t length = data[at + 4] | static_cast<size_t>(data[at + 5]) << 8;
    at += 6;
    if (length > size - at) length = size - at;
    const uint8_t* payload = data + at;
    at += length;

    proto::PushFileRequest pushRequest;
    proto::DeleteFileRequest deleteRequest;
    if (channel == PUSH_FILE && !pushRequest.ParseFromArray(payload, static_cast<int>(length))) {
      continue;
    }
    if (channel == DELETE_FILE &&
        !deleteRequest.ParseFromArray(payload, static_cast<int>(length))) {
      continue;
    }

    morvik::peer::UniqueFd transfer;
    if (attach) {
      require(morvik::peer::makeMemfd(transferPattern().data(), transferSize, &transfer) == 0,
              "memfd");
    }
    require(h.peer.send(channel, payload, length, attach ? transfer.get() : -1,
                        attach ? transferSize : 0) == 0,
            "the request is sent");

    if (channel == WATCHDOG) {
      require(answer(h, WATCHDOG).payload.empty(), "the watchdog answer is empty");
    } else if (channel == PUSH_FILE) {
      push(h, pushRequest, attach ? transferSize : 0);
    } else {
      remove(h, deleteRequest);
    }
  }

  std::set<std::string> outside;
  listTree("/data", &outside);
  require(outside == h.outside, "nothing under /data outside /data/services changed");
  return 0;
}
