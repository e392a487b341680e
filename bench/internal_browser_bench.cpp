// The internal browser's control route, in one run beside a bare WebKitGTK
// load of the same loopback page: the round trip of "status", of "navigate"
// with wait_ms 0 (answered once the navigation has started), and from that
// command until the page has loaded and reported itself (polling "status"),
// against the bare program's load of the page in a view already showing it.
//   build/bench/internal_browser_bench [runs, default 12]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "browser/launch_state.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "browser_process.h"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

void printMs(const char* what, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const double p90 = runs.empty() ? 0 : runs[std::min(runs.size() - 1, runs.size() * 9 / 10)];
  std::printf("%-44s median %8.2f ms  p90 %8.2f ms  (n=%zu)\n", what, median(runs), p90, runs.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 12;
  testing::TestRoot root;
  if (root.display().empty()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  LoopbackHttpServer pages;
  pages.get("/p", [](const TestRequest& req, HttpAnswer& res) {
    res.setHeader("Cache-Control", "no-store");
    res.setContent(measurePage("P" + req.queryValue("n")), "text/html; charset=utf-8");
  });
  pages.start();

  auto browser = startBrowserProcess(root.dir() / "quorvel.log");
  if (!browser) return 1;
  const pid_t pid = browser->pid;
  const int port = browser->controlPort;
  const std::string head = "X-Quorvel-Token: " + browser->state.token + "\r\n";
  auto command = [&](const Json& body) {
    auto r = test::rawSend(port, "POST", "/command", body.dump(), head);
    auto parsed = parseJson(r.body);
    return parsed ? *parsed : Json();
  };
  if (command({{"action", "open"}, {"timeout_ms", 20000}, {"wait_ms", 0}})["ok"] != true) {
    std::fprintf(stderr, "open failed\n");
    stopProcess(pid);
    return 1;
  }
  // Warm: one page shown and reported before anything is timed.
  command({{"action", "navigate"}, {"url", pages.url("/p?n=warm")}, {"wait_ms", 300}});

  std::vector<double> status, navigate, reported;
  for (int i = 0; i < runs * 10; ++i) {
    auto t0 = Clock::now();
    command({{"action", "status"}});
    status.push_back(millisSince(t0));
  }
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i);
    const std::string url = pages.url("/p?n=" + n);
    auto t0 = Clock::now();
    auto r = command({{"action", "navigate"}, {"url", url}, {"wait_ms", 0}});
    navigate.push_back(millisSince(t0));
    if (r["ok"] != true) continue;
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      auto s = command({{"action", "status"}})["status"];
      if (s["url"] == url && s["title"] == "P" + n) {
        reported.push_back(millisSince(t0));
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    // The series of the last navigation ends before the next one starts.
    std::this_thread::sleep_for(6500ms);
  }
  command({{"action", "close"}});
  for (auto end = Clock::now() + 10s; Clock::now() < end && ::kill(pid, 0) == 0;) std::this_thread::sleep_for(20ms);
  stopProcess(pid);

  // The bare program in the same run: one view, the same page loaded again and again.
  std::vector<double> bare;
  const std::string cmd = fmt::format("{} --loads {} '{}'", QUORVEL_BARE_WEBKIT, runs, pages.url("/p?n=bare"));
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p))
      if (std::string_view(line).starts_with("load ")) bare.push_back(std::atof(line + 5));
    ::pclose(p);
  }

  std::printf("load average: %s\n", loadAverage().c_str());
  printMs("control \"status\" round trip", status);
  printMs("control \"navigate\" wait_ms 0 round trip", navigate);
  printMs("\"navigate\" until the page reported itself", reported);
  printMs("bare WebKitGTK load of the same page", bare);
  return 0;
}
