/*
 * Runs morvikctl through SimProcess: start() builds the argument vector as prefix, then program,
 * then arguments, and gives each run its own capture files; run() waits, kills the process group
 * on timeout and gathers both streams.
 */
#include "ctl_process.h"

namespace morvik::ctltest {

CtlProcess::CtlProcess(std::string linkDir) : mLinkDir(std::move(linkDir)) {}

std::string CtlProcess::program() { return MORVIKCTL; }

std::unique_ptr<sim::SimProcess> CtlProcess::start(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(program());
  argv.insert(argv.end(), args.begin(), args.end());
  // Pre-incrementing gives run1, run2 and so on, so no run overwrites the captures of an earlier
  // one.
  const std::string base = mTemp.path() + "/run" + std::to_string(++mRuns);
  // No inherited environment: only what morvikctl is meant to read.
  return sim::SimProcess::start(argv, {"MORVIK_LINK_DIR=" + mLinkDir}, base + ".out",
                                base + ".err", base + ".info");
}

CtlResult CtlProcess::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                          const std::vector<std::string>& prefix) {
  auto process = start(args, prefix);
  CtlResult result;
  if (auto status = process->wait(timeout)) {
    result.status = *status;
  } else {
    // On timeout the status stays -1, and the second wait reaps the killed group before its output
    // is read.
    process->killGroup(SIGKILL);
    process->wait(timeout);
  }
  result.out = process->out();
  result.err = process->err();
  return result;
}

}  // namespace morvik::ctltest
