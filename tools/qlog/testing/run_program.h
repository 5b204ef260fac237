// Runs a program to its end and returns its exit status (-1 when it could
// not be started or did not exit normally).
#ifndef QLOG_TESTING_RUN_PROGRAM_H
#define QLOG_TESTING_RUN_PROGRAM_H

#include <string>
#include <vector>

int runProgram(const std::vector<std::string>& argv);

#endif  // QLOG_TESTING_RUN_PROGRAM_H
