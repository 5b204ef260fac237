// The one line format in which every benchmark states a figure next to its
// goal, so that scripts/bench.sh can gather them into a summary:
//
//   GOAL <path>: <measured> vs <baseline> -> <ratio> (goal <op> <limit>) met|MISSED
//
// A benchmark never fails on a missed goal: the machine is shared and
// noisy, so the line informs and the exit status stays 0.
#pragma once

#include <string>

namespace morvik::bench {

enum class Want { kAtLeast, kAtMost };

// Prints one GOAL line to standard output and returns whether the goal is
// met. `measured` and `baseline` are already formatted with their units.
bool printGoal(const std::string& path, const std::string& measured, const std::string& baseline,
               double ratio, Want want, double limit);

// "%.3g"-style text with a unit, for the measured and baseline fields.
std::string withUnit(double value, const char* unit);

}  // namespace morvik::bench
