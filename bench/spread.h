#pragma once
// The figures a benchmark prints of its timed rounds: median and 99th percentile.
#include <algorithm>
#include <chrono>
#include <vector>

struct Spread {
  double median = 0, p99 = 0;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99)};
}

inline double micros(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since).count();
}
