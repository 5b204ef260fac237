// The real daemon running in a fresh simulated device, with this process as
// the application processor connected to its manager endpoint. What the
// daemon, the service and the push benchmarks share.
//
// Failures (no daemon, no connection, no answer) throw std::runtime_error
// with the daemon's log in the message: a benchmark has nothing to measure
// then, and unwinding stops the daemon and removes the device. One thread
// at a time; not copyable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>
#include <peer/link_peer.h>

#include "sim/sim_device.h"

namespace morvik::bench {

class DeviceDaemon {
 public:
  // Starts the daemon at `daemonPath` and connects to its manager endpoint.
  explicit DeviceDaemon(const std::string& daemonPath);
  // Stops the daemon, then removes the device.
  ~DeviceDaemon();
  DeviceDaemon(const DeviceDaemon&) = delete;
  DeviceDaemon& operator=(const DeviceDaemon&) = delete;

  sim::SimDevice& device() { return mDevice; }
  peer::LinkPeer& manager() { return mManager; }
  pid_t pid() { return mDaemon->pid(); }
  // What the daemon wrote to standard error so far.
  std::string log() const { return mDaemon->err(); }

  // Sends `message` on `channel` of the manager endpoint, with an optional
  // DMA transfer; 0 or a negative errno.
  int send(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd = -1,
           uint64_t dmaSize = 0);
  // The next record on `channel` into `*message`; records of other channels
  // are skipped. False on timeout, a broken link or a record that does not
  // parse.
  bool receive(uint32_t channel, google::protobuf::MessageLite* message,
               std::chrono::milliseconds timeout);

  // Throws std::runtime_error with `what` and the daemon's log.
  [[noreturn]] void fail(const std::string& what);

 private:
  sim::SimDevice mDevice;
  std::unique_ptr<sim::SimProcess> mDaemon;
  peer::LinkPeer mManager;
};

// The main function of a benchmark that uses a DeviceDaemon: runs `body`
// and turns an exception into a message and status 1, after unwinding has
// stopped the daemon and removed the device.
int runBenchmarkMain(int (*body)(int, char**), int argc, char** argv);

}  // namespace morvik::bench
