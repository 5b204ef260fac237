// The command line of morvikctl, parsed into one request.
//
//   morvikctl [GLOBAL OPTIONS] COMMAND [ARGS] [OPTIONS]
//
// Options may stand before or after the command and its arguments, as
// "--name value" or "--name=value"; "--" ends the options. Every mistake
// gives one line that says what is wrong. Pure function of the arguments
// (no I/O, no environment); any thread.
#ifndef MORVIK_HOST_MORVIKCTL_COMMAND_LINE_H
#define MORVIK_HOST_MORVIKCTL_COMMAND_LINE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvik::ctl {

enum class Verb { START, STOP, PUSH, DELETE, PING, CLOCK, SUSPEND, STATUS, WATCH, LOGS, AGENT };

enum class AgentAction { START, STOP, STATUS };

// One request, with every value already checked.
struct Command {
  Verb verb = Verb::PING;
  std::string linkDir;  // empty: $MORVIK_LINK_DIR, or /dev/socket/morvik
  std::chrono::milliseconds timeout{10'000};  // longest wait for each reply
  std::chrono::milliseconds connectWait{0};   // how long an absent endpoint is retried
  int service = 0;
  bool dynamic = false;               // start
  std::string localFile;              // push
  std::string devicePath;             // push, delete: relative to the service's directory
  std::optional<uint32_t> fileMode;   // push; absent: the local file's permission bits
  int clockMode = 0;                  // clock
  bool reply = false;                 // clock
  bool follow = false;                // logs
  int minPriority = 4;                // logs: INFO
  int outputMode = 0;                 // logs: forward
  std::optional<long> count;          // watch, logs: stop after this many
  AgentAction agentAction = AgentAction::STATUS;  // agent
  std::chrono::milliseconds quiet{1'000};  // logs without --follow: stop after this long idle
};

struct CommandLine {
  enum class Kind { RUN, HELP, ERROR };
  Kind kind = Kind::ERROR;
  Command command;   // RUN
  std::string text;  // HELP: the help text; ERROR: the message, without a newline
  std::string hint;  // ERROR: where to read more, e.g. "see 'morvikctl start --help'"
};

// Parses the arguments that follow the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The help of the whole command.
std::string generalHelp();

// One command as the shell completion offers it: its name, the placeholders
// of its positional arguments (SERVICE, MODE, FILE, PATH) and its own options
// (without dashes).
struct CommandSyntax {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<std::string> options;
};
// Every command, in the order of the help.
std::vector<CommandSyntax> commandSyntaxes();
// The options every command takes, including help and version.
std::vector<std::string> globalOptions();
// Whether an option (without dashes) takes a value.
bool optionTakesValue(const std::string& name);
// The words the agent command takes as its ACTION, in the order of the help.
std::vector<std::string> agentActionNames();

}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_COMMAND_LINE_H
