// A series of timings or rates of one benchmark, and the figures taken from
// it. The median is the figure we report: on a shared machine the mean
// carries every stall of a neighbour, the median only the typical case.
#pragma once

#include <cstddef>
#include <vector>

namespace morvik::bench {

class Samples {
 public:
  void add(double value) { mValues.push_back(value); }
  size_t size() const { return mValues.size(); }
  bool empty() const { return mValues.empty(); }

  // 0 for an empty series.
  double median() const;
  double min() const;
  double max() const;
  // The value below which `fraction` (0..1) of the samples lie, nearest rank.
  double quantile(double fraction) const;

 private:
  std::vector<double> sorted() const;

  std::vector<double> mValues;
};

// One line for a series of nanosecond timings, in microseconds:
// "<label> median .. us  p10 .. us  p90 .. us  (<count>)".
void printMicroseconds(const char* label, const Samples& samples);

}  // namespace morvik::bench
