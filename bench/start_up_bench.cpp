// Start-up of windows, median of a few runs each, beside a bare WebKitGTK
// program showing a page in the same run: the manager to its front end loaded
// with the web host running and with it started by the run, and an app window
// (a page of 20 assets) to its page's load event with the host running, settled
// and with windows opened one right after another. For
// the manager also its page's load event and first paint by the page's clock:
// the bare program's figure is its page's load, before any paint.
//   build/bench/start_up_bench [runs, default 10]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/database.h"
#include "tests/support/http_test_client.h"
#include "window_bench.h"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

// The app's page tells it has loaded by a frame of its own, which a
// cross-origin parent can count.
constexpr const char* kLoadedMark =
    "<script>addEventListener('load', () => document.body.appendChild(document.createElement('iframe')));</script>";

Status writeApp(const fs::path& folder) {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Estoque</title>";
  for (int i = 0; i < 10; ++i) {
    page += fmt::format("<link rel=\"stylesheet\" href=\"s{}.css\"><script src=\"j{}.js\"></script>", i, i);
    if (auto s = writeFile(folder / fmt::format("s{}.css", i), fmt::format(".c{} {{ color: #123; }}\n", i)); !s)
      return s;
    if (auto s = writeFile(folder / fmt::format("j{}.js", i), fmt::format("window.j{} = {};\n", i, i)); !s) return s;
  }
  page += "</head><body><h1>Estoque</h1>" + std::string(kLoadedMark) + "</body></html>";
  return writeFile(folder / "index.html", page);
}

const std::string kFrontEndLoaded =
    "return typeof window.quorvel === 'object' && document.readyState === 'complete'";
const std::string kAppLoaded = "const f = document.querySelector('.viewer-frame'); return !!f && f.contentWindow.length > 0";

// The program measured: this build's, or another given in QUORVEL_BENCH_EXE
// (main's, say, for a figure before a change).
std::string programUnderTest() {
  const char* other = std::getenv("QUORVEL_BENCH_EXE");
  return other && *other ? other : QUORVEL_EXE;
}

// What the page's own clock saw, as ms since the process started: its load
// event and its first paint. The script's answer above comes later by its way
// through the host and by the page's work after its load event.
struct PageMoments {
  double loadEvent = -1, firstPaint = -1;
};
std::vector<PageMoments> moments;

constexpr const char* kPageMoments =
    "const n = performance.getEntriesByType('navigation')[0];"
    "const p = performance.getEntriesByName('first-contentful-paint')[0];"
    "return [performance.timeOrigin + (n ? n.loadEventEnd : -1e15), performance.timeOrigin + (p ? p.startTime : -1e15)];";

double epochMillis() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Process start to the script giving true, in ms; -1 when it never did.
double timeWindow(const fs::path& log, std::vector<std::string> args, const std::string& loaded) {
  const double epoch0 = epochMillis();
  auto t0 = Clock::now();
  pid_t pid = startProcess(programUnderTest(), std::move(args), log);
  bool ok = until(pid, loaded, 60s);
  double ms = millisSince(t0);
  PageMoments m;
  if (Json v = script(pid, kPageMoments); ok && v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
    auto since = [&](double at) { return at > epoch0 ? at - epoch0 : -1; };
    m = {since(v[0].get<double>()), since(v[1].get<double>())};
  }
  moments.push_back(m);
  stopProcess(pid);
  return ok ? ms : -1;
}

// The bare program's start to its page's load event.
double timeBare(const std::string& address) {
  auto t0 = Clock::now();
  std::string command = fmt::format("'{}' '{}' 2>/dev/null", QUORVEL_BARE_WEBKIT, address);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char line[64] = {};
  bool loaded = std::fgets(line, sizeof line, p) && std::string_view(line).starts_with("loaded");
  double ms = millisSince(t0);
  ::pclose(p);
  return loaded ? ms : -1;
}

void print(const char* what, const std::vector<double>& runs) { printFigure(what, runs, 46); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  testing::TestRoot root;
  const int port = preparedRoot(root, writeApp);
  if (port < 0) return 1;
  const fs::path log = root.dir() / "quorvel.log";
  const std::string page = "file://" + (appDir("estoque") / "index.html").string();
  std::printf("load before: %s\n", loadAverage().c_str());

  std::printf("program: %s\n", programUnderTest().c_str());
  std::vector<double> bare, cold, warm, appFrontEnd, appWarm, warmNext, appFrontEndNext, appWarmNext;
  std::vector<double> coldLoad, coldPaint, warmLoad, warmPaint;
  auto keep = [](std::vector<double>& load, std::vector<double>& paint) {
    load.push_back(moments.back().loadEvent);
    paint.push_back(moments.back().firstPaint);
  };
  ::setenv("QUORVEL_WEB_HOST_LINGER_MS", "600000", 1);
  for (int i = 0; i < runs; ++i) {
    bare.push_back(timeBare(page));
    root.stopHost();
    cold.push_back(timeWindow(log, {}, kFrontEndLoaded));
    keep(coldLoad, coldPaint);
  }
  // A window that keeps the host up for the warm runs.
  pid_t keeper = startProcess(programUnderTest(), {"--open-internal-browser"}, log);
  if (!until(keeper, "return document.readyState === 'complete'", 60s)) {
    std::fprintf(stderr, "the host did not come up; see %s\n", log.c_str());
    return 1;
  }
  // Each window with the host settled, then the same windows one right after
  // another, when a window may find the next web process still starting.
  for (int i = 0; i < runs; ++i) {
    hostSettled();
    warm.push_back(timeWindow(log, {}, kFrontEndLoaded));
    keep(warmLoad, warmPaint);
    hostSettled();
    appFrontEnd.push_back(timeWindow(log, {"--open-app", "estoque"}, kFrontEndLoaded));
    hostSettled();
    appWarm.push_back(timeWindow(log, {"--open-app", "estoque"}, kAppLoaded));
  }
  for (int i = 0; i < runs; ++i) {
    warmNext.push_back(timeWindow(log, {}, kFrontEndLoaded));
    appFrontEndNext.push_back(timeWindow(log, {"--open-app", "estoque"}, kFrontEndLoaded));
    appWarmNext.push_back(timeWindow(log, {"--open-app", "estoque"}, kAppLoaded));
  }
  stopProcess(keeper);

  print("bare WebKitGTK program, page loaded:", bare);
  print("manager, host cold, front end loaded:", cold);
  print("  its page's load event (page's clock):", coldLoad);
  print("  its page's first paint (page's clock):", coldPaint);
  print("manager, host running, front end loaded:", warm);
  print("  its page's load event (page's clock):", warmLoad);
  print("  its page's first paint (page's clock):", warmPaint);
  print("app window, host running, front end loaded:", appFrontEnd);
  print("app window (20 assets), host running, loaded:", appWarm);
  print("one right after another: manager, front end:", warmNext);
  print("  app window, front end loaded:", appFrontEndNext);
  print("  app window (20 assets), loaded:", appWarmNext);
  std::printf("load after: %s\n", loadAverage().c_str());
  for (const auto* v : {&bare, &cold, &warm, &appFrontEnd, &appWarm, &warmNext, &appFrontEndNext, &appWarmNext})
    for (double ms : *v)
      if (ms < 0) return 1;
  return 0;
}
