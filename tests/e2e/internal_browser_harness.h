#pragma once
// What the browser window process tests share: a program run with its output
// in a log, the process's launch-state record, its command route and the web
// host's test channel into its page and window.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "browser/launch_state.h"
#include "tests/e2e/browser_launch_record.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/http_test_client.h"

namespace quorvel::e2e {

using namespace std::chrono_literals;

// Scripts giving the page's own text and rendered document, without what the
// program draws into it (toolbar, home panel, notices): what a capture takes.
inline constexpr const char* kOwnChrome =
    "['quorvel-internal-browser-toolbar','quorvel-internal-browser-style','quorvel-internal-browser-home',"
    "'__quorvel_internal_browser_notice','__quorvel_internal_browser_notice_style',"
    "'__quorvel_internal_browser_artifact','__quorvel_internal_browser_artifact_style']";
inline const std::string kPageOwnText =
    std::string("(function () { var own = ") + kOwnChrome +
    ".map(function (id) { return document.getElementById(id); }).filter(Boolean);"
    " var was = own.map(function (el) { return el.style.display; });"
    " own.forEach(function (el) { el.style.display = 'none'; });"
    " try { return document.body.innerText; }"
    " finally { own.forEach(function (el, i) { el.style.display = was[i]; }); } })()";
inline const std::string kPageOwnHTML =
    std::string("(function () { var copy = document.documentElement.cloneNode(true); ") + kOwnChrome +
    ".forEach(function (id) { var el = copy.querySelector('#' + id); if (el) el.remove(); });"
    // The toolbar's room at the top is the program's style, not the page's.
    " [[copy, 'scroll-padding-top'], [copy.querySelector('body'), 'padding-top']].forEach(function (p) {"
    "   if (!p[0]) return; p[0].style.removeProperty(p[1]);"
    "   if (!p[0].getAttribute('style')) p[0].removeAttribute('style'); });"
    " return copy.outerHTML; })()";

// A program run for the test, its output in a log file.
class Child {
 public:
  using Clock = std::chrono::steady_clock;

  Child(std::vector<std::string> argv, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code, or -1 when it has not ended within the time.
  int waitExit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The record once the process `pid` has written it.
inline std::optional<InternalBrowserLaunchState> launchStateOf(pid_t pid) { return testing::launchRecordOf(pid); }

inline int controlPort(const InternalBrowserLaunchState& s) {
  return std::stoi(s.controlURL.substr(s.controlURL.rfind(':') + 1));
}

// The reply is awaited past the command's own time limit (20 s unless it
// names one): a command still at work is not a command without an answer.
inline test::RawResponse sendCommand(const InternalBrowserLaunchState& s, std::string_view body) {
  const int port = controlPort(s);
  test::RawConnection conn(port, 60);
  if (!conn.send(fmt::format("POST /command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                             "Content-Length: {}\r\nContent-Type: application/json\r\nX-Quorvel-Token: {}\r\n\r\n{}",
                             port, body.size(), s.token, body)))
    return {};
  return conn.next();
}

inline Json commandReply(const InternalBrowserLaunchState& s, const Json& body) {
  auto r = sendCommand(s, body.dump());
  auto parsed = parseJson(r.body);
  return parsed ? *parsed : Json{{"raw", r.raw}};
}

// Runs `js` (a function body) in the window's page through the web host.
inline Json pageScriptOf(pid_t pid, const std::string& js) {
  testing::HostChannel channel;
  return channel.value("testRunScript", {{"pid", pid}, {"js", js}});
}

// The same in the browser's own script world, where the bridge lives.
inline Json bridgeScriptOf(pid_t pid, const std::string& js) {
  testing::HostChannel channel;
  return channel.value("testRunScript", {{"pid", pid}, {"js", js}, {"browserWorld", true}});
}

inline Json windowOfProcess(pid_t pid) {
  testing::HostChannel channel;
  for (const auto& w : channel.value("testWindows"))
    if (w.value("pid", 0L) == pid) return w;
  return nullptr;
}

}  // namespace quorvel::e2e
