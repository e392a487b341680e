#pragma once
// The figures the benchmarks print beside their timings.
#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvel::bench {

// A "Vm...:" field of /proc/self/status in KiB, -1 when missing.
inline long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return -1;
}

// Starts the peak (VmHWM) anew from the present size.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace quorvel::bench
