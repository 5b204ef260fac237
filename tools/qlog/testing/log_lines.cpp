/*
 * Turns log entries into "id|priority|tag|message" strings for comparison, rewriting each colon
 * followed by digits and ']' so that differing source line numbers still match.
 */
#include "log_lines.h"

#include <ctype.h>

namespace {

// "...:123]..." -> "...:N]..."
std::string hideLineNumbers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] != ':') continue;
    size_t end = i + 1;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // At least one digit, followed by ']': "[a.cpp:123]" becomes "[a.cpp:N]", while "12:30" stays
    // as it is.
    if (end > i + 1 && end < text.size() && text[end] == ']') {
      out += 'N';
      i = end - 1;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> summarize(const std::vector<LogEntry>& entries) {
  std::vector<std::string> lines;
  for (const LogEntry& e : entries) {
    lines.push_back(std::to_string(e.logId) + "|" + std::to_string(e.priority) + "|" + e.tag + "|" +
                    hideLineNumbers(e.message));
  }
  return lines;
}
