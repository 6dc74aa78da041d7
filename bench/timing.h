// Timing helpers the benchmarks share.
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

namespace quillfen::bench {

// The middle of the runs: the mean of the two middle ones for an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace quillfen::bench
