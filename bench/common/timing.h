#pragma once
// Timing for the side-by-side comparisons: the best of several runs, in milliseconds.

#include <algorithm>
#include <chrono>

namespace bench {

inline double best_ms(int runs, const auto& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace bench
