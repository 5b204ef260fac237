// The bash completion of morvikctl, written from the same tables the command
// line parser and the name parsers use, so that a new command, option,
// service or clock mode is offered without anyone editing the script.
//
// It completes commands (and "help COMMAND"), the options of every command
// and of the command at hand, service names, clock modes, the agent's
// actions, files for FILE, directories for --link-dir, and the values of
// --min and --output.
#ifndef MORVIK_HOST_MORVIKCTL_COMPLETION_SCRIPT_H
#define MORVIK_HOST_MORVIKCTL_COMPLETION_SCRIPT_H

#include <string>

namespace morvik::ctl {

// The whole script: defines _morvikctl and registers it for morvikctl.
std::string bashCompletionScript();

}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_COMPLETION_SCRIPT_H
