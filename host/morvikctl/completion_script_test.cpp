/*
 * Writes the bash completion script into a temporary directory, sources it in a child bash for a
 * given word list, and collects what _morvikctl puts into COMPREPLY. One test fixes the expected
 * offers case by case. The other walks commandSyntaxes(), so every command, each of its options
 * and the global --link-dir must be offered. The directory also holds notes.txt, so completing
 * FILE has a known file to find.
 */
#include "completion_script.h"

#include <nimbari-testing/scoped_temp_dir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "command_line.h"

namespace morvik::ctl {
namespace {

using Words = std::set<std::string>;

// Runs the script's completion function in bash for a command line whose
// last word is the one being completed, in DIR, and returns what it offers.
Words complete(const std::string& script, const std::string& dir, const std::string& line) {
  // The script path is passed as $0 of 'bash -c' and sourced from there. COMP_CWORD points at the
  // last word, so LINE must already be split as bash would split it, with "" standing for an empty
  // current word. The function's stderr is dropped so that only offers are read.
  const std::string command = "cd '" + dir + "' && bash --norc -c 'source \"$0\"; " +
                              "COMP_WORDS=(" + line + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                              "_morvikctl 2>/dev/null; printf \"%s\\n\" \"${COMPREPLY[@]}\"' " +
                              script;
  Words words;
  FILE* pipe = popen(command.c_str(), "r");
  // If the shell cannot start, the set is empty, which fails any case that expects offers.
  if (pipe == nullptr) return words;
  char buffer[256];
  // Offers arrive one per line. The newline is stripped and empty lines are skipped, so an empty
  // COMPREPLY gives an empty set.
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string word = buffer;
    if (!word.empty() && word.back() == '\n') word.pop_back();
    if (!word.empty()) words.insert(word);
  }
  pclose(pipe);
  return words;
}

class CompletionScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mDir.path().empty());
    // The script sits in the same directory as notes.txt, so a "mor" prefix would also match it as
    // a file. The file cases here use "no" instead.
    mScript = mDir.path() + "/morvikctl";
    std::ofstream(mScript) << bashCompletionScript();
    std::ofstream(mDir.path() + "/notes.txt") << "x";
  }
  nimbari::testing::ScopedTempDir mDir;
  std::string mScript;
};

TEST_F(CompletionScriptTest, OffersCommandsOptionsNamesAndFilesWhereEachBelongs) {
  struct Case {
    const char* line;  // bash words; the last is the word being completed
    Words expected;
  };
  // Words before the command, such as '--timeout 5' or '--link-dir=/tmp', must be skipped when
  // finding the command. After the one SERVICE or agent ACTION nothing more is offered, and the
  // value of --timeout gets no offers. '--output = c' is how bash splits '--output=c'.
  const Case cases[] = {
      {"morvikctl s", {"start", "stop", "suspend", "status"}},
      {"morvikctl help p", {"push", "ping"}},
      {"morvikctl start mer", {"merlin"}},
      {"morvikctl --timeout 5 stop morvik-1", {"morvik-1", "morvik-10"}},
      {"morvikctl --link-dir=/tmp start her", {"heron-1", "heron-2"}},
      {"morvikctl clock medium", {"medium-low", "medium-high"}},
      {"morvikctl agent \"\"", {"start", "stop", "status"}},
      {"morvikctl --link-dir /tmp agent st", {"start", "stop", "status"}},
      {"morvikctl agent sto", {"stop"}},
      {"morvikctl agent stop \"\"", {}},
      {"morvikctl logs --min w", {"warn"}},
      {"morvikctl logs --output = c", {"console"}},
      {"morvikctl start --d", {"--dynamic"}},
      {"morvikctl clock --r", {"--reply"}},
      {"morvikctl ping --v", {"--version"}},
      {"morvikctl push merlin no", {"notes.txt"}},
      {"morvikctl start merlin \"\"", {}},
      {"morvikctl --timeout \"\"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(mScript, mDir.path(), c.line), c.expected) << c.line;
  }
}

// The expected lists come from the parser's own tables, so a new command or option the script
// misses fails here.
TEST_F(CompletionScriptTest, EveryCommandAndEachOfItsOptionsIsOffered) {
  const Words commands = complete(mScript, mDir.path(), "morvikctl \"\"");
  for (const auto& syntax : commandSyntaxes()) {
    EXPECT_EQ(commands.count(syntax.name), 1u) << syntax.name;
    const Words options = complete(mScript, mDir.path(), "morvikctl " + syntax.name + " --");
    for (const auto& option : syntax.options) {
      EXPECT_EQ(options.count("--" + option), 1u) << syntax.name << " --" << option;
    }
    EXPECT_EQ(options.count("--link-dir"), 1u) << syntax.name;
  }
}

}  // namespace
}  // namespace morvik::ctl
