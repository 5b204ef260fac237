/*
 * Prints the GOAL line and reports whether the ratio meets the limit in the wanted direction.
 */
#include "support/goal_line.h"

#include <cstdio>

namespace morvik::bench {

bool printGoal(const std::string& path, const std::string& measured, const std::string& baseline,
               double ratio, Want want, double limit) {
  // Equality counts as met either way: ratio 1.20 against limit 1.20 is met for both kAtMost and
  // kAtLeast.
  const bool met = want == Want::kAtLeast ? ratio >= limit : ratio <= limit;
  printf("GOAL %s: %s vs %s -> %.2fx (goal %s %.2fx) %s\n", path.c_str(), measured.c_str(),
         baseline.c_str(), ratio, want == Want::kAtLeast ? ">=" : "<=", limit,
         met ? "met" : "MISSED");
  fflush(stdout);
  return met;
}

std::string withUnit(double value, const char* unit) {
  char text[64];
  // Four significant digits: 1234.56 with "us" gives "1235 us".
  snprintf(text, sizeof(text), "%.4g %s", value, unit);
  return text;
}

}  // namespace morvik::bench
