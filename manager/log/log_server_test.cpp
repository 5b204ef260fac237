#include "log/log_server.h"

#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>

#include <cstdlib>
#include <string>

namespace nimbari::MorvikLog {
namespace {

TEST(LogServerTest, RunReturnsWhenTheListenerCannotStart) {
  nimbari::testing::ScopedTempDir dir;
  setenv("MORVIK_LINK_DIR", dir.path().c_str(), 1);
  setenv("NIMBARI_SOCKET_DIR", (dir.path() + "/missing").c_str(), 1);
  unsetenv("NIMBARI_SOCKET_logdw");
  LogServer server;
  server.run();  // would wait for ever if the listener had started
  unsetenv("MORVIK_LINK_DIR");
  unsetenv("NIMBARI_SOCKET_DIR");
}

}  // namespace
}  // namespace nimbari::MorvikLog
