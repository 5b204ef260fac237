/*
 * Shares the simulated device among the driver threads. spawn() and writeFile() take mMutex, while
 * run() holds it only for the spawn and waits outside it. fail() adds a non-fatal gtest failure
 * and sets the atomic flag that the drivers poll.
 */
#include "soak_context.h"

#include <gtest/gtest.h>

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
    // The whole group is killed so that children of the process end too; result.finished stays
    // false.
    process->killGroup(SIGKILL);
    // If no status arrives even within 30 s, the status is reported as -1.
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

void SoakContext::fail(const std::string& why) {
  ADD_FAILURE() << why;
  mFailed = true;
}

}  // namespace morvik::soak
