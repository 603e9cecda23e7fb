#pragma once
// Timing for the side-by-side comparisons, in milliseconds: the best of several runs, or the
// medians of two sides run in turn (so that a change of the machine's load falls on both).

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace bench {

inline double elapsed_ms(const auto& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double best_ms(int runs, const auto& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, elapsed_ms(body));
  return best;
}

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// `runs` rounds of `ours` then `theirs`; the medians of each side.
inline std::pair<double, double> alternating_medians(int runs, const auto& ours, const auto& theirs) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(elapsed_ms(ours));
    b.push_back(elapsed_ms(theirs));
  }
  return {median_of(std::move(a)), median_of(std::move(b))};
}

}  // namespace bench
