/*
 * Checks parseCommandLine against the three kinds of line it gives. A RUN line carries the parsed
 * verb, service, paths and options; an ERROR line has a one-line message and a hint; a HELP line
 * has version or usage text. Each case builds an argument vector without the program name, parses
 * it and checks the kind first with ASSERT, so later field checks never read a command of the
 * wrong kind. Help text is compared with generalHelp() and between 'VERB --help' and 'help VERB',
 * so both routes must stay identical.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik::ctl {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(CommandLineTest, RequestsAreParsedWithTheirArgumentsAndOptions) {
  {
    // Defaults show here: without --timeout the timeout is 10 s, without --connect-timeout the
    // connect wait is 0 s, and the name morvik-3 resolves to service 102.
    const auto line = parseCommandLine({"start", "morvik-3", "--dynamic"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_EQ(line.command.verb, Verb::START);
    EXPECT_EQ(line.command.service, 102);
    EXPECT_TRUE(line.command.dynamic);
    EXPECT_EQ(line.command.timeout, 10s);
    EXPECT_EQ(line.command.connectWait, 0s);
  }
  {
    // A global option before the verb and options after the positionals both apply. '--mode=0750'
    // is read as octal, and '--timeout 2.5' becomes 2500 ms, so fractional seconds are kept to the
    // millisecond.
    const auto line = parseCommandLine(
        {"--link-dir", "/tmp/l", "push", "2", "a.bin", "lib/a.so", "--mode=0750", "--timeout", "2.5"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_EQ(line.command.verb, Verb::PUSH);
    EXPECT_EQ(line.command.linkDir, "/tmp/l");
    // A bare number is accepted when it names a known service; '8' is rejected in the error cases
    // below.
    EXPECT_EQ(line.command.service, 2);
    EXPECT_EQ(line.command.localFile, "a.bin");
    EXPECT_EQ(line.command.devicePath, "lib/a.so");
    EXPECT_EQ(line.command.fileMode, 0750u);
    EXPECT_EQ(line.command.timeout, 2500ms);
  }
  {
    // Without --mode the file mode stays empty rather than taking a default here.
    const auto line = parseCommandLine({"push", "merlin", "a", "b"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_EQ(line.command.fileMode, std::nullopt);
  }
  {
    // Clock modes resolve from names as services do: medium-high gives 3.
    const auto line = parseCommandLine({"clock", "medium-high", "--reply"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_EQ(line.command.clockMode, 3);
    EXPECT_TRUE(line.command.reply);
  }
  {
    // --min takes a priority name, here debug giving 3. Without --output the output mode stays 0,
    // which is also what --follow requires.
    const auto line = parseCommandLine({"logs", "--follow", "--min", "debug", "--count", "4"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_TRUE(line.command.follow);
    EXPECT_EQ(line.command.minPriority, 3);
    EXPECT_EQ(line.command.outputMode, 0);
    EXPECT_EQ(line.command.count, 4);
  }
  {
    // A bare logs run does not follow, keeps priority 4 and above, and ends after a 1 s quiet
    // period.
    const auto line = parseCommandLine({"logs"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_FALSE(line.command.follow);
    EXPECT_EQ(line.command.minPriority, 4);
    EXPECT_EQ(line.command.quiet, 1s);
  }
  {
    const auto line = parseCommandLine({"watch", "--count", "2"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_EQ(line.command.verb, Verb::WATCH);
    EXPECT_EQ(line.command.count, 2);
  }
  // Each agent action word must map to its own AgentAction.
  for (const auto& [word, action] : {std::pair{"start", AgentAction::START},
                                     std::pair{"stop", AgentAction::STOP},
                                     std::pair{"status", AgentAction::STATUS}}) {
    const auto line = parseCommandLine({"agent", word});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_EQ(line.command.verb, Verb::AGENT);
    EXPECT_EQ(line.command.agentAction, action);
  }
  {
    // "--" lets a device path start with a dash.
    const auto line = parseCommandLine({"delete", "wren", "--", "-odd"});
    ASSERT_EQ(line.kind, CommandLine::Kind::RUN) << line.text;
    EXPECT_EQ(line.command.devicePath, "-odd");
  }
}

// Each case must produce exactly its message. The message may hold no newline, and the hint must
// begin with "see 'morvikctl ".
TEST(CommandLineTest, EveryMistakeGivesOneLineThatNamesIt) {
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{}, "morvikctl: missing command"},
      {{"frob"}, "morvikctl: unknown command 'frob'"},
      {{"start"}, "morvikctl: missing SERVICE"},
      {{"start", "robin"}, "morvikctl: unknown service 'robin'"},
      {{"start", "8"}, "morvikctl: unknown service '8'"},
      {{"start", "merlin", "extra"}, "morvikctl: unexpected argument 'extra'"},
      {{"start", "merlin", "--reply"}, "morvikctl: option '--reply' does not apply to start"},
      {{"start", "merlin", "--dynamic=yes"}, "morvikctl: option '--dynamic' takes no value"},
      {{"stop", "merlin", "--frob"}, "morvikctl: unknown option '--frob'"},
      {{"stop", "merlin", "-x"}, "morvikctl: unknown option '-x'"},
      {{"push", "merlin", "file"}, "morvikctl: missing PATH"},
      {{"push", "merlin", "file", "p", "--mode", "999"},
       "morvikctl: invalid file mode '999' (octal, at most 7777)"},
      {{"push", "merlin", "", "p"}, "morvikctl: FILE must not be empty"},
      {{"delete", "merlin", ""}, "morvikctl: PATH must not be empty"},
      {{"clock", "turbo"}, "morvikctl: unknown clock mode 'turbo'"},
      {{"clock", "6"}, "morvikctl: unknown clock mode '6'"},
      {{"ping", "--timeout"}, "morvikctl: option '--timeout' needs a value"},
      {{"ping", "--timeout", "0"},
       "morvikctl: invalid --timeout '0' (seconds, more than 0, at most 86400)"},
      {{"ping", "--connect-timeout", "soon"},
       "morvikctl: invalid --connect-timeout 'soon' (seconds, 0 or more, at most 86400)"},
      {{"ping", "--link-dir="}, "morvikctl: --link-dir needs a directory"},
      {{"logs", "--min", "loud"},
       "morvikctl: unknown priority 'loud' (verbose, debug, info, warn, error, fatal, silent or 0-8)"},
      {{"logs", "--output", "screen"}, "morvikctl: unknown output 'screen' (forward, file or console)"},
      {{"logs", "--count", "0"}, "morvikctl: invalid --count '0' (a number above 0)"},
      {{"logs", "--follow", "--output", "file"},
       "morvikctl: --follow needs --output forward: with file nothing comes back"},
      {{"status", "--quiet", "1"}, "morvikctl: option '--quiet' does not apply to status"},
      {{"status", "--count", "1"}, "morvikctl: option '--count' does not apply to status"},
      {{"agent"}, "morvikctl: missing ACTION"},
      {{"agent", "restart"}, "morvikctl: unknown agent action 'restart' (start, stop or status)"},
      {{"help", "frob"}, "morvikctl: unknown command 'frob'"},
  };
  for (const auto& c : cases) {
    const auto line = parseCommandLine(c.args);
    std::string joined;
    // Brackets keep empty arguments visible in a failure report, e.g. {"push", "merlin", "", "p"}
    // prints as [push][merlin][][p].
    for (const auto& a : c.args) joined += "[" + a + "]";
    ASSERT_EQ(line.kind, CommandLine::Kind::ERROR) << joined;
    EXPECT_EQ(line.text, c.message) << joined;
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << joined;
    // rfind at position 0 matches only a prefix, so this checks how the hint begins.
    EXPECT_EQ(line.hint.rfind("see 'morvikctl ", 0), 0u) << joined;
  }
}

// --version wins wherever it stands, even after an unknown command, and yields HELP text that
// starts with the program name and ends in a newline. Given a value, it is an ERROR instead.
TEST(CommandLineTest, VersionIsPrintedBeforeAnythingElseIsChecked) {
  for (const Args& args : {Args{"--version"}, Args{"start", "merlin", "--version"},
                           Args{"frob", "--version"}}) {
    const auto line = parseCommandLine(args);
    ASSERT_EQ(line.kind, CommandLine::Kind::HELP) << args[0];
    EXPECT_EQ(line.text.rfind("morvikctl ", 0), 0u) << line.text;
    EXPECT_EQ(line.text.back(), '\n');
  }
  EXPECT_EQ(parseCommandLine({"--version=1"}).kind, CommandLine::Kind::ERROR);
}

TEST(CommandLineTest, HelpIsGivenForTheWholeCommandAndForEachCommand) {
  // The three spellings of general help must give the same text.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    const auto line = parseCommandLine(args);
    ASSERT_EQ(line.kind, CommandLine::Kind::HELP);
    EXPECT_EQ(line.text, generalHelp());
  }
  // The list must name every verb so that each command's own help is checked.
  for (const char* verb :
       {"start", "stop", "push", "delete", "ping", "clock", "suspend", "status", "watch", "logs",
        "agent"}) {
    const auto viaOption = parseCommandLine({verb, "--help"});
    const auto viaHelp = parseCommandLine({"help", verb});
    ASSERT_EQ(viaOption.kind, CommandLine::Kind::HELP) << verb;
    EXPECT_EQ(viaOption.text, viaHelp.text) << verb;
    // Each command's help starts with its usage line.
    EXPECT_EQ(viaOption.text.rfind(std::string("Usage: morvikctl ") + verb, 0), 0u) << verb;
    // generalHelp must list each command indented by two spaces and followed by a space, so the
    // summary cannot leave a command out.
    EXPECT_NE(generalHelp().find(std::string("  ") + verb + " "), std::string::npos) << verb;
  }
  // Help wins over arguments that are still missing or wrong.
  EXPECT_EQ(parseCommandLine({"start", "robin", "--help"}).kind, CommandLine::Kind::HELP);
  // Service help shows each name with its number, as in 'morvik-3 (102)'.
  EXPECT_NE(parseCommandLine({"help", "start"}).text.find("morvik-3 (102)"), std::string::npos);
}

}  // namespace
}  // namespace morvik::ctl
