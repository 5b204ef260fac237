// Programs of the test's own architecture start from an emulated test by
// every exec and spawn call, and programs of the build machine still start
// as they are, without the preloaded library in their environment.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

// EMULATED_EXEC_CHILD is split at its last slash: "/a/b/child" gives directory "/a/b" and name
// "child".
const std::string kChild = EMULATED_EXEC_CHILD;
const std::string kChildDir = kChild.substr(0, kChild.rfind('/'));
const std::string kChildName = kChild.substr(kChild.rfind('/') + 1);

// Exit status of a forked child that runs start(), or -1.
int statusOfForked(void (*start)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    start();
    // Reached only if start() returned, so 99 stands apart from the child's 7 and 1.
    _exit(99);  // the exec failed
  }
  int status = 0;
  // A failed fork, a failed wait and death by a signal all give -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int statusOfSpawned(bool searchPath, const char* program, char* const argv[]) {
  pid_t pid = 0;
  const int rc = searchPath ? posix_spawnp(&pid, program, nullptr, nullptr, argv, environ)
                            : posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
  int status = 0;
  // posix_spawn returns an error number, not -1; a nonzero rc means no child to wait for.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class EmulatedExecTest : public testing::Test {
 protected:
  // The child's directory comes first so the search forms find kChildName, while /usr/bin and /bin
  // supply the build machine's sh.
  void SetUp() override { setenv("PATH", (kChildDir + ":/usr/bin:/bin").c_str(), 1); }
};

TEST_F(EmulatedExecTest, ChildOfTheSameArchitectureRunsByEveryStartCall) {
  // Both argument slots hold the same name, and the child exits 7 only when its argv[0] equals
  // argv[1], so 7 shows that the name reached the program rather than being replaced by the path.
  // The arrays are static so the captureless lambdas below can use them.
  static char name[] = "named-child";
  static char* const argv[] = {name, name, nullptr};
  const struct {
    const char* call;
    int status;
  } cases[] = {
      {"execv", statusOfForked([] { execv(kChild.c_str(), argv); })},
      {"execve", statusOfForked([] { execve(kChild.c_str(), argv, environ); })},
      {"execvp", statusOfForked([] { execvp(kChildName.c_str(), argv); })},
      {"execl", statusOfForked([] { execl(kChild.c_str(), name, name, nullptr); })},
      {"execlp", statusOfForked([] { execlp(kChildName.c_str(), name, name, nullptr); })},
      {"execle", statusOfForked([] { execle(kChild.c_str(), name, name, nullptr, environ); })},
      {"posix_spawn", statusOfSpawned(false, kChild.c_str(), argv)},
      {"posix_spawnp", statusOfSpawned(true, kChildName.c_str(), argv)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, 7) << c.call;
}

TEST_F(EmulatedExecTest, BuildMachineProgramsRunWithoutThePreloadedLibrary) {
  static char sh[] = "sh";
  static char dashC[] = "-c";
  // test -z succeeds only when LD_PRELOAD is unset or empty in the started shell.
  static char check[] = "test -z \"$LD_PRELOAD\"";
  static char* const argv[] = {sh, dashC, check, nullptr};
  EXPECT_EQ(statusOfSpawned(true, "sh", argv), 0);
  EXPECT_EQ(system("test -z \"$LD_PRELOAD\""), 0);
}

TEST_F(EmulatedExecTest, ThreadsafeDeathTestsReRunTheTest) {
  // This death-test style starts the test program anew, so exit code 3 arrives only if that start
  // works from inside the emulated process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(3), testing::ExitedWithCode(3), "");
}

}  // namespace
