/*
 * Computes summary statistics over the stored values. Median and quantile sort a copy on each
 * call, so the stored order is kept, and every statistic of an empty set is 0.
 */
#include "support/samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvik::bench {

std::vector<double> Samples::sorted() const {
  std::vector<double> values = mValues;
  std::sort(values.begin(), values.end());
  return values;
}

double Samples::median() const {
  if (mValues.empty()) return 0;
  const std::vector<double> values = sorted();
  const size_t middle = values.size() / 2;
  // An odd count takes the middle value; an even count averages the two middle ones: {1,2,3,4}
  // gives (2+3)/2 = 2.5.
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Samples::min() const {
  return mValues.empty() ? 0 : *std::min_element(mValues.begin(), mValues.end());
}

double Samples::max() const {
  return mValues.empty() ? 0 : *std::max_element(mValues.begin(), mValues.end());
}

double Samples::quantile(double fraction) const {
  if (mValues.empty()) return 0;
  const std::vector<double> values = sorted();
  // Nearest rank: with 10 values, 0.9 gives rank 9 and index 8, the ninth smallest; 0.1 gives rank
  // 1 and index 0; fraction 0 gives rank 0, which also maps to index 0.
  const double rank = std::ceil(std::clamp(fraction, 0.0, 1.0) * values.size());
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

void printMicroseconds(const char* label, const Samples& samples) {
  printf("%-26s median %8.1f us  p10 %8.1f us  p90 %8.1f us  (%zu)\n", label,
         samples.median() / 1000, samples.quantile(0.1) / 1000, samples.quantile(0.9) / 1000,
         samples.size());
}

}  // namespace morvik::bench
