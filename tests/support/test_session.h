#pragma once
// A test's own desktop session, as a stranger to the machine it runs on: one
// folder under $TMPDIR holding its home, XDG folders and runtime folder, a
// private X server and session bus, and the environment pointed at them for
// the scope (put back after). Every process started with that environment
// carries the session's mark and is ended, and waited for, before the folder goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace quorvel::test {

// The whole text of a /proc file, or "" once the process is gone (a stream
// would throw when the process ends between the open and the read).
inline std::string procText(const std::filesystem::path& path) { return readFile(path).value_or(""); }

// Whether a process is gone (a zombie waiting for whoever adopted it counts as gone).
inline bool processGone(pid_t pid) {
  const std::string text = procText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = text.rfind(')');
  return text.empty() || paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

// Live processes (but this one) whose environment holds `entry` ("NAME=value").
inline std::vector<pid_t> processesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string text = procText(dir.path() / "environ");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\0', at);
      if (end == std::string::npos) end = text.size();
      if (text.compare(at, end - at, entry) == 0) {
        if (!processGone(pid)) found.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

// The command line of a process, its words joined by spaces ("" once it is gone).
inline std::string commandLineOf(pid_t pid) {
  std::string text = procText("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Live processes of the list whose command line holds `word`.
inline std::vector<pid_t> withWord(const std::vector<pid_t>& pids, const std::string& word) {
  std::vector<pid_t> out;
  for (pid_t pid : pids)
    if (commandLineOf(pid).find(word) != std::string::npos) out.push_back(pid);
  return out;
}

// SIGKILL to each and a wait until every one is gone; false past the limit.
inline bool killAndWait(const std::vector<pid_t>& pids, std::chrono::seconds limit = std::chrono::seconds(20)) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : pids) {
    while (!processGone(pid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      // A child of ours is reaped here; anyone else's by whoever adopted it.
      ::waitpid(pid, nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::waitpid(pid, nullptr, WNOHANG);
  }
  return true;
}

// A session bus listening in the runtime folder; ended (and waited for) with the object.
class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& runtimeDir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string listen = "--address=unix:path=" + (runtimeDir / "bus").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 2);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
               listen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') address_ += ch;
    ::close(fds[0]);
  }
  ~SessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class TestSession {
 public:
  TestSession()
      : home_(root_.path() / "home"), runtime_(root_.path() / "runtime") {
    std::filesystem::create_directories(home_ / ".config");
    std::filesystem::create_directories(home_ / ".local" / "share");
    std::filesystem::create_directories(home_ / ".cache");
    std::filesystem::create_directories(runtime_);
    ::chmod(home_.c_str(), 0700);
    ::chmod(runtime_.c_str(), 0700);
    set("QUORVEL_TEST_SESSION", root_.path().string());
    set("HOME", home_.string());
    set("XDG_CONFIG_HOME", (home_ / ".config").string());
    set("XDG_DATA_HOME", (home_ / ".local" / "share").string());
    set("XDG_CACHE_HOME", (home_ / ".cache").string());
    set("XDG_RUNTIME_DIR", runtime_.string());
    set("NO_AT_BRIDGE", "1");
    set("WAYLAND_DISPLAY", std::nullopt);
    set("XDG_SESSION_TYPE", std::nullopt);
    set("XAUTHORITY", std::nullopt);
    x_ = std::make_unique<testing::Xvfb>();
    set("DISPLAY", x_->display());
    bus_ = std::make_unique<SessionBus>(runtime_);
    set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  ~TestSession() { endProcesses(); }
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtimeDir() const { return runtime_; }
  const std::string& display() const { return x_->display(); }

  // Every process started with the session's environment (but its server and
  // bus), still running.
  std::vector<pid_t> processes() const {
    std::vector<pid_t> out;
    for (pid_t pid : processesWithEnv("QUORVEL_TEST_SESSION=" + root_.path().string()))
      if (pid != x_->pid() && pid != bus_->pid()) out.push_back(pid);
    return out;
  }
  // Ends and waits for them: looked for again until none is left, since one
  // may start another as it is ended. False when some would not go.
  bool endProcesses() const {
    for (int round = 0; round < 20; ++round) {
      auto left = processes();
      if (left.empty()) return true;
      if (!killAndWait(left)) return false;
    }
    return processes().empty();
  }

 private:
  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // Declared first, removed last: after everything that wrote in it has ended.
  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<testing::Xvfb> x_;
  std::unique_ptr<SessionBus> bus_;
};

}  // namespace quorvel::test
