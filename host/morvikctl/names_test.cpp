/*
 * Table-driven tests for the parsers and printers in names.h. Each case pairs an input text with
 * its expected value, where std::nullopt means refused. The round-trip test checks that each valid
 * service number's printed name parses back to it and appears in serviceList.
 */
#include "names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvik::ctl {
namespace {

using namespace std::chrono_literals;

struct NameCase {
  const char* text;
  std::optional<int> value;
};

TEST(NamesTest, ServicesAreTakenByNameOrByValidNumber) {
  // Names are accepted in any case, with '_' or '-', and with or without the "SERVICE_" prefix.
  // Numbers outside the valid set, and any sign, space or base prefix, are refused.
  const NameCase cases[] = {
      {"kestrel", 1},          {"merlin", 2},         {"wren", 7},
      {"morvik-1", 100},       {"morvik-3", 102},     {"morvik-10", 109},
      {"heron-1", 10000},      {"heron-2", 10001},    {"finch", 10004},
      {"MERLIN", 2},           {"Heron_1", 10000},    {"SERVICE_MERLIN", 2},
      {"service-morvik-3", 102}, {"2", 2},            {"109", 109},
      {"10004", 10004},        {"0", std::nullopt},   {"8", std::nullopt},
      {"110", std::nullopt},   {"10005", std::nullopt}, {"-1", std::nullopt},
      {"+2", std::nullopt},    {" 2", std::nullopt},  {"0x2", std::nullopt},
      {"", std::nullopt},      {"morvik", std::nullopt}, {"morvik-11", std::nullopt},
      {"SERVICE_", std::nullopt}, {"heron1", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseService(c.text), c.value) << "'" << c.text << "'";
}

TEST(NamesTest, EveryServiceNameReadsBackAsItsNumber) {
  const std::string list = serviceList();
  int count = 0;
  // 10010 lies past the highest service number in these cases, 10004, so the scan covers the whole
  // enum; 22 is the count of valid numbers it finds.
  for (int value = 0; value <= 10010; ++value) {
    const auto parsed = parseService(std::to_string(value));
    if (!parsed) continue;
    ++count;
    const std::string name = serviceName(value);
    EXPECT_EQ(parseService(name), value) << name;
    EXPECT_NE(list.find(name + " (" + std::to_string(value) + ")"), std::string::npos) << name;
  }
  EXPECT_EQ(count, 22);
  EXPECT_EQ(serviceName(102), "morvik-3");
  EXPECT_EQ(serviceName(10000), "heron-1");
  // 8 is not a service, so it prints as the bare number.
  EXPECT_EQ(serviceName(8), "8");
}

TEST(NamesTest, ClockModesAreTakenByNameOrNumber) {
  const NameCase cases[] = {
      {"bypass", 0},        {"lower", 1},           {"medium-low", 2},
      {"medium-high", 3},   {"functional", 4},      {"unknown", 5},
      {"MEDIUM_HIGH", 3},   {"CLOCK_MODE_LOWER", 1}, {"0", 0},
      {"5", 5},             {"6", std::nullopt},    {"medium", std::nullopt},
      {"", std::nullopt},   {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseClockMode(c.text), c.value) << "'" << c.text << "'";
  EXPECT_EQ(clockModeName(2), "medium-low");
  EXPECT_EQ(clockModeName(9), "9");
}

TEST(NamesTest, PrioritiesAndOutputsAreTakenByNameOrNumber) {
  // "0" is accepted as a number, though priorityNames lists only verbose to silent; 9 is past the
  // table.
  const NameCase priorities[] = {
      {"verbose", 2}, {"debug", 3},  {"info", 4},           {"warn", 5},
      {"warning", 5}, {"ERROR", 6},  {"fatal", 7},          {"silent", 8},
      {"0", 0},       {"8", 8},      {"9", std::nullopt},   {"loud", std::nullopt},
  };
  for (const auto& c : priorities) EXPECT_EQ(parsePriority(c.text), c.value) << c.text;
  const NameCase outputs[] = {
      {"forward", 0}, {"file", 1}, {"console", 2}, {"Console", 2},
      {"2", 2},       {"3", std::nullopt}, {"screen", std::nullopt},
  };
  for (const auto& c : outputs) EXPECT_EQ(parseOutputMode(c.text), c.value) << c.text;
  EXPECT_EQ(priorityName(4), "INFO");
  EXPECT_EQ(priorityName(12), "12");
}

TEST(NamesTest, ErrorsAreNamedAsInTheSchema) {
  EXPECT_EQ(errorName(1), "ERROR_SERVICE_ALREADY_RUNNING");
  EXPECT_EQ(errorName(11), "ERROR_PUSH_FILE_FAILED");
  // 99 is outside the schema's Error enum, so it prints as "error 99".
  EXPECT_EQ(errorName(99), "error 99");
}

TEST(NamesTest, FileModesAreOctalUpTo7777) {
  const struct {
    const char* text;
    std::optional<uint32_t> mode;
  } cases[] = {
      {"755", 0755},          {"0644", 0644},        {"7777", 07777},
      {"0", 0},               {"17777", std::nullopt}, {"8", std::nullopt},
      {"0o755", std::nullopt}, {"", std::nullopt},   {"-755", std::nullopt},
  };
  // "17777" passes the five-digit limit but exceeds 07777; "0o755" and "-755" fail the octal-digit
  // check.
  for (const auto& c : cases) EXPECT_EQ(parseFileMode(c.text), c.mode) << c.text;
  EXPECT_EQ(fileModeText(0755), "0755");
}

TEST(NamesTest, SecondsAndCountsRejectWhatIsNotAPlainPositiveNumber) {
  EXPECT_EQ(parseSeconds("10", false), 10'000ms);
  EXPECT_EQ(parseSeconds("0.5", false), 500ms);
  EXPECT_EQ(parseSeconds("0", true), 0ms);
  // "86401" is one second over a day. "1e3", "inf" and "-1" fail the character filter, while "."
  // and "1.2.3" fail strtod's end check.
  for (const char* bad : {"0", "-1", "1e3", "inf", "nan", "", ".", "1.2.3", "86401", "ten"}) {
    EXPECT_EQ(parseSeconds(bad, false), std::nullopt) << bad;
  }
  EXPECT_EQ(parseCount("3"), 3);
  // parseCount refuses zero as well as signs, letters and empty text.
  for (const char* bad : {"0", "-3", "x", ""}) EXPECT_EQ(parseCount(bad), std::nullopt) << bad;
}

TEST(NamesTest, StatusReportsReadAsOneLine) {
  // State 1 reads as started and state 2 as exited. With an error, here 4, only the error name is
  // printed.
  EXPECT_EQ(describeStatusReport(2, 0, 1, 0), "merlin (2): started");
  EXPECT_EQ(describeStatusReport(102, 0, 2, 3), "morvik-3 (102): exited with status 3");
  EXPECT_EQ(describeStatusReport(2, 4, 0, 0), "merlin (2): ERROR_SERVICE_NOT_RUNNING");
}

}  // namespace
}  // namespace morvik::ctl
