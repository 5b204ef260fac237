// morvikctl's answers to bad input and to a link that fails, without a
// daemon: each case gives one line that names the problem, and its exit
// status (2 bad usage, 3 the link failed).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nimbari-testing/scoped_temp_dir.h>
#include <peer/unique_fd.h>

#include "ctl_process.h"

namespace morvik::ctltest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using peer::UniqueFd;

// Bounds each morvikctl run so that a hang ends with status -1 instead of a stuck test.
constexpr auto kTimeout = 30s;

// A seqpacket socket bound at path; listening when asked.
UniqueFd bindSocket(const std::string& path, bool listening) {
  // Seqpacket on AF_UNIX lets the tests stand in for a daemon endpoint: a listening socket that
  // never accepts, or a bound file with no listener.
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes into the zeroed address keeps the path NUL-terminated even when
  // it is too long.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket file itself; EXPECT is used because ASSERT cannot return from a
  // function that returns a value.
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  if (listening) {
    // With a backlog of 4, connections succeed and requests wait in the queue even though nothing
    // ever accepts them.
    EXPECT_EQ(listen(fd.get(), 4), 0);
  }
  return fd;
}

class MorvikctlInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link directory starts empty in every test, so each endpoint exists only once a test
    // binds it.
    ASSERT_FALSE(mDir.path().empty());
    // Reachable for an unprivileged user too (the unreadable-file case).
    chmod(mDir.path().c_str(), 0755);
    mLinkDir = mDir.path() + "/link";
    ASSERT_EQ(mkdir(mLinkDir.c_str(), 0755), 0);
  }

  // The cases below show ping and start using endpoint-6, clock and suspend endpoint-0, and logs
  // endpoint-8.
  std::string endpoint(int n) const { return mLinkDir + "/endpoint-" + std::to_string(n); }
  // chmod runs after the write so the exact mode is set, including 0000, whatever the umask.
  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = mDir.path() + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  nimbari::testing::ScopedTempDir mDir;
  std::string mLinkDir;
};

// No daemon runs here, so any attempt to use the link would end with status 3; status 2 in every
// case shows that the input checks, the file reads included, come first.
TEST_F(MorvikctlInputTest, BadUsageGivesOneLineAndStatusTwo) {
  const std::string notes = file("notes.txt", "x", 0644);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "morvikctl: missing command (see 'morvikctl --help')\n"},
      {{"reboot"}, "morvikctl: unknown command 'reboot' (see 'morvikctl --help')\n"},
      {{"start"}, "morvikctl: missing SERVICE (see 'morvikctl start --help')\n"},
      {{"start", "robin"}, "morvikctl: unknown service 'robin' (see 'morvikctl start --help')\n"},
      {{"stop", "110"}, "morvikctl: unknown service '110' (see 'morvikctl stop --help')\n"},
      {{"clock", "turbo"},
       "morvikctl: unknown clock mode 'turbo' (see 'morvikctl clock --help')\n"},
      {{"clock", "functional", "--dynamic"},
       "morvikctl: option '--dynamic' does not apply to clock (see 'morvikctl clock --help')\n"},
      {{"push", "merlin", notes, "p", "--mode", "rwx"},
       "morvikctl: invalid file mode 'rwx' (octal, at most 7777) "
       "(see 'morvikctl push --help')\n"},
      {{"push", "merlin", mDir.path() + "/missing.txt", "p"},
       "morvikctl: cannot read '" + mDir.path() + "/missing.txt': No such file or directory\n"},
      {{"push", "merlin", mDir.path(), "p"},
       "morvikctl: '" + mDir.path() + "' is not a regular file\n"},
      {{"delete", "merlin"}, "morvikctl: missing PATH (see 'morvikctl delete --help')\n"},
      {{"ping", "--timeout", "soon"},
       "morvikctl: invalid --timeout 'soon' (seconds, more than 0, at most 86400) "
       "(see 'morvikctl ping --help')\n"},
      {{"logs", "--min", "loud"},
       "morvikctl: unknown priority 'loud' (verbose, debug, info, warn, error, fatal, silent "
       "or 0-8) (see 'morvikctl logs --help')\n"},
      {{"logs", "--output", "printer"},
       "morvikctl: unknown output 'printer' (forward, file or console) "
       "(see 'morvikctl logs --help')\n"},
  };
  for (const auto& c : cases) {
    // A fresh CtlProcess per case gives each case its own capture directory.
    CtlProcess ctl(mLinkDir);
    const CtlResult result = ctl.run(c.args, kTimeout);
    // The joined arguments identify the failing case; the empty case joins to an empty string.
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    EXPECT_EQ(result.status, 2) << joined;
    EXPECT_EQ(result.err, c.err) << joined;
    EXPECT_EQ(result.out, "") << joined;
  }
}

TEST_F(MorvikctlInputTest, AnUnreadableFileIsRefusedBeforeTheLinkIsTouched) {
  // Mode 0000 makes the read fail with EACCES for any user except root.
  const std::string secret = file("secret.bin", "x", 0000);
  // root reads any file: run as an unprivileged user then.
  std::vector<std::string> prefix;
  // Running as root, morvikctl would read the file anyway, so it is run as uid and gid 65534 with
  // no extra groups, or the test is skipped when setpriv is missing.
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv when run as root";
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  CtlProcess ctl(mLinkDir);
  const CtlResult result = ctl.run({"push", "merlin", secret, "p"}, kTimeout, prefix);
  // Status 2, not 3, shows that the file was refused before any connection was tried.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "morvikctl: cannot read '" + secret + "': Permission denied\n");
}

TEST_F(MorvikctlInputTest, AFileTooLargeForTheDeviceIsRefusedBeforeAnythingIsCopied) {
  // Sparse: 2 GiB that take no room and no time unless they are copied.
  const std::string big = file("big.bin", "", 0644);
  // 1 << 31 is 2,147,483,648 bytes, one more than the 2,147,483,647 limit, and extending with
  // truncate allocates no blocks.
  ASSERT_EQ(truncate(big.c_str(), off_t{1} << 31), 0);
  CtlProcess ctl(mLinkDir);
  const auto began = std::chrono::steady_clock::now();
  const CtlResult result = ctl.run({"push", "merlin", big, "big.bin"}, kTimeout);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "morvikctl: '" + big +
                            "' is too large: the device takes files of at most 2,147,483,647 "
                            "bytes\n");
  // Finishing within 5 s shows the size was checked without reading the 2 GiB.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(MorvikctlInputTest, AnAgentThatCannotBeStartedIsNamedAsTheReason) {
  // morvikctl alone, with no morvik-agent beside it and none on PATH.
  const std::string lonely = mDir.path() + "/bin";
  ASSERT_EQ(mkdir(lonely.c_str(), 0755), 0);
  // morvikctl is copied alone into a directory of its own, so no morvik-agent sits beside it.
  std::filesystem::copy_file(CtlProcess::program(), lonely + "/morvikctl");
  chmod((lonely + "/morvikctl").c_str(), 0755);
  const std::string base = mDir.path() + "/lonely";
  // SimProcess is called directly because the path of the program and PATH both have to differ
  // from what CtlProcess sets.
  auto process = sim::SimProcess::start({lonely + "/morvikctl", "ping"},
                                        {"MORVIK_LINK_DIR=" + mLinkDir, "PATH=" + lonely},
                                        base + ".out", base + ".err", base + ".info");
  // Failing to start the agent counts as a link failure, status 3.
  EXPECT_EQ(process->wait(kTimeout), 3);
  EXPECT_EQ(process->err(),
            "morvikctl: cannot start morvik-agent: not found beside morvikctl or on PATH\n");
}

TEST_F(MorvikctlInputTest, HelpIsPrintedForTheCommandAndEachSubcommand) {
  CtlProcess ctl(mLinkDir);
  const CtlResult whole = ctl.run({"--help"}, kTimeout);
  EXPECT_EQ(whole.status, 0);
  EXPECT_THAT(whole.out, StartsWith("Usage: morvikctl [OPTIONS] COMMAND [ARGS]\n"));
  // Each subcommand has to print its own usage to stdout, leave stderr empty and exit 0.
  for (const char* verb :
       {"start", "stop", "push", "delete", "ping", "clock", "suspend", "status", "watch", "logs",
        "agent"}) {
    const CtlResult result = ctl.run({verb, "--help"}, kTimeout);
    EXPECT_EQ(result.status, 0) << verb;
    EXPECT_THAT(result.out, StartsWith(std::string("Usage: morvikctl ") + verb)) << verb;
    EXPECT_EQ(result.err, "") << verb;
  }
}

TEST_F(MorvikctlInputTest, ALinkWithoutADaemonFailsWithStatusThree) {
  CtlProcess ctl(mLinkDir);
  {
    // With no socket file, ping names the exact path it expected, endpoint-6.
    const CtlResult result = ctl.run({"ping"}, kTimeout);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "morvikctl: no daemon listening: " + endpoint(6) + " does not exist\n");
  }
  {
    // A socket file that nobody listens on, as a daemon that died leaves it.
    bindSocket(endpoint(0), false);
    // The UniqueFd returned above is discarded at once, which closes the socket and leaves only
    // its file, so connecting to it fails.
    const CtlResult result = ctl.run({"clock", "lower"}, kTimeout);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "morvikctl: no daemon listening at " + endpoint(0) + "\n");
  }
  {
    // --link-dir wins over the environment.
    CtlProcess elsewhere("/nonexistent");
    const CtlResult result = elsewhere.run({"--link-dir", mLinkDir, "logs"}, kTimeout);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err, "morvikctl: no daemon listening: " + endpoint(8) + " does not exist\n");
  }
}

TEST_F(MorvikctlInputTest, AReplyThatDoesNotComeInTimeFailsWithStatusThree) {
  // Listening, never accepting: the request waits in the socket unanswered.
  UniqueFd listener = bindSocket(endpoint(6), true);
  CtlProcess ctl(mLinkDir);
  const auto began = std::chrono::steady_clock::now();
  // The connection succeeds but nothing is ever read, so only the 0.3 s reply timeout ends the
  // wait.
  const CtlResult result = ctl.run({"ping", "--timeout", "0.3"}, kTimeout);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "morvikctl: no reply from the daemon within 0.3 s while waiting for the "
                        "watchdog answer (another peer may hold " + endpoint(6) + ")\n");
  // At least 300 ms must have passed, which shows morvikctl really waited for the full timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
}

TEST_F(MorvikctlInputTest, ARequestWithoutAnswerThatIsNotTakenInTimeFailsWithStatusThree) {
  // The link drops what a peer left queued when it hung up before being
  // served, so a request that gets no answer is only done once it is taken.
  const struct {
    std::vector<std::string> args;
    int endpoint;
    std::string what;
  } cases[] = {
      {{"suspend", "--timeout", "0.3"}, 0, "the suspend request"},
      {{"clock", "lower", "--timeout", "0.3"}, 0, "the clock request"},
      {{"logs", "--output", "console", "--timeout", "0.3"}, 8, "the log settings"},
  };
  // SCOPED_TRACE adds the command name to every failure in the iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Listening, never accepting: the request stays queued in the socket.
    UniqueFd listener = bindSocket(endpoint(c.endpoint), true);
    CtlProcess ctl(mLinkDir);
    const CtlResult result = ctl.run(c.args, kTimeout);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "morvikctl: the daemon did not take " + c.what + " within 0.3 s " +
                              "(another peer may hold " + endpoint(c.endpoint) + ")\n");
    // bind fails on a path that already exists, and endpoint-0 is bound again by the next case, so
    // its file is removed here.
    unlink(endpoint(c.endpoint).c_str());
  }
}

TEST_F(MorvikctlInputTest, ADaemonThatHangsUpFailsWithStatusThree) {
  UniqueFd listener = bindSocket(endpoint(6), true);
  CtlProcess ctl(mLinkDir);
  // Started without waiting, so the test can act as the daemon while morvikctl is connected.
  auto process = ctl.start({"start", "merlin"});
  pollfd p = {listener.get(), POLLIN, 0};
  // Waits up to 30 s for morvikctl's connection to arrive at the listener.
  ASSERT_EQ(poll(&p, 1, 30'000), 1);
  UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.valid());
  // Take the request, then hang up instead of answering.
  p = {peer.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30'000), 1);
  char request[256];
  // The request is received, so from morvikctl's side it may have been acted on.
  EXPECT_GT(recv(peer.get(), request, sizeof(request), 0), 0);
  // Closing the accepted socket without answering is the hang-up that morvikctl reports as a
  // restart.
  peer.reset();
  // The hang-up counts as a link failure, status 3, and the message says the outcome is unknown.
  EXPECT_EQ(process->wait(kTimeout), 3);
  EXPECT_EQ(process->err(),
            "morvikctl: the daemon restarted; the request may or may not have been carried out\n");
}

}  // namespace
}  // namespace morvik::ctltest
