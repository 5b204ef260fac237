// A message on the wrong channel cannot arrive through the link (it routes
// by channel), so the handlers are called directly here. The check fires
// before any file is touched, so this runs outside the simulated device.
#include "modules/power/power_server.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbari::MorvikPowerSorn {
namespace {

using ::testing::HasSubstr;

struct WrongChannelCase {
  const char* name;
  std::function<void(MorvikPowerServerSorn&, const morvik::Message&)> handler;
  int channel;
  const char* line;
};

TEST(PowerServerDeathTest, HandlerGivenAnotherChannelsMessageAbortsWithTheCheckLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WrongChannelCase cases[] = {
      {"suspend", &MorvikPowerServerSorn::suspendHandler, 3,
       "F MorvikPowerServerSorn: Check failed: SUSPEND_CHANNEL == message.GetChannelId() "
       "(SUSPEND_CHANNEL=2, message.GetChannelId()=3) invalid channel id\n"},
      {"clock", &MorvikPowerServerSorn::clockHandler, 2,
       "F MorvikPowerServerSorn: Check failed: CLOCK_CHANNEL == message.GetChannelId() "
       "(CLOCK_CHANNEL=3, message.GetChannelId()=2) invalid channel id\n"},
  };
  for (const WrongChannelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          MorvikPowerServerSorn server;
          morvik::Message message(c.channel, {});
          c.handler(server, message);
        },
        HasSubstr(c.line));
  }
}

}  // namespace
}  // namespace nimbari::MorvikPowerSorn
