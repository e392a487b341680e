#pragma once
// Waiting for a condition another thread brings about, and counting this
// process's threads by name.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quorvel::test {

// Whether `done` became true within the limit, looking every few milliseconds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Threads of this process whose name (/proc/self/task/*/comm) is `name`.
inline size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace quorvel::test
