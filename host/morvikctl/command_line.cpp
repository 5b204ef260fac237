/*
 * Parses morvikctl's arguments and builds its help texts, all driven by one table of verbs that
 * gives each verb its positional placeholders, its own options and its help. parseCommandLine runs
 * in two passes: the first splits the arguments into option pairs and positional words using only
 * the fixed lists of flag and value option names, and the second finds the verb, checks that each
 * option applies to it, and converts each value. Each positional word is then checked by the
 * parser its placeholder name selects. Every failure comes back as an ERROR result whose hint
 * points at the verb's help when the verb is known, else at the general help.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "morvik_version.h"
#include "names.h"

namespace morvik::ctl {
namespace {

// One row of the verb table. The placeholder strings of arguments pick the check each word gets in
// parseCommandLine, so a new placeholder needs its own branch there; each name in options must
// also be listed in kValueOptions or kFlagOptions, or the first pass rejects it as unknown.
struct VerbEntry {
  Verb verb;
  const char* name;
  std::vector<const char*> arguments;  // positional, all required
  std::vector<const char*> options;    // the verb's own options
  const char* summary;
  const char* details;
};

// Built once, on first call; its order is the order of the general help and of commandSyntaxes.
const std::vector<VerbEntry>& verbs() {
  static const std::vector<VerbEntry> table = {
      {Verb::START, "start", {"SERVICE"}, {"dynamic"},
       "start a service and print its status report",
       "  --dynamic          run the copy pushed into the service's directory\n"
       "                     instead of the one in the system image\n"
       "Exit status 1 when the daemon refuses (for example\n"
       "ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_NOT_FOUND).\n"},
      {Verb::STOP, "stop", {"SERVICE"}, {},
       "stop a service and print its exit report",
       "Waits until the service has ended and prints its exit status; if it\n"
       "has not ended within --timeout, says that SIGTERM was sent.\n"
       "Exit status 1 when the service is not running (ERROR_SERVICE_NOT_RUNNING).\n"},
      {Verb::PUSH, "push", {"SERVICE", "FILE", "PATH"}, {"mode"},
       "copy a local file into a service's directory",
       "Writes FILE as PATH relative to the service's directory on the device\n"
       "(/data/services/NUMBER/PATH). The bytes travel as a DMA transfer. FILE is\n"
       "read to its end (files such as /proc/self/status too); the device takes\n"
       "at most 2,147,483,647 bytes. On a terminal the copy shows its progress.\n"
       "If the daemon restarts meanwhile, the device may hold a partial file:\n"
       "pushing again fixes it.\n"
       "  --mode MODE        permission bits in octal (default: those of FILE)\n"
       "Exit status 1 when the daemon refuses (ERROR_PUSH_FILE_FAILED).\n"},
      {Verb::DELETE, "delete", {"SERVICE", "PATH"}, {},
       "delete a file or directory tree in a service's directory",
       "Exit status 1 when the daemon refuses (ERROR_DELETE_FILE_FAILED).\n"},
      {Verb::PING, "ping", {}, {},
       "ping the daemon's watchdog and print the round trip", ""},
      {Verb::CLOCK, "clock", {"MODE"}, {"reply"},
       "switch the co-processor's clock mode",
       "MODE: bypass (0), lower (1), medium-low (2), medium-high (3),\n"
       "functional (4), unknown (5; the daemon applies medium-high).\n"
       "  --reply            ask for the daemon's answer and print it\n"},
      {Verb::SUSPEND, "suspend", {}, {},
       "put the co-processor to sleep (the daemon does not answer)", ""},
      {Verb::STATUS, "status", {}, {},
       "list the services seen running, and the last exits",
       "The agent's record of the services it has seen started and not yet\n"
       "ended (name, number, since when) and of the last exit reports. It\n"
       "knows only what happened while it ran, and forgets the running ones\n"
       "when the daemon restarts.\n"},
      {Verb::WATCH, "watch", {}, {"count"},
       "print service status reports as they come",
       "Runs until interrupted; other commands go on meanwhile.\n"
       "  --count N          stop after N reports\n"},
      {Verb::LOGS, "logs", {}, {"follow", "min", "output", "count", "quiet"},
       "set the daemon's log output and print forwarded log entries",
       "Sends the log control record (output mode and minimum priority), then\n"
       "prints each forwarded entry as: time, priority, pid, tid, tag: message.\n"
       "Without --follow it stops after --quiet seconds without an entry.\n"
       "While any reader runs, the daemon forwards the entries of the lowest\n"
       "priority any reader asked for, and each reader gets those it asked\n"
       "for; when the last one ends, the daemon's earlier output comes back.\n"
       "A reader too slow for the entries loses some and is told how many.\n"
       "With --output file or console the setting stays in force (once the\n"
       "last reader has ended).\n"
       "  --follow           keep printing until interrupted\n"
       "  --min PRIORITY     verbose, debug, info, warn, error, fatal or 0-8\n"
       "                     (default info)\n"
       "  --output OUTPUT    forward (default), file (the daemon's LOG_FILE) or\n"
       "                     console (the daemon's standard streams); with file\n"
       "                     or console nothing comes back and logs ends at once\n"
       "  --count N          stop after N entries\n"
       "  --quiet SECONDS    idle time that ends logs without --follow (default 1)\n"},
      {Verb::AGENT, "agent", {"ACTION"}, {},
       "start, stop or show the agent that holds the link",
       "Every command goes through morvik-agent, one per link directory, which\n"
       "holds the daemon's endpoints and serves any number of commands at once.\n"
       "The first command starts it; it ends when stopped, on SIGTERM, or when\n"
       "the link directory is removed.\n"
       "ACTION: start (start it unless it runs), stop (end it once the answers\n"
       "it waits for have come), status (whether it runs, and its socket).\n"},
  };
  return table;
}

struct AgentActionEntry {
  AgentAction action;
  const char* name;
};
// This order is the order agentActionNames returns.
constexpr AgentActionEntry kAgentActions[] = {
    {AgentAction::START, "start"}, {AgentAction::STOP, "stop"}, {AgentAction::STATUS, "status"}};

// Global options apply to every verb without being listed in a verb's options.
constexpr const char* kGlobalOptions[] = {"link-dir", "timeout", "connect-timeout"};
// Each option name takes a value or not whatever the verb, which lets the first pass split
// arguments before the verb is known; a name in neither list is unknown.
constexpr const char* kValueOptions[] = {"link-dir", "timeout", "connect-timeout", "mode",
                                         "min",      "output",  "count",           "quiet"};
constexpr const char* kFlagOptions[] = {"dynamic", "reply", "follow", "help", "version"};

const char* kGlobalHelp =
    "Options of every command:\n"
    "  --link-dir DIR           the link's directory (default $MORVIK_LINK_DIR,\n"
    "                           or /dev/socket/morvik)\n"
    "  --timeout SECONDS        longest wait for each reply, or for the daemon to\n"
    "                           take a request it does not answer (default 10)\n"
    "  --connect-timeout SECONDS  how long to wait for an endpoint to appear\n"
    "                           (default 0: fail at once when no daemon listens)\n"
    "  -h, --help               show help\n"
    "  --version                print the version and end\n"
    "Exit status: 0 done, 1 the daemon refused, 2 bad usage, 3 the link failed\n"
    "or a reply did not come in time.\n";

// Compares by content: the std::string is compared against each C string.
bool contains(const char* const* begin, const char* const* end, const std::string& name) {
  return std::any_of(begin, end, [&](const char* n) { return name == n; });
}

// Takes the array by reference so its length N is deduced and needs no separate count.
template <size_t N>
bool contains(const char* const (&list)[N], const std::string& name) {
  return contains(list, list + N, name);
}

// Linear search by exact name; nullptr when no verb matches.
const VerbEntry* findVerb(const std::string& name) {
  for (const auto& entry : verbs()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// The placeholder of an option's value in a synopsis.
std::string valueName(const std::string& option) {
  // Any value option not in this map gets SECONDS, which suits timeout and quiet; only a verb's
  // own options reach here from synopsis.
  static const std::map<std::string, std::string> names = {
      {"mode", "MODE"}, {"min", "PRIORITY"}, {"output", "OUTPUT"}, {"count", "N"}};
  const auto it = names.find(option);
  return it != names.end() ? it->second : "SECONDS";
}

// For push this gives "morvikctl push SERVICE FILE PATH [--mode MODE]"; flag options get no
// placeholder.
std::string synopsis(const VerbEntry& entry) {
  std::string text = std::string("morvikctl ") + entry.name;
  for (const char* argument : entry.arguments) text += std::string(" ") + argument;
  for (const char* option : entry.options) {
    text += std::string(" [--") + option;
    if (contains(kValueOptions, option)) text += " " + valueName(option);
    text += "]";
  }
  return text;
}

// Breaks a comma-separated list into indented lines of at most 78 columns.
std::string wrapList(const std::string& list) {
  // Each item keeps its trailing comma: for "a, b" the search finds ", " at 1, the item is "a,"
  // and start skips the space to "b". Every line starts with one space and each item adds a space,
  // so items stand indented by two; an item longer than the width still goes whole on its own
  // line.
  std::string text = " ";
  size_t column = 1;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(", ", start);
    end = end == std::string::npos ? list.size() : end + 1;
    const std::string item = list.substr(start, end - start);
    if (column + 1 + item.size() > 78) {
      text += "\n ";
      column = 1;
    }
    text += " " + item;
    column += 1 + item.size();
    start = end + 1;
  }
  return text + "\n";
}

std::string verbHelp(const VerbEntry& entry) {
  std::string summary = entry.summary;
  // Capitalises the summary to open a sentence, e.g. "Start a service and print its status
  // report.".
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string text = "Usage: " + synopsis(entry) + "\n\n" + summary + ".\n" + entry.details;
  const auto& args = entry.arguments;
  // Only verbs that take a SERVICE (start, stop, push, delete) append the list of service names.
  if (std::find_if(args.begin(), args.end(), [](const char* a) {
        return std::string(a) == "SERVICE";
      }) != args.end()) {
    text += "SERVICE, by name or number:\n" + wrapList(serviceList());
  }
  return text + "\n" + kGlobalHelp;
}

// With a verb the hint names its help, e.g. "see 'morvikctl stop --help'".
CommandLine error(const std::string& message, const VerbEntry* entry) {
  CommandLine result;
  result.kind = CommandLine::Kind::ERROR;
  result.text = "morvikctl: " + message;
  result.hint = entry ? std::string("see 'morvikctl ") + entry->name + " --help'"
                     : std::string("see 'morvikctl --help'");
  return result;
}

CommandLine help(std::string text) {
  CommandLine result;
  result.kind = CommandLine::Kind::HELP;
  result.text = std::move(text);
  return result;
}

}  // namespace

std::string generalHelp() {
  std::string text =
      "Usage: morvikctl [OPTIONS] COMMAND [ARGS]\n"
      "Talks to the morvikmanager daemon over the link, one request per run,\n"
      "through morvik-agent (started on first use; see 'morvikctl agent --help').\n\n"
      "Commands:\n";
  for (const auto& entry : verbs()) {
    std::string line = std::string("  ") + entry.name;
    // Pads "  name" to 12 columns so the summaries line up; a longer name would be cut.
    line.resize(12, ' ');
    text += line + entry.summary + "\n";
  }
  text += "  help [COMMAND]  show the help of a command\n\n";
  return text + kGlobalHelp;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  // First pass: split into options and positional words. Every option name
  // has the same arity for every command, so this needs no command yet.
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  bool wantHelp = false;
  bool wantVersion = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is positional, even words that begin with a dash.
    if (arg == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // "-h" is the only short option; any other single-dash word fails at the "--" check below.
    if (arg == "-h") {
      wantHelp = true;
      continue;
    }
    // A lone "-" and any word not starting with '-' are positional.
    if (arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg.rfind("--", 0) != 0) return error("unknown option '" + arg + "'", nullptr);
    const size_t equals = arg.find('=');
    // The name ends before '=': "--timeout=5" gives name "timeout" and value "5"; "--mode=" gives
    // an empty value.
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos
                                                                        : equals - 2);
    if (contains(kFlagOptions, name)) {
      if (equals != std::string::npos) {
        return error("option '--" + name + "' takes no value", nullptr);
      }
      // help and version never enter options, so they skip the applicability check and work with
      // any verb.
      if (name == "help") {
        wantHelp = true;
      } else if (name == "version") {
        wantVersion = true;
      } else {
        options.emplace_back(name, "");
      }
    } else if (contains(kValueOptions, name)) {
      if (equals != std::string::npos) {
        options.emplace_back(name, arg.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even when it starts with "--": "--link-dir
        // --timeout" sets link-dir to "--timeout".
        options.emplace_back(name, args[++i]);
      } else {
        return error("option '--" + name + "' needs a value", nullptr);
      }
    } else {
      return error("unknown option '--" + name + "'", nullptr);
    }
  }

  // The version wins over everything after the first pass, even an unknown command word.
  if (wantVersion) return help("morvikctl " MORVIK_VERSION "\n");
  // "help start" shows the verb's help; options given alongside are not checked on this path.
  if (!words.empty() && words[0] == "help") {
    if (words.size() == 1) return help(generalHelp());
    const VerbEntry* entry = findVerb(words[1]);
    if (!entry) return error("unknown command '" + words[1] + "'", nullptr);
    if (words.size() > 2) return error("unexpected argument '" + words[2] + "'", nullptr);
    return help(verbHelp(*entry));
  }
  if (words.empty()) {
    if (wantHelp) return help(generalHelp());
    return error("missing command", nullptr);
  }
  const VerbEntry* entry = findVerb(words[0]);
  if (!entry) return error("unknown command '" + words[0] + "'", nullptr);
  // Help for a known verb is shown without checking its options or arguments.
  if (wantHelp) return help(verbHelp(*entry));

  CommandLine result;
  result.kind = CommandLine::Kind::RUN;
  Command& command = result.command;
  command.verb = entry->verb;
  const std::string verb = entry->name;

  // Options apply in the order given, so a repeated option keeps its last value: "--timeout 5
  // --timeout 7" ends at 7.
  for (const auto& [name, value] : options) {
    const bool global = contains(kGlobalOptions, name);
    // An option must be global or among the verb's own; e.g. "--reply" with start fails here.
    if (!global && !contains(entry->options.data(), entry->options.data() + entry->options.size(),
                             name)) {
      return error("option '--" + name + "' does not apply to " + verb, entry);
    }
    if (name == "link-dir") {
      if (value.empty()) return error("--link-dir needs a directory", entry);
      command.linkDir = value;
    } else if (name == "timeout" || name == "connect-timeout" || name == "quiet") {
      // Only connect-timeout allows zero; the error message states the accepted range per option.
      const bool zero = name == "connect-timeout";
      // The parsed value goes to timeout, quiet or connectWait through one conditional choice of
      // the field.
      auto seconds = parseSeconds(value, zero);
      if (!seconds) {
        return error("invalid --" + name + " '" + value + "' (seconds, " +
                         (zero ? "0 or more" : "more than 0") + ", at most 86400)",
                     entry);
      }
      (name == "timeout" ? command.timeout
                         : name == "quiet" ? command.quiet : command.connectWait) = *seconds;
    } else if (name == "dynamic") {
      command.dynamic = true;
    } else if (name == "reply") {
      command.reply = true;
    } else if (name == "follow") {
      command.follow = true;
    } else if (name == "mode") {
      // An empty optional means the value did not parse.
      command.fileMode = parseFileMode(value);
      if (!command.fileMode) {
        return error("invalid file mode '" + value + "' (octal, at most 7777)", entry);
      }
    } else if (name == "min") {
      auto priority = parsePriority(value);
      if (!priority) {
        return error("unknown priority '" + value +
                         "' (verbose, debug, info, warn, error, fatal, silent or 0-8)",
                     entry);
      }
      command.minPriority = *priority;
    } else if (name == "output") {
      auto mode = parseOutputMode(value);
      if (!mode) return error("unknown output '" + value + "' (forward, file or console)", entry);
      command.outputMode = *mode;
    } else if (name == "count") {
      // parseCount returns an empty optional for a bad value, which the next line turns into an
      // error.
      command.count = parseCount(value);
      if (!command.count) return error("invalid --count '" + value + "' (a number above 0)", entry);
    }
  }

  const size_t wanted = entry->arguments.size();
  // words[0] is the verb, so words.size() - 1 counts its arguments; for "push 3 a.txt" that is 2
  // of 3 wanted, and arguments[2] names the missing PATH.
  if (words.size() - 1 < wanted) {
    return error("missing " + std::string(entry->arguments[words.size() - 1]), entry);
  }
  if (words.size() - 1 > wanted) {
    // words[wanted + 1] is the first surplus word.
    return error("unexpected argument '" + words[wanted + 1] + "'", entry);
  }
  // Words are checked in placeholder order, so the first bad one is the one reported.
  for (size_t i = 0; i < wanted; ++i) {
    const std::string argument = entry->arguments[i];
    const std::string& value = words[i + 1];
    if (argument == "SERVICE") {
      auto service = parseService(value);
      if (!service) return error("unknown service '" + value + "'", entry);
      command.service = *service;
    } else if (argument == "MODE") {
      auto mode = parseClockMode(value);
      if (!mode) return error("unknown clock mode '" + value + "'", entry);
      command.clockMode = *mode;
    } else if (argument == "FILE") {
      if (value.empty()) return error("FILE must not be empty", entry);
      command.localFile = value;
    } else if (argument == "ACTION") {
      // find_if returns a pointer into the constant array; the end pointer means no action
      // matched.
      const auto* action = std::find_if(std::begin(kAgentActions), std::end(kAgentActions),
                                        [&](const AgentActionEntry& a) { return value == a.name; });
      if (action == std::end(kAgentActions)) {
        return error("unknown agent action '" + value + "' (start, stop or status)", entry);
      }
      command.agentAction = action->action;
    } else if (argument == "PATH") {
      if (value.empty()) return error("PATH must not be empty", entry);
      command.devicePath = value;
    }
  }

  // Checked after all options so their order does not matter; an outputMode of 0 is forward.
  if (command.follow && command.outputMode != 0) {
    return error("--follow needs --output forward: with " + outputModeName(command.outputMode) +
                     " nothing comes back",
                 entry);
  }
  return result;
}

// Copies the table's C strings into strings for the shell completion.
std::vector<CommandSyntax> commandSyntaxes() {
  std::vector<CommandSyntax> syntaxes;
  for (const auto& entry : verbs()) {
    syntaxes.push_back({entry.name, {entry.arguments.begin(), entry.arguments.end()},
                     {entry.options.begin(), entry.options.end()}});
  }
  return syntaxes;
}

std::vector<std::string> globalOptions() {
  std::vector<std::string> options(std::begin(kGlobalOptions), std::end(kGlobalOptions));
  // help and version are flags outside kGlobalOptions, so they are added here.
  options.insert(options.end(), {"help", "version"});
  return options;
}

bool optionTakesValue(const std::string& name) { return contains(kValueOptions, name); }

std::vector<std::string> agentActionNames() {
  // Names come in the order of kAgentActions.
  std::vector<std::string> names;
  for (const auto& action : kAgentActions) names.push_back(action.name);
  return names;
}

}  // namespace morvik::ctl
