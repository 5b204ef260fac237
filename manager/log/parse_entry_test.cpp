/*
 * Checks that parseEntry splits the priority byte, tag and message out of payloads followed by a
 * listener's NUL, including a cut-off tag or message, a high priority byte and an empty payload,
 * and that no returned pointer passes that NUL.
 */
#include "log/parse_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseEntryTest, SplitsPriorityTagAndMessageWithinThePayload) {
  // Each payload is followed by the NUL terminator a listener writes.
  const struct {
    const char* name;
    std::string payload;
    int priority;
    const char* tag;
    const char* message;
  } cases[] = {
      {"tag and message", std::string("\x06T\0m\0", 5), 6, "T", "m"},
      {"empty tag", std::string("\x05\0text\0", 7), 5, "", "text"},
      {"priority byte is unsigned", std::string("\xffT\0m\0", 5), 255, "T", "m"},
      {"message without its NUL", std::string("\x04tag\0cut", 8), 4, "tag", "cut"},
      {"tag without a NUL", std::string("\x04tagonly", 8), 4, "tagonly", ""},
      {"tag NUL is the last byte", std::string("\x04tag\0", 5), 4, "tag", ""},
      {"priority only", std::string("\x07", 1), 7, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy puts the terminator just past `length`, so a field cut off by the payload's end
    // still reads as a string; e.g. "\x04tagonly" has length 8 and its NUL at index 8.
    const std::string terminated = c.payload + '\0';
    const auto length = static_cast<unsigned short>(c.payload.size());
    const ParsedEntry entry = parseEntry(terminated.data(), length);
    EXPECT_EQ(entry.priority, c.priority);
    EXPECT_STREQ(entry.tag, c.tag);
    EXPECT_STREQ(entry.message, c.message);
    // Nothing beyond the terminator is ever pointed at.
    EXPECT_LE(entry.message, terminated.data() + length);
  }
}

TEST(ParseEntryTest, EmptyPayloadGivesEmptyFields) {
  // The literal's own NUL serves as the terminator at payload[0].
  const ParsedEntry entry = parseEntry("", 0);
  EXPECT_EQ(entry.priority, 0);
  EXPECT_STREQ(entry.tag, "");
  EXPECT_STREQ(entry.message, "");
}

}  // namespace
