// Runs morvikctl on the host as a user would: its own process, a chosen link
// directory in MORVIK_LINK_DIR, standard output and error captured.
//
// Ownership: the object owns a temporary directory for the captured
// streams; processes it starts belong to the caller (destroy them before
// this object). One thread at a time.
#ifndef MORVIK_TESTS_MORVIKCTL_CTL_PROCESS_H
#define MORVIK_TESTS_MORVIKCTL_CTL_PROCESS_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nimbari-testing/scoped_temp_dir.h>

#include "sim/sim_process.h"

namespace morvik::ctltest {

struct CtlResult {
  int status = -1;  // exit status; -1 when it did not end in time (then killed)
  std::string out;
  std::string err;
};

class CtlProcess {
 public:
  explicit CtlProcess(std::string linkDir);

  // Runs morvikctl with args to its end (at most timeout). `prefix` goes in
  // front of the program, e.g. a command that drops privileges.
  CtlResult run(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                const std::vector<std::string>& prefix = {});

  // Starts morvikctl with args and returns at once. Signal it with
  // killGroup(): its process id is not reported through the info file.
  std::unique_ptr<sim::SimProcess> start(const std::vector<std::string>& args,
                                         const std::vector<std::string>& prefix = {});

  static std::string program();

 private:
  std::string mLinkDir;
  nimbari::testing::ScopedTempDir mTemp;
  int mRuns = 0;
};

}  // namespace morvik::ctltest

#endif  // MORVIK_TESTS_MORVIKCTL_CTL_PROCESS_H
