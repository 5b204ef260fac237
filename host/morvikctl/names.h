// The names and numbers morvikctl accepts on its command line and prints.
//
// Services and clock modes are taken by number or by name: a name is the
// schema's enumerator without its prefix, lower case, with '-' for '_'
// ("merlin", "morvik-3", "heron-1", "medium-low"); case is ignored and the
// full enumerator ("SERVICE_MERLIN") is accepted too. A number must belong
// to the enum's valid set: the daemon would read any other value as the
// field's default, and act on another service or mode than the one asked for.
//
// Pure functions of their arguments; any thread.
#ifndef MORVIK_HOST_MORVIKCTL_NAMES_H
#define MORVIK_HOST_MORVIKCTL_NAMES_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvik::ctl {

// A service by name or number; nothing for anything outside the valid set.
std::optional<int> parseService(const std::string& text);
// "merlin" for 2; the number as text for a value outside the valid set.
std::string serviceName(int service);
// Every service name with its number, for the help text.
std::string serviceList();
// Every service's name, in the order of the numbers.
std::vector<std::string> serviceNames();

// A clock mode (0 to 5) by name or number.
std::optional<int> parseClockMode(const std::string& text);
// "functional" for 4; the number as text outside 0 to 5.
std::string clockModeName(int mode);
// Every clock mode's name, in the order of the numbers.
std::vector<std::string> clockModeNames();

// "ERROR_SERVICE_ALREADY_RUNNING" for 1; "error N" outside the valid set.
std::string errorName(int error);

// A log priority (0 to 8) by name ("verbose", "info", "warn", ...; case
// ignored, "warning" too) or number.
std::optional<int> parsePriority(const std::string& text);
// "INFO" for 4; the number as text outside 0 to 8.
std::string priorityName(int priority);
// The priorities from "verbose" to "silent", lower case, as users type them.
std::vector<std::string> priorityNames();

// The log output: "forward" (or 0), "file" (1), "console" (2).
std::optional<int> parseOutputMode(const std::string& text);
std::string outputModeName(int mode);
std::vector<std::string> outputModeNames();

// Permission bits in octal ("755", "0644"); at most 07777.
std::optional<uint32_t> parseFileMode(const std::string& text);
// "0755".
std::string fileModeText(uint32_t mode);

// A duration in seconds, fractions allowed ("10", "0.5"); positive, or also
// zero when allowZero; at most a day.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text, bool allowZero);

// One status report as a line: "merlin (2): started", "merlin (2): exited
// with status 3", "merlin (2): ERROR_SERVICE_NOT_RUNNING".
std::string describeStatusReport(int service, int error, int state, int exitCode);

// A positive decimal count.
std::optional<long> parseCount(const std::string& text);

}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_NAMES_H
