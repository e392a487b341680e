// The web get skill measured in one run, each beside its reference:
//  - a fetch job of a 4 KiB loopback page, submit to finished (submit, then
//    poll until it is no longer pending), beside `curl -s` of the same address
//    started as a process;
//  - a rendered capture with a settle time of 1 ms through the web host
//    (already running) beside the bare WebKitGTK program's load of the same
//    page (its start included), on a private X server.
//   build/web_get_bench [fetches] [captures]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/executor.h"
#include "base/file_io.h"
#include "base/json.h"
#include "shell/hidden_views_client.h"
#include "skills/web_get/web_get_capture.h"
#include "tests/shell/shell_harness.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

// Each measured run alternates with its reference in the same loop, so both medians are taken
// under like conditions. The main function sets up a loopback page and a skill server under a
// temporary root, times fetch jobs over HTTP, then moves to a private display and runtime folder
// for the captures. The process starter gives the reference figures, timing either a whole run or
// the wait for a given line of output. Unmeasured rounds go before each loop, and a failed job or
// capture ends the program with 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Takes a copy, so the caller's order stays. An even count gives the upper of the two middle
// values: of 10 runs, the sixth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double millis(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// Starts the program with its output to a pipe (or /dev/null) and waits for it to end.
double timedRun(std::vector<std::string> args, const std::string& untilLine = {}) {
  // The pointers lead into the strings of args, which this function owns, so they hold until the
  // spawn has used them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these out in the order added.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Taken before the spawn, so the cost of starting the process counts.
  const auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  std::string seen;
  char buf[4096];
  double at = -1;
  // Reads to the end of output even once the line has been seen, so the child can't block on a
  // full pipe. The end comes only because the parent closed its own write end above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
    // Searches all the output so far, as one read may end in "loa" and the next begin with "ded";
    // the test on at keeps the first sighting.
    if (!untilLine.empty() && seen.find(untilLine) != std::string::npos && at < 0) at = millis(start);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Without a line to wait for, the time includes the child's exit; with one, it is -1 if the line
  // never came.
  return untilLine.empty() ? millis(start) : at;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  const int fetches = argc > 1 ? std::atoi(argv[1]) : 100;
  const int captures = argc > 2 ? std::atoi(argv[2]) : 10;

  LoopbackHttpServer pages;
  // 63 bytes of markup, 4000 of text and 18 of closing tags: 4081 in all.
  const std::string page = "<!doctype html><html><head><title>Banco</title></head><body><p>" + std::string(4000, 'x') +
                           "</p></body></html>";
  pages.get("/page", [&](const TestRequest&, HttpAnswer& res) { res.setContent(page, "text/html; charset=utf-8"); });
  pages.start();
  const std::string url = pages.url("/page");

  TempDir root;
  fs::create_directories(root.path() / "apps");
  SkillApiDeps deps;
  deps.appHasSkill = [](std::string_view, std::string_view key) -> Result<bool> { return key == "web_get"; };
  auto made = test::makeSkillTestServer(std::move(deps));
  const int port = made.port = test::freeLoopbackPort();
  if (!made.server->Start(root.path() / "apps", port)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const std::string submit = Json{{"url", url}}.dump();
  // Polls without a pause, so the finish is noticed within about one request's round trip. Gives
  // whether the finished job reports success.
  auto job = [&] {
    auto accepted = test::submitSkill(made, "demo", "web-get", submit);
    const std::string id = Json::parse(accepted.body)["id"];
    for (;;) {
      auto polled = test::rawGet(port, "/__quorvel__/api/skills/jobs/" + id, made.secretHeader("demo"));
      if (polled.body.find("\"status\":\"pending\"") == std::string::npos) return polled.body.find("\"success\"") != std::string::npos;
    }
  };
  std::vector<double> jobTimes, curlTimes;
  // Unmeasured rounds, so that first-use costs stay out of the medians.
  for (int i = 0; i < 5; ++i) {
    job();
    timedRun({"curl", "-s", url});
  }
  for (int i = 0; i < fetches; ++i) {
    auto start = Clock::now();
    if (!job()) {
      std::fprintf(stderr, "fetch job failed\n");
      return 1;
    }
    jobTimes.push_back(millis(start));
    curlTimes.push_back(timedRun({"curl", "-s", url}));
  }
  const double jobMs = median(jobTimes), curlMs = median(curlTimes);
  fmt::print("fetch job of a 4 KiB page, submit to finished: median {:.3f} ms; curl -s as a process: {:.3f} ms; "
             "ratio {:.2f}x (goal <= 1.0x; {} runs)\n",
             jobMs, curlMs, jobMs / curlMs, fetches);

  testing::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start: no capture figures\n");
    return 1;
  }
  ScopedEnv display("DISPLAY", x.display());
  ScopedEnv appData("APPDATA", root.path().string());
  // The web host's socket, lock and log: in a runtime folder of this run's own, removed with it.
  const fs::path runtime = root.path() / "run";
  fs::create_directories(runtime);
  // The XDG rules want this folder open to its owner alone, while a newly created one follows the
  // umask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.string());
  ScopedEnv linger("QUORVEL_WEB_HOST_LINGER_MS", "300");
  {
    // The inner block destroys the views and the worker while the environment settings and the
    // temporary folder, declared outside it, still stand.
    auto views = makeHiddenViews();
    Executor worker("webget-bench", 2);
    const fs::path profile = root.path() / "cache" / "quorvel-webget";
    // The 30 s deadline is worked out anew at each call.
    auto capture = [&] {
      return captureWebGetWithWebView(*views, worker, profile, Clock::now() + std::chrono::seconds(30), url,
                                      std::chrono::milliseconds(1));
    };
    // The first capture is left out of the figures, since it may have to wait for the host to
    // start.
    if (auto warm = capture(); !warm) {
      std::fprintf(stderr, "capture failed: %s\n", warm.error().text().c_str());
      return 1;
    }
    timedRun({QUORVEL_BARE_WEBKIT, url}, "loaded");
    std::vector<double> captureTimes, bareTimes;
    for (int i = 0; i < captures; ++i) {
      auto start = Clock::now();
      if (!capture()) return 1;
      captureTimes.push_back(millis(start));
      // Timed up to the "loaded" line, though the call returns only after the program has ended.
      bareTimes.push_back(timedRun({QUORVEL_BARE_WEBKIT, url}, "loaded"));
    }
    const double captureMs = median(captureTimes), bareMs = median(bareTimes);
    fmt::print("capture with wait_ms 1 (web host running): median {:.1f} ms; bare WebKitGTK program's load: "
               "{:.1f} ms; ratio {:.2f}x (goal <= 1.3x; {} runs)\n",
               captureMs, bareMs, captureMs / bareMs, captures);
  }
  auto load = readFile("/proc/loadavg");
  // The file's text brings its own line end, so only the fallback adds one.
  fmt::print("load average: {}", load ? *load : std::string("?\n"));
  return 0;
}
