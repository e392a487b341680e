#pragma once
// Real processes for the shell's tests: a private X server, a throw-away data
// root, window processes (the probe program) driven through their stdin and
// stdout, the host's test channel, and a loopback page server.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "base/file_io.h"
#include "base/json.h"
#include "shell/host_paths.h"
#include "shell/protocol.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_session.h"
#include "tests/support/xvfb.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

// A fresh data root for this test process inside a session of its own (home,
// XDG and runtime folders, X server, bus), and the environment every process
// of the test runs with, put back at the end.
class TestRoot {
 public:
  TestRoot() : dir_(session_.root() / "data") {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
  ~TestRoot() {
    stopHost();
    // Whatever the host or a window left running would write into the root.
    session_.endProcesses();
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& display() const { return session_.display(); }
  test::TestSession& session() { return session_; }
  void stopHost();

 private:
  test::TestSession session_;
  std::filesystem::path dir_;
  ScopedEnv appData_{"APPDATA", dir_.string()};
  ScopedEnv testChannel_{"QUORVEL_WEB_HOST_TEST_CHANNEL", "1"};
  ScopedEnv linger_{"QUORVEL_WEB_HOST_LINGER_MS", "300"};
};

// One window process of the probe program.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args = {}) {
    int in[2], out[2];
    // Close-on-exec: a probe (and the host it may start) must hold no pipe
    // ends but its own stdin and stdout, or a reader here never sees the end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(QUORVEL_SHELL_PROBE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QUORVEL_SHELL_PROBE, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Probe() {
    kill(SIGKILL);
    waitExit(5s);
    if (toChild_ >= 0) ::close(toChild_);
    if (reader_.joinable()) reader_.join();
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  pid_t pid() const { return pid_; }

  // Sends a command and waits for its answer.
  Json cmd(Json c, std::chrono::milliseconds timeout = 60s) {
    int id;
    {
      std::lock_guard l(mu_);
      id = nextId_++;
    }
    c["id"] = id;
    std::string line = c.dump() + "\n";
    if (::write(toChild_, line.data(), line.size()) < 0) return {{"ok", false}, {"error", "write"}};
    Json found;
    waitLine([&](const Json& j) { return j.contains("id") && j.value("id", 0) == id; }, timeout, &found);
    return found.is_null() ? Json{{"ok", false}, {"error", "tempo esgotado"}} : found;
  }
  Json value(Json c, std::chrono::milliseconds timeout = 60s) {
    auto r = cmd(std::move(c), timeout);
    return r.value("ok", false) ? r["value"] : Json{{"failed", r.value("error", "")}};
  }
  Json script(const std::string& js) { return value({{"cmd", "runScript"}, {"js", js}}); }

  bool waitLine(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout,
                Json* found = nullptr) {
    std::unique_lock l(mu_);
    // Each line is looked at once: a flood of lines must not make every wake-up
    // read them all again.
    std::size_t next = 0;
    return cv_.wait_for(l, timeout, [&] {
      for (; next < lines_.size(); ++next)
        if (pred(lines_[next])) {
          if (found) *found = lines_[next];
          return true;
        }
      return false;
    });
  }
  bool waitLifecycle(const std::string& what, std::chrono::milliseconds timeout = 60s) {
    return waitLine([&](const Json& j) { return j.value("lifecycle", "") == what; }, timeout);
  }
  bool saw(const std::function<bool(const Json&)>& pred) { return waitLine(pred, 0ms); }

  void kill(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // The exit code, or -1 when it did not end in time.
  int waitExit(std::chrono::milliseconds timeout) {
    if (exited_) return exitCode_;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[65536];
    // Where the search for the end of the line goes on: a line of many
    // megabytes is not searched again from its start for every chunk.
    std::size_t scanned = 0;
    for (;;) {
      ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      while ((nl = buf.find('\n', std::max(start, scanned))) != std::string::npos) {
        auto parsed = parseJson(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
        if (!parsed) continue;
        {
          std::lock_guard l(mu_);
          lines_.push_back(std::move(*parsed));
        }
        cv_.notify_all();
      }
      buf.erase(0, start);
      scanned = buf.size();
    }
  }

  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  int nextId_ = 1;
};

// A raw client of the host socket (the test channel).
class HostChannel {
 public:
  HostChannel() {
    auto paths = webhost::hostPaths();
    if (!paths) return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths->socket.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sendRaw(webhost::encodeMessage({{"type", "hello"}, {"v", webhost::kProtocolVersion}, {"pid", 0}}));
    welcome_ = next();
  }
  ~HostChannel() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  const Json& welcome() const { return welcome_; }

  void sendRaw(const std::string& bytes) {
    if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // The next message, or null when the connection ended.
  Json next() {
    for (;;) {
      auto m = reader_.next();
      if (!m) return nullptr;
      if (*m) return **m;
      char buf[65536];
      ssize_t n = fd_ >= 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
      if (n <= 0) return nullptr;
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  Json request(const std::string& op, const Json& args = Json::object()) {
    std::int64_t id = nextId_++;
    sendRaw(webhost::encodeMessage({{"type", "request"}, {"id", id}, {"op", op}, {"args", args}}));
    for (;;) {
      Json m = next();
      if (m.is_null()) return {{"ok", false}, {"error", "conexão encerrada"}};
      if (m.value("type", "") == "reply" && m.value("id", std::int64_t{0}) == id) return m;
    }
  }
  Json value(const std::string& op, const Json& args = Json::object()) {
    auto m = request(op, args);
    return m.value("ok", false) ? m["value"] : Json{{"failed", m.value("error", "")}};
  }

 private:
  int fd_ = -1;
  std::int64_t nextId_ = 1;
  webhost::MessageReader reader_;
  Json welcome_;
};

// The host of the test's data root, 0 when none answers.
inline pid_t hostPid() {
  HostChannel channel;
  if (!channel.connected()) return 0;
  auto info = channel.value("testHost");
  return info.contains("pid") ? info["pid"].get<pid_t>() : 0;
}

// The shared libraries a live process has mapped whose file names start with
// one of the prefixes ("libgtk-3", ...).
inline std::set<std::string> mappedLibraries(pid_t pid, const std::vector<std::string>& prefixes) {
  std::set<std::string> found;
  auto maps = readFile("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return {"(no maps: " + maps.error().text() + ")"};
  std::size_t at = 0;
  while (at < maps->size()) {
    std::size_t end = maps->find('\n', at);
    if (end == std::string::npos) end = maps->size();
    std::string_view line(maps->data() + at, end - at);
    at = end + 1;
    auto slash = line.rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string_view file = line.substr(slash + 1);
    for (const auto& p : prefixes)
      if (file.starts_with(p)) found.emplace(file);
  }
  return found;
}

inline void TestRoot::stopHost() {
  const pid_t pid = hostPid();
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // It ends on its own; only one that does not is killed.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!test::processGone(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  test::killAndWait({pid});
}

// Pages of "the local server": a loopback origin of its own.
class PageServer {
 public:
  using Pages = std::map<std::string, std::string>;
  explicit PageServer(Pages pages) : pages_(std::move(pages)) {
    server_.get(R"(/(.*))", [this](const TestRequest& req, HttpAnswer& res) {
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.setContent(it->second, "text/html; charset=utf-8");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }

 private:
  std::map<std::string, std::string> pages_;
  LoopbackHttpServer server_;
};

// Polls until the condition holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

}  // namespace quorvel::testing
