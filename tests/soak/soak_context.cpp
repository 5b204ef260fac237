#include "soak_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include <peer/link_peer.h>

namespace morvik::soak {

using namespace std::chrono_literals;

SoakContext::SoakContext(sim::SimDevice* device, pid_t daemon)
    : mDevice(device), mDaemon(daemon), mLinkDir(device->linkDir()) {}

std::unique_ptr<sim::SimProcess> SoakContext::spawn(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDevice->spawn(argv);
}

sim::RunResult SoakContext::run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout) {
  // Only the start needs the device; the wait does not hold up the others.
  auto process = spawn(argv);
  sim::RunResult result;
  if (auto status = process->wait(timeout)) {
    result.finished = true;
    result.status = *status;
  } else {
    process->killGroup(SIGKILL);
    result.status = process->wait(30s).value_or(-1);
  }
  result.out = process->out();
  result.err = process->err();
  return result;
}

void SoakContext::writeFile(const std::string& devicePath, const std::string& content) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDevice->writeFile(devicePath, content);
}

std::string SoakContext::hostPath(const std::string& devicePath) const {
  return mDevice->hostPath(devicePath);
}

void SoakContext::giveUpOnRequest(int endpoint, uint32_t channel, const std::string& payload) {
  peer::LinkPeer peer;
  if (int r = peer.connect(endpoint, 30s, mLinkDir); r != 0) {
    fail("a peer that gives up cannot connect to endpoint " + std::to_string(endpoint) + ": " +
         strerror(-r));
    return;
  }
  if (int r = peer.send(channel, payload.data(), payload.size()); r != 0) {
    fail("a peer that gives up cannot send: " + std::string(strerror(-r)));
  }
}

void SoakContext::fail(const std::string& why) {
  ADD_FAILURE() << why;
  mFailed = true;
}

}  // namespace morvik::soak
