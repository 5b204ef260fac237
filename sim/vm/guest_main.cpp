// morvik-vm-guest: the emulated device's end of the link and of the control
// port. It finds its serial ports by name (morvik.endpoint.N, morvik.control),
// relays each endpoint to the daemon's socket in $MORVIK_LINK_DIR (default
// /dev/socket/morvik) and serves the control port. The guest's init starts
// it before the daemon and restarts it when it ends.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/vm/guest_control.h"
#include "sim/vm/guest_endpoint_relay.h"

namespace {

constexpr char kPortClass[] = "/sys/class/virtio-ports";
constexpr char kEndpointPrefix[] = "morvik.endpoint.";

struct Port {
  std::string name;
  std::string device;
};

std::vector<Port> findPorts() {
  std::vector<Port> ports;
  DIR* dir = opendir(kPortClass);
  if (dir == nullptr) return ports;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream nameFile(std::string(kPortClass) + "/" + entry->d_name + "/name");
    std::string name;
    if (std::getline(nameFile, name) && !name.empty()) {
      ports.push_back({name, std::string("/dev/") + entry->d_name});
    }
  }
  closedir(dir);
  return ports;
}

}  // namespace

int main() {
  const char* linkDir = std::getenv("MORVIK_LINK_DIR");
  const std::string dir = linkDir != nullptr && *linkDir != '\0' ? linkDir : "/dev/socket/morvik";
  std::vector<std::thread> relays;
  int controlFd = -1;
  for (const Port& port : findPorts()) {
    const int fd = open(port.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      std::perror(port.device.c_str());
      return 1;
    }
    if (port.name == "morvik.control") {
      controlFd = fd;
    } else if (port.name.rfind(kEndpointPrefix, 0) == 0) {
      const std::string socket = dir + "/endpoint-" + port.name.substr(sizeof(kEndpointPrefix) - 1);
      relays.emplace_back([fd, socket] {
        morvik::vm::GuestEndpointRelay relay(fd, socket);
        const int r = relay.run();
        std::fprintf(stderr, "morvik-vm-guest: relay of %s ended (%d)\n", socket.c_str(), r);
        std::exit(1);  // init starts the relay again with fresh sessions
      });
    } else {
      close(fd);
    }
  }
  if (relays.empty() && controlFd < 0) {
    std::fprintf(stderr, "morvik-vm-guest: no morvik ports under %s\n", kPortClass);
    return 1;
  }
  if (controlFd >= 0) morvik::vm::GuestControl(controlFd).run();
  for (auto& relay : relays) relay.join();
  return 1;
}
