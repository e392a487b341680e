#pragma once
// What the window benchmarks share: figures, the load average, and quorvel
// processes driven through the web host's test channel.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/shell_harness.h"

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double millisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A program started with its output appended to log.
inline pid_t startProcess(const std::string& exe, std::vector<std::string> args, const std::filesystem::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// SIGTERM, then SIGKILL after 5 s.
inline void stopProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A script in the page of the process's window (an async function body).
inline Json script(pid_t pid, const std::string& js) {
  testing::HostChannel channel;
  return channel.value("testRunScript", {{"pid", pid}, {"js", js}});
}

// Polls the script until it gives true; false after the limit.
inline bool until(pid_t pid, const std::string& js, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (testing::HostChannel channel; channel.connected())
      if (channel.value("testRunScript", {{"pid", pid}, {"js", js}}) == true) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace quorvel::bench
