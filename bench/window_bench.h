#pragma once
// What the window benchmarks share: figures, the load average, and quorvel
// processes driven through the web host's test channel.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "core/catalogue/database.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/http_test_client.h"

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

// One figure: its median and every run, the label padded to `width`.
inline void printFigure(const char* what, const std::vector<double>& runs, int width) {
  std::string all;
  for (double v : runs) all += " " + std::to_string(static_cast<long long>(v + (v < 0 ? -0.5 : 0.5)));
  std::printf("%-*s median %5.0f ms  (runs:%s)\n", width, what, median(runs), all.c_str());
}

// Waits until the host has its next window's web process started, as a window
// opened a few seconds after the last finds it; false after 10 s.
inline bool hostSettled() {
  auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (testing::HostChannel channel; channel.connected() && channel.value("testHost").value("spareReady", false))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The catalogue of the test root with the local server's port and the app
// "estoque", whose folder `writeApp` fills.
inline bool seedEstoque(int port, const std::function<Status(const std::filesystem::path&)>& writeApp) {
  Database db;
  ManagedApp app{.id = "estoque", .name = "Estoque", .description = "", .created_at = "2026-01-01 10:00:00",
                 .updated_at = "2026-01-01 10:00:00"};
  auto folder = ensureAppDir("estoque");
  return db.init() && db.setConfig("server", "preferred_port", std::to_string(port)) && db.createApp(app) && folder &&
         writeApp(*folder);
}

// The test root's catalogue seeded as above on a free port, which it gives;
// -1 (said on standard error) without an X server or when seeding fails.
inline int preparedRoot(const testing::TestRoot& root,
                        const std::function<Status(const std::filesystem::path&)>& writeApp) {
  if (root.display().empty()) {
    std::fprintf(stderr, "no X server (Xvfb)\n");
    return -1;
  }
  const int port = quorvel::test::freeLoopbackPort();
  if (!seedEstoque(port, writeApp)) {
    std::fprintf(stderr, "could not prepare the data root\n");
    return -1;
  }
  return port;
}

}  // namespace quorvel::bench
