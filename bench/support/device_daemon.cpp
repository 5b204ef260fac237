/*
 * Starts the daemon inside the simulated device, retries connecting to its manager endpoint until
 * it answers, and sends and receives protobuf messages by channel over that link. Failures after
 * the spawn leave through fail(), which adds the daemon's standard error to the exception;
 * runBenchmarkMain turns any exception into a message and status 1.
 */
#include "support/device_daemon.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "channel/channel_ids.h"

namespace morvik::bench {

using namespace std::chrono_literals;

DeviceDaemon::DeviceDaemon(const std::string& daemonPath) {
  // The device sees the build tree at its own absolute path.
  char* absolute = realpath(daemonPath.c_str(), nullptr);
  if (absolute == nullptr) {
    throw std::runtime_error("no daemon at " + daemonPath + ": " + strerror(errno));
  }
  mDaemon = mDevice.spawn({absolute});
  free(absolute);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int r;
  // Each attempt waits 100 ms. Only a timeout is retried, and only while the daemon runs and less
  // than 30 s have passed, so an early daemon exit or any other error leaves the loop with r
  // nonzero.
  do {
    r = mManager.connect(MANAGER_ENDPOINT, 100ms, mDevice.linkDir());
  } while (r == -ETIMEDOUT && mDaemon->running() && std::chrono::steady_clock::now() < deadline);
  if (r != 0) fail(std::string("cannot connect to the manager endpoint: ") + strerror(-r));
}

DeviceDaemon::~DeviceDaemon() {
  mManager.close();
  mDaemon->kill(SIGTERM);
  // SIGTERM first, with 10 s to exit; after that, SIGKILL goes to the whole process group.
  if (!mDaemon->wait(10s)) mDaemon->killGroup(SIGKILL);
  mDaemon.reset();
}

int DeviceDaemon::send(uint32_t channel, const google::protobuf::MessageLite& message, int dmaFd,
                       uint64_t dmaSize) {
  const std::string bytes = message.SerializeAsString();
  return mManager.send(channel, bytes.data(), bytes.size(), dmaFd, dmaSize);
}

bool DeviceDaemon::receive(uint32_t channel, google::protobuf::MessageLite* message,
                           std::chrono::milliseconds timeout) {
  const auto deadline = peer::LinkPeer::Clock::now() + timeout;
  peer::LinkRecord record;
  // All records share one deadline, so records skipped for other channels use up the timeout
  // rather than restarting it. A nonzero result (timeout or broken link) returns false.
  while (mManager.receive(&record, deadline) == 0) {
    if (record.channel != channel) continue;
    return message->ParseFromArray(record.payload.data(), static_cast<int>(record.payload.size()));
  }
  return false;
}

void DeviceDaemon::fail(const std::string& what) {
  // The log part stays empty when there is no daemon process object.
  throw std::runtime_error(what + "\ndaemon log:\n" + (mDaemon ? log() : std::string()));
}

int runBenchmarkMain(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const std::exception& failure) {
    fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}

}  // namespace morvik::bench
