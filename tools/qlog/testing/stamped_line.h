// Reads back a line the Qlog class wrote: "MM-DD hh:mm:ss.mmm  message".
#ifndef QLOG_TESTING_STAMPED_LINE_H
#define QLOG_TESTING_STAMPED_LINE_H

#include <string>

// Splits a line into its stamp ("MM-DD hh:mm:ss.mmm") and message; false when
// the line does not start with such a stamp followed by exactly two blanks.
bool splitStampedLine(const std::string& line, std::string* stamp, std::string* message);

#endif  // QLOG_TESTING_STAMPED_LINE_H
