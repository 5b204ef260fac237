/*
 * Converts between command-line text and the numbers of the generated MorvikManagerService enums
 * and of the local priority and output-mode tables. Numeric text goes through parseDecimal and
 * must fall in the valid set. Other text is normalized by enumeratorName (upper case, '-' to '_',
 * prefix added) and looked up with the generated _Parse functions. shortName undoes that mapping
 * for printing, so a printed name parses back to its number. Priorities and output modes use the
 * arrays here, where the index is the value.
 */
#include "names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "morvikmanager.pb.h"

namespace morvik::ctl {
namespace {

namespace proto = ::MorvikManagerService;

constexpr const char* kServicePrefix = "SERVICE_";
constexpr const char* kClockModePrefix = "CLOCK_MODE_";
constexpr int kMaxPriority = 8;
// Indexed by priority, so each name's position is its number: INFO sits at 4.
constexpr const char* kPriorityNames[kMaxPriority + 1] = {
    "UNKNOWN", "DEFAULT", "VERBOSE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "SILENT"};
// The index is the mode number: forward 0, file 1, console 2.
constexpr const char* kOutputModeNames[] = {"forward", "file", "console"};

// Digits only: no sign, no spaces, no base prefix.
std::optional<long> parseDecimal(const std::string& text) {
  // At most nine digits keeps the value below 1,000,000,000, so the later casts to int cannot
  // overflow; "99999999999" is refused here rather than wrapped.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "medium-low" → "CLOCK_MODE_MEDIUM_LOW"; a name that already carries the
// prefix keeps it.
std::string enumeratorName(const std::string& text, const std::string& prefix) {
  std::string name = upper(text);
  std::replace(name.begin(), name.end(), '-', '_');
  // rfind at position 0 is a prefix test. "service-morvik-3" becomes "SERVICE_MORVIK_3" and keeps
  // its prefix, while "merlin" becomes "SERVICE_MERLIN".
  return name.rfind(prefix, 0) == 0 ? name : prefix + name;
}

// "CLOCK_MODE_MEDIUM_LOW" → "medium-low".
std::string shortName(const std::string& enumerator, const std::string& prefix) {
  // Only the prefix's length is skipped; the enumerator is expected to start with it.
  std::string name = lower(enumerator.substr(prefix.size()));
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The services' numbers, in order.
std::vector<int> validServices() {
  std::vector<int> values;
  // Service numbers are sparse (the tests use 1, 2, 100 to 109 and 10000 to 10004), so each value
  // from MIN to MAX is checked with IsValid.
  for (int value = proto::Service_MIN; value <= proto::Service_MAX; ++value) {
    if (proto::Service_IsValid(value)) values.push_back(value);
  }
  return values;
}

}  // namespace

std::optional<int> parseService(const std::string& text) {
  // Numeric text never falls through to the name lookup, so "0" and "8" are refused outright.
  if (auto number = parseDecimal(text)) {
    if (proto::Service_IsValid(static_cast<int>(*number))) return static_cast<int>(*number);
    return std::nullopt;
  }
  proto::Service service;
  // The empty check comes before enumeratorName, which would turn "" into the bare prefix.
  if (text.empty() || !proto::Service_Parse(enumeratorName(text, kServicePrefix), &service)) {
    return std::nullopt;
  }
  return static_cast<int>(service);
}

std::string serviceName(int service) {
  if (!proto::Service_IsValid(service)) return std::to_string(service);
  return shortName(proto::Service_Name(static_cast<proto::Service>(service)), kServicePrefix);
}

std::string serviceList() {
  std::string list;
  for (int value : validServices()) {
    if (!list.empty()) list += ", ";
    list += serviceName(value) + " (" + std::to_string(value) + ")";
  }
  return list;
}

std::vector<std::string> serviceNames() {
  std::vector<std::string> names;
  for (int value : validServices()) names.push_back(serviceName(value));
  return names;
}

std::optional<int> parseClockMode(const std::string& text) {
  if (auto number = parseDecimal(text)) {
    if (proto::ClockMode_IsValid(static_cast<int>(*number))) return static_cast<int>(*number);
    return std::nullopt;
  }
  proto::ClockMode mode;
  if (text.empty() || !proto::ClockMode_Parse(enumeratorName(text, kClockModePrefix), &mode)) {
    return std::nullopt;
  }
  return static_cast<int>(mode);
}

std::string clockModeName(int mode) {
  if (!proto::ClockMode_IsValid(mode)) return std::to_string(mode);
  return shortName(proto::ClockMode_Name(static_cast<proto::ClockMode>(mode)), kClockModePrefix);
}

std::vector<std::string> clockModeNames() {
  std::vector<std::string> names;
  for (int value = proto::ClockMode_MIN; value <= proto::ClockMode_MAX; ++value) {
    if (proto::ClockMode_IsValid(value)) names.push_back(clockModeName(value));
  }
  return names;
}

std::string errorName(int error) {
  if (!proto::Error_IsValid(error)) return "error " + std::to_string(error);
  return proto::Error_Name(static_cast<proto::Error>(error));
}

std::optional<int> parsePriority(const std::string& text) {
  if (auto number = parseDecimal(text)) {
    // The numeric range 0 to 8 includes UNKNOWN and DEFAULT, though priorityNames leaves them out.
    if (*number <= kMaxPriority) return static_cast<int>(*number);
    return std::nullopt;
  }
  const std::string name = upper(text);
  // "WARNING" is an alias; the table holds only "WARN".
  if (name == "WARNING") return 5;
  for (int priority = 0; priority <= kMaxPriority; ++priority) {
    if (name == kPriorityNames[priority]) return priority;
  }
  return std::nullopt;
}

std::string priorityName(int priority) {
  if (priority < 0 || priority > kMaxPriority) return std::to_string(priority);
  return kPriorityNames[priority];
}

std::vector<std::string> priorityNames() {
  // UNKNOWN and DEFAULT are no levels a user filters by.
  std::vector<std::string> names;
  // Starts at 2 to skip UNKNOWN and DEFAULT.
  for (int priority = 2; priority <= kMaxPriority; ++priority) {
    names.push_back(lower(kPriorityNames[priority]));
  }
  return names;
}

std::optional<int> parseOutputMode(const std::string& text) {
  const int count = static_cast<int>(std::size(kOutputModeNames));
  if (auto number = parseDecimal(text)) {
    // parseDecimal already excludes negatives, so only the upper bound is checked, and "3" is
    // refused.
    if (*number < count) return static_cast<int>(*number);
    return std::nullopt;
  }
  const std::string name = lower(text);
  for (int mode = 0; mode < count; ++mode) {
    if (name == kOutputModeNames[mode]) return mode;
  }
  return std::nullopt;
}

std::string outputModeName(int mode) {
  if (mode < 0 || mode >= static_cast<int>(std::size(kOutputModeNames))) {
    return std::to_string(mode);
  }
  return kOutputModeNames[mode];
}

std::vector<std::string> outputModeNames() {
  return {std::begin(kOutputModeNames), std::end(kOutputModeNames)};
}

std::optional<uint32_t> parseFileMode(const std::string& text) {
  // Five digits allow a leading zero before four ("07777"). The value check below refuses "17777",
  // which is 8191.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    return std::nullopt;
  }
  const unsigned long mode = std::strtoul(text.c_str(), nullptr, 8);
  if (mode > 07777) return std::nullopt;
  return static_cast<uint32_t>(mode);
}

std::string fileModeText(uint32_t mode) {
  char text[16];
  // Padded to four octal digits: 0 gives "0000".
  snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text, bool allowZero) {
  constexpr double kMaxSeconds = 24 * 60 * 60;
  // Plain decimal notation only: no sign, exponent, hexadecimal or "inf".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) || c == '.';
      })) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
      seconds > kMaxSeconds || (seconds == 0 && !allowZero)) {
    return std::nullopt;
  }
  // Rounds up, so a positive input never becomes zero: "0.0001" is 0.1 ms and becomes 1 ms. 86400
  // itself is still accepted.
  return std::chrono::milliseconds(static_cast<long>(std::ceil(seconds * 1000)));
}

std::string describeStatusReport(int service, int error, int state, int exitCode) {
  std::string line = serviceName(service) + " (" + std::to_string(service) + "): ";
  // An error takes precedence, and the state is then not printed.
  if (error != proto::ERROR_NONE) return line + errorName(error);
  switch (state) {
    case proto::SERVICE_STATE_STARTED:
      return line + "started";
    case proto::SERVICE_STATE_EXITED:
      return line + "exited with status " + std::to_string(exitCode);
    default:
      return line + "no change";
  }
}

std::optional<long> parseCount(const std::string& text) {
  auto number = parseDecimal(text);
  // Zero is refused here; signed or non-digit text was already refused by parseDecimal.
  if (!number || *number == 0) return std::nullopt;
  return number;
}

}  // namespace morvik::ctl
