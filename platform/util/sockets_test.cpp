/*
 * Tests the control-socket lookup and socket_local_server against real sockets. Reserved names
 * resolve into a temporary directory through NIMBARI_SOCKET_DIR. The control socket is tested
 * through NIMBARI_SOCKET_logdw, and TearDown clears both variables so no test sees another's
 * environment. Each server is checked by connecting or sending to it from an independently built
 * client address.
 */
#include <nimbari-util/sockets.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// snprintf truncates and NUL-terminates. Callers pass sizeof(address) as the length, which suits
// filesystem paths.
sockaddr_un PathAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  return address;
}

class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDir.empty());
    setenv("NIMBARI_SOCKET_DIR", mDir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NIMBARI_SOCKET_DIR");
    unsetenv("NIMBARI_SOCKET_logdw");
  }
  nimbari::testing::ScopedTempDir mTemp;
  const std::string mDir = mTemp.path();
};

TEST_F(SocketsTest, ControlSocketIsTheInheritedDescriptorOnlyIfItIsASocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // A dup that is closed at once gives a number that is known to be free while the cases run.
  int closed = dup(file);
  close(closed);
  struct {
    std::string value;  // empty: unset
    // In the cases below, "-1" and a leading space fail the first-digit check, a trailing "x"
    // fails the end check, and twenty digits overflow a long.
    int expected;
  } cases[] = {
      {"", -1},
      {std::to_string(pair[0]), pair[0]},
      {std::to_string(file), -1},
      {std::to_string(closed), -1},
      {std::to_string(pair[0]) + "x", -1},
      {"-1", -1},
      {" " + std::to_string(pair[0]), -1},
      {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // An empty value stands for "unset", so the variable is removed instead of being set to "".
    if (c.value.empty()) unsetenv("NIMBARI_SOCKET_logdw");
    else setenv("NIMBARI_SOCKET_logdw", c.value.c_str(), 1);
    EXPECT_EQ(nimbari_get_control_socket("logdw"), c.expected);
  }
  close(pair[0]);
  close(pair[1]);
  close(file);
}

TEST_F(SocketsTest, ReservedDatagramServerReplacesAStaleSocketAndReceives) {
  const std::string path = mDir + "/logdw";
  const int stale = socket_local_server("logdw", NIMBARI_SOCKET_NAMESPACE_RESERVED, SOCK_DGRAM);
  ASSERT_GE(stale, 0);
  close(stale);  // the file stays behind
  const int server = socket_local_server("logdw", NIMBARI_SOCKET_NAMESPACE_RESERVED, SOCK_DGRAM);
  ASSERT_GE(server, 0);
  // The server must be close-on-exec even though only SOCK_DGRAM was asked for.
  EXPECT_NE(fcntl(server, F_GETFD) & FD_CLOEXEC, 0);

  const int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = PathAddress(path);
  // Delivery to the path proves the second server bound over the stale file rather than failing
  // with the address in use.
  ASSERT_EQ(sendto(client, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&address),
                   sizeof(address)),
            2);
  char buffer[8];
  EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), 2);
  close(client);
  close(server);
}

TEST_F(SocketsTest, StreamAndSeqpacketServersListenInEveryNamespace) {
  // The pid keeps abstract names apart between concurrent runs, since abstract names leave no file
  // to clean up.
  const std::string abstractName = "nimbari-util-test-" + std::to_string(getpid());
  const std::string fsPath = mDir + "/fs.sock";
  struct {
    const char* name;
    int ns;
    int type;
  } cases[] = {
      {"stream", NIMBARI_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM},
      {"seq", NIMBARI_SOCKET_NAMESPACE_RESERVED, SOCK_SEQPACKET},
      {fsPath.c_str(), NIMBARI_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM},
      {abstractName.c_str(), NIMBARI_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int server = socket_local_server(c.name, c.ns, c.type);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(address);
    if (c.ns == NIMBARI_SOCKET_NAMESPACE_ABSTRACT) {
      memcpy(address.sun_path + 1, c.name, strlen(c.name));
      // The client's length must count exactly the name, as the server's does, or the two abstract
      // addresses differ.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(c.name));
    } else {
      address = PathAddress(c.ns == NIMBARI_SOCKET_NAMESPACE_RESERVED ? mDir + "/" + c.name
                                                                        : std::string(c.name));
    }
    const int client = socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << strerror(errno);
    // A connection is only queued for accept4 when the server is listening, which is what each
    // case checks.
    const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
    close(server);
  }
}

TEST_F(SocketsTest, BadNamesAndForeignFilesAreRefused) {
  const std::string regular = mDir + "/regular";
  ASSERT_EQ(close(open(regular.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  // Binding fails because the regular file occupies the path and is not removed.
  EXPECT_EQ(socket_local_server("regular", NIMBARI_SOCKET_NAMESPACE_RESERVED, SOCK_DGRAM), -1);
  struct stat st {};
  EXPECT_EQ(stat(regular.c_str(), &st), 0) << "a regular file must not be removed";
  // 200 bytes plus the directory exceed sun_path, so MakeAddress fails with ENAMETOOLONG before
  // any socket is made.
  EXPECT_EQ(socket_local_server(std::string(200, 'n').c_str(), NIMBARI_SOCKET_NAMESPACE_RESERVED,
                                SOCK_DGRAM),
            -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // Namespace 7 is unknown, so the call is rejected with EINVAL.
  EXPECT_EQ(socket_local_server("x", 7, SOCK_DGRAM), -1);
  EXPECT_EQ(socket_local_server(nullptr, NIMBARI_SOCKET_NAMESPACE_RESERVED, SOCK_DGRAM), -1);
}

}  // namespace
