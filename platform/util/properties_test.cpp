/*
 * Checks property_get's choice between the stored value, the fallback and an empty string, and its
 * cut at PROPERTY_VALUE_MAX - 1. Each test runs with NIMBARI_PROPERTY_DIR set to a fresh temporary
 * directory.
 */
#include <nimbari-util/properties.h>

#include <gtest/gtest.h>
#include <nimbari-testing/scoped_temp_dir.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class PropertyGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDir.empty());
    setenv("NIMBARI_PROPERTY_DIR", mDir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NIMBARI_PROPERTY_DIR");
  }
  nimbari::testing::ScopedTempDir mTemp;
  // Members initialise in declaration order, so mDir must stay after mTemp or it would read a
  // directory not yet constructed.
  const std::string mDir = mTemp.path();
};

TEST_F(PropertyGetTest, CopiesValueOrDefaultAndCutsAtTheLimit) {
  const std::string longValue(200, 'v');
  ASSERT_EQ(property_set("set.key", "7"), 0);
  ASSERT_EQ(property_set("long.key", longValue.c_str()), 0);
  struct {
    const char* key;
    const char* fallback;
    std::string expected;
  } cases[] = {
      {"set.key", "d", "7"},
      {"unset.key", "d", "d"},
      {"unset.key", nullptr, ""},
      {"long.key", "", longValue.substr(0, PROPERTY_VALUE_MAX - 1)},
      {"unset.key", longValue.c_str(), longValue.substr(0, PROPERTY_VALUE_MAX - 1)},
      {"../escape", "d", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    char value[PROPERTY_VALUE_MAX];
    // Filling with 'x' makes a missing NUL show, because std::string(value) would then not stop at
    // the copied text.
    memset(value, 'x', sizeof(value));
    EXPECT_EQ(property_get(c.key, value, c.fallback), static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(value), c.expected);
  }
  // A key that tries to leave the store is refused when set, and reads back as the fallback in the
  // last case above.
  EXPECT_EQ(property_set("../escape", "v"), -1);
}

}  // namespace
