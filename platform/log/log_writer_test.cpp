/*
 * Tests the log library end to end over a real datagram socket. Each fixture makes a temporary
 * directory, points NIMBARI_SOCKET_DIR at it and binds a reader at logdw there. Receive decodes
 * the next datagram's header and payload, which tests compare with Payload. Further tests fork a
 * child, write property files, and run the nimbari-log command with captured output to check its
 * parsing, exit status and silence.
 */
#include <nimbari/log.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Entry {
  int logId = -1;
  unsigned tid = 0;
  uint32_t sec = 0;
  uint32_t nsec = 0;
  std::string payload;  // priority byte, tag, NUL, message, NUL
};

// Builds the expected payload; for example (4, "t", "x") gives 5 bytes: 4, 't', NUL, 'x', NUL.
std::string Payload(int priority, const std::string& tag, const std::string& message) {
  std::string payload(1, static_cast<char>(priority));
  payload += tag;
  payload += '\0';
  payload += message;
  payload += '\0';
  return payload;
}

// Reverses PutLe by starting from the highest byte: {0x34, 0x12} gives 0x1234.
uint32_t Le(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

struct CommandResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reads to end of file and retries interrupted reads; any other read error ends the text early.
  while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Runs the real command with the test's environment.
CommandResult RunCommand(std::vector<std::string> args) {
  // The command path becomes argv[0], which execv also uses as the file to run.
  args.insert(args.begin(), NIMBARI_LOG_COMMAND);
  int out[2], err[2];
  // O_CLOEXEC closes the original pipe ends in the child at exec, while the dup2 copies on
  // descriptors 1 and 2 stay open.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // 127 reports a failed exec to the parent as the exit status.
    _exit(127);
  }
  // The parent must close its write ends, or ReadAll would never see end of file.
  close(out[1]);
  close(err[1]);
  CommandResult result;
  result.out = ReadAll(out[0]);
  result.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  // exitStatus stays -1 when the child did not exit normally, for example when a signal killed it.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDir.empty());
    setenv("NIMBARI_SOCKET_DIR", mDir.c_str(), 1);
    mReader = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(mReader, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s/logdw", mDir.c_str());
    // The reader is unconnected, so it takes datagrams from any sender.
    ASSERT_EQ(bind(mReader, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  void TearDown() override {
    if (mReader >= 0) close(mReader);
    unsetenv("NIMBARI_SOCKET_DIR");
    // Only the security test sets this variable; unsetting it here keeps it from reaching other
    // tests.
    unsetenv("NIMBARI_PROPERTY_DIR");
  }

  // The next datagram within a deadline, or false if none arrives.
  bool Receive(Entry* entry, int timeoutMs = 5000) {
    pollfd p{mReader, POLLIN, 0};
    // A timeout gives false; a timeout of 0 only checks whether a datagram is already queued.
    if (poll(&p, 1, timeoutMs) != 1) return false;
    // 8192 bytes exceeds the largest entry, 11 + 4068 = 4079 bytes, so no datagram is cut.
    uint8_t buffer[8192];
    const ssize_t n = recv(mReader, buffer, sizeof(buffer), 0);
    // A failed recv, or a datagram shorter than a header, counts as nothing received.
    if (n < NIMBARI_LOG_HEADER_SIZE) return false;
    entry->logId = buffer[0];
    entry->tid = Le(buffer + 1, 2);
    entry->sec = Le(buffer + 3, 4);
    entry->nsec = Le(buffer + 7, 4);
    entry->payload.assign(reinterpret_cast<char*>(buffer) + NIMBARI_LOG_HEADER_SIZE,
                          static_cast<size_t>(n) - NIMBARI_LOG_HEADER_SIZE);
    return true;
  }

  void CloseReader() {
    close(mReader);
    mReader = -1;
  }

  // Declared before mDir so that it is constructed first; mDir copies its path during
  // construction.
  nimbari::testing::ScopedTempDir mTemp;
  const std::string mDir = mTemp.path();
  int mReader = -1;
};

TEST_F(LogWriterTest, EntryCarriesHeaderAndPayloadInTheWireLayout) {
  // Seconds read before and after the call bound the header's time, since both come from the
  // realtime clock.
  const time_t before = time(nullptr);
  // The return value is the payload size: 1 + 7 + 1 + 5 + 1 = 15.
  EXPECT_EQ(__nimbari_log_buf_print(NIMBARI_LOG_ID_RADIO, NIMBARI_LOG_INFO, "ROZE-LC", "x=%d %s", 5,
                                    "y"),
            static_cast<int>(Payload(4, "ROZE-LC", "x=5 y").size()));
  const time_t after = time(nullptr);
  Entry entry;
  ASSERT_TRUE(Receive(&entry));
  EXPECT_EQ(entry.logId, NIMBARI_LOG_ID_RADIO);
  EXPECT_EQ(entry.tid, static_cast<unsigned>(syscall(SYS_gettid)) & 0xffffu);
  EXPECT_GE(entry.sec, static_cast<uint32_t>(before));
  EXPECT_LE(entry.sec, static_cast<uint32_t>(after));
  EXPECT_LT(entry.nsec, 1000000000u);
  EXPECT_EQ(entry.payload, Payload(4, "ROZE-LC", "x=5 y"));
}

TEST_F(LogWriterTest, PrintGoesToTheMainBufferAndNullTagIsEmpty) {
  // The null tag travels as an empty string between the priority byte and the first NUL.
  __nimbari_log_print(NIMBARI_LOG_ERROR, nullptr, "%s", "Cannot get output dir");
  Entry entry;
  ASSERT_TRUE(Receive(&entry));
  EXPECT_EQ(entry.logId, NIMBARI_LOG_ID_MAIN);
  EXPECT_EQ(entry.payload, Payload(6, "", "Cannot get output dir"));
}

TEST_F(LogWriterTest, LongEntriesAreCutToOneDatagramAndStayTerminated) {
  const std::string longText(5000, 'm');
  struct {
    std::string tag, message, expected;
  } cases[] = {
      {"T", longText, Payload(4, "T", std::string(4068 - 4, 'm'))},
      {longText, "msg", Payload(4, std::string(4068 - 3, 'm'), "")},
  };
  for (const auto& c : cases) {
    // Each case fills the payload exactly: either the message is cut to 4064 after the tag "T", or
    // the tag is cut to 4065 and the message is dropped.
    __nimbari_log_buf_write(NIMBARI_LOG_ID_MAIN, 4, c.tag.c_str(), c.message.c_str());
    Entry entry;
    ASSERT_TRUE(Receive(&entry));
    EXPECT_EQ(entry.payload.size(), 4068u);
    EXPECT_EQ(entry.payload, c.expected);
  }
}

TEST_F(LogWriterTest, WithoutAReaderTheEntryIsDroppedAndErrnoKept) {
  CloseReader();
  // A known errno set before the call shows that the failed send leaves it in place.
  errno = EBADF;
  EXPECT_LT(__nimbari_log_print(NIMBARI_LOG_INFO, "t", "dropped"), 0);
  EXPECT_EQ(errno, EBADF);
  // 256 does not fit in the header byte and is refused with -EINVAL.
  EXPECT_EQ(__nimbari_log_buf_write(256, 4, "t", "bad buffer"), -EINVAL);
}

TEST_F(LogWriterTest, ChildAfterForkStillLogs) {
  __nimbari_log_print(NIMBARI_LOG_INFO, "t", "parent");  // makes the shared socket
  Entry entry;
  ASSERT_TRUE(Receive(&entry));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the test framework's exit handlers in the child; status 0 means a positive byte
  // count came back.
  if (child == 0) _exit(__nimbari_log_print(NIMBARI_LOG_INFO, "t", "child") > 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(Receive(&entry));
  // The child's only thread has an id equal to its pid, so the header carries the pid's low 16
  // bits.
  EXPECT_EQ(entry.tid, static_cast<unsigned>(child) & 0xffffu);
  EXPECT_EQ(entry.payload, Payload(4, "t", "child"));
}

TEST_F(LogWriterTest, SecurityFlagFollowsTheProperty) {
  // With no property file in the directory yet, the flag is 0.
  setenv("NIMBARI_PROPERTY_DIR", mDir.c_str(), 1);
  EXPECT_EQ(__nimbari_log_security(), 0);
  for (const char* value : {"1", "0", "true"}) {
    // Each value is written without a newline into a file named after the property.
    std::string command = std::string("printf '%s' ") + value + " > '" + mDir + "/persist.log.security'";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(__nimbari_log_security() != 0, std::string(value) == "1") << value;
  }
}

TEST_F(LogWriterTest, CommandWritesOneEntryPerInvocation) {
  struct {
    std::vector<std::string> args;
    int logId;
    std::string payload;
  } cases[] = {
      {{"hello", "world"}, 0, Payload(4, "nimbari-log", "hello world")},
      {{"-b", "radio", "-p", "error", "-t", "svc", "x"}, 1, Payload(6, "svc", "x")},
      {{"-b", "6", "-p", "2", "--", "-dash"}, 6, Payload(2, "nimbari-log", "-dash")},
      {{"-b", "7", "-p", "W", "msg", "-t"}, 7, Payload(5, "nimbari-log", "msg -t")},
  };
  // The cases cover the default tag and buffer, names for buffer and priority, "--" ending options
  // so that "-dash" is message text, options after the first message word being joined into the
  // message ("msg -t"), and buffer 7, which has no name, accepted as a number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const CommandResult result = RunCommand(c.args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out + result.err, "");
    Entry entry;
    ASSERT_TRUE(Receive(&entry));
    EXPECT_EQ(entry.logId, c.logId);
    EXPECT_EQ(entry.payload, c.payload);
  }
}

TEST_F(LogWriterTest, CommandRefusesBadUsageWithStatusTwo) {
  // Each case is bad usage: no message, an unknown buffer name, a buffer above 255, an unknown
  // priority, an unknown option, and -t without its argument.
  const std::vector<std::string> cases[] = {
      {}, {"-b", "nowhere", "m"}, {"-b", "256", "m"}, {"-p", "loud", "m"}, {"-x", "m"}, {"-t"},
  };
  for (const auto& args : cases) {
    const CommandResult result = RunCommand(args);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err, "");
  }
  Entry entry;
  // A zero timeout confirms that no refused invocation sent anything.
  EXPECT_FALSE(Receive(&entry, 0));
}

TEST_F(LogWriterTest, CommandWithoutASocketPrintsNothingAndSucceeds) {
  CloseReader();
  // With the socket file gone the send fails, yet the command still exits 0 and prints nothing.
  unlink((mDir + "/logdw").c_str());
  const CommandResult result = RunCommand({"-p", "fatal", "nobody listens"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out + result.err, "");
}

}  // namespace
