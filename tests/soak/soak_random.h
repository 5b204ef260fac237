// The soak's source of choices: a seeded generator, so that a run's sequence
// of requests can be repeated from its printed seed. Each driver thread has
// its own. Not thread-safe.
#ifndef MORVIK_TESTS_SOAK_SOAK_RANDOM_H
#define MORVIK_TESTS_SOAK_SOAK_RANDOM_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace morvik::soak {

class Random {
 public:
  explicit Random(uint64_t seed) : mEngine(seed) {}

  // A number from 0 to n - 1 (n > 0).
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(mEngine); }
  // True with the given chance in percent.
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& choices) {
    return choices[below(choices.size())];
  }
  std::string bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
      uint64_t word = mEngine();
      for (size_t j = i; j < size && j < i + 8; ++j, word >>= 8) out[j] = static_cast<char>(word);
    }
    return out;
  }

 private:
  std::mt19937_64 mEngine;
};

}  // namespace morvik::soak

#endif  // MORVIK_TESTS_SOAK_SOAK_RANDOM_H
