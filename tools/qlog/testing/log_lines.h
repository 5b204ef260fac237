// Log entries as comparable text: "<log id>|<priority>|<tag>|<message>",
// with source line numbers ("[file:123]") replaced by N so that expectations
// survive edits of the library.
#ifndef QLOG_TESTING_LOG_LINES_H
#define QLOG_TESTING_LOG_LINES_H

#include <string>
#include <vector>

#include "log_socket_reader.h"

std::vector<std::string> summarize(const std::vector<LogEntry>& entries);

#endif  // QLOG_TESTING_LOG_LINES_H
