// The internal browser's control route, in one run beside a bare WebKitGTK
// load of the same loopback page: the round trip of "status", of "navigate"
// with wait_ms 0 (answered once the navigation has started), and from that
// command until the page has loaded and reported itself (polling "status"),
// against the bare program's load of the page, at a new address each time
// as each "navigate" is, in a view already showing it.
// A capture is timed to the last byte of its reply; reading that JSON (3 MiB:
// source, document and text) is the client's own work and is not.
//   build/bench/internal_browser_bench [runs, default 12]
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// How long a page the bench navigates from has been shown: the reload before
// it settles after 100 ms of quiet.
constexpr int kSettledBefore = 100;

void printMs(const char* what, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  const double p90 = runs.empty() ? 0 : runs[std::min(runs.size() - 1, runs.size() * 9 / 10)];
  std::printf("%-44s median %8.2f ms  p90 %8.2f ms  (n=%zu)\n", what, median(runs), p90, runs.size());
}

// The bare program's start to its first load, in ms (negative when it failed).
double bareStart(const std::string& url) {
  const auto t0 = Clock::now();
  const std::string cmd = fmt::format("{} '{}'", QUORVEL_BARE_WEBKIT, url);
  double out = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p))
      if (std::string_view(line).starts_with("loaded")) out = millisSince(t0);
    ::pclose(p);
  }
  return out;
}

void endProcess(pid_t pid, const std::function<Json(const Json&)>& command) {
  command({{"action", "close"}});
  for (auto end = Clock::now() + 10s; Clock::now() < end && ::kill(pid, 0) == 0;) std::this_thread::sleep_for(20ms);
  stopProcess(pid);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 12;
  const int colds = std::max(3, runs / 3);
  testing::TestRoot root;
  if (root.display().empty()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  const std::string big(std::size_t{1} << 20, 'x');
  LoopbackHttpServer pages;
  pages.get("/p", [](const TestRequest& req, HttpAnswer& res) {
    res.setHeader("Cache-Control", "no-store");
    res.setContent(measurePage("P" + req.queryValue("n")), "text/html; charset=utf-8");
  });
  pages.get("/big", [&](const TestRequest&, HttpAnswer& res) {
    res.setContent("<!doctype html><html><head><title>Grande</title></head><body><p>" + big + "</p></body></html>",
                   "text/html; charset=utf-8");
  });
  pages.start();

  // From cold: the process started, then "open" with the address and the default wait.
  std::vector<double> cold;
  for (int i = 0; i < colds; ++i) {
    const auto t0 = Clock::now();
    auto started = startBrowserProcess(root.dir() / "quorvel.log");
    if (!started) return 1;
    auto command = [&](const Json& body) { return browserCommand(*started, body); };
    auto r = command({{"action", "open"}, {"url", pages.url("/p?n=cold" + std::to_string(i))}});
    if (r["ok"] == true) cold.push_back(millisSince(t0));
    endProcess(started->pid, command);
  }

  auto browser = startBrowserProcess(root.dir() / "quorvel.log");
  if (!browser) return 1;
  const pid_t pid = browser->pid;
  auto command = [&](const Json& body) { return browserCommand(*browser, body); };
  if (command({{"action", "open"}, {"timeout_ms", 20000}, {"wait_ms", 0}})["ok"] != true) {
    std::fprintf(stderr, "open failed\n");
    stopProcess(pid);
    return 1;
  }
  // Warm: one page shown and reported before anything is timed.
  command({{"action", "navigate"}, {"url", pages.url("/p?n=warm")}});

  std::vector<double> status, navigateNoWait, reported;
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
    navigateNoWait.push_back(millisSince(t0));
    if (r["ok"] != true) continue;
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      auto s = command({{"action", "status"}})["status"];
      if (s["url"] == url && s["title"] == "P" + n) {
        reported.push_back(millisSince(t0));
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    // Settled before the next one.
    command({{"action", "reload"}});
  }
  // Each with the default wait (none given).
  std::vector<double> navigate, reload, back, forward;
  auto timed = [&](std::vector<double>& into, const Json& body) {
    auto t0 = Clock::now();
    auto r = command(body);
    if (r["ok"] == true) into.push_back(millisSince(t0));
    else std::fprintf(stderr, "%s: %s\n", body.dump().c_str(), r.dump().c_str());
  };
  for (int i = 0; i < runs; ++i) {
    timed(navigate, {{"action", "navigate"}, {"url", pages.url("/p?n=d" + std::to_string(i))}});
    timed(reload, {{"action", "reload"}});
    timed(back, {{"action", "back"}});
    timed(forward, {{"action", "forward"}});
  }
  // A capture of a page with 1 MiB of text.
  std::vector<double> capture;
  command({{"action", "navigate"}, {"url", pages.url("/big")}});
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto answer = test::rawSend(browser->controlPort, "POST", "/command",
                                Json{{"action", "capture"}, {"wait_ms", 0}}.dump(),
                                "X-Quorvel-Token: " + browser->state.token + "\r\n");
    const double took = millisSince(t0);
    auto r = parseJson(answer.body).value_or(Json());
    if (r["ok"] == true && r["capture"].value("text", "").size() == big.size()) capture.push_back(took);
  }
  endProcess(pid, command);

  // The bare program in the same run: its start to the first load, and one
  // view loading the page again and again, each time at a new address: back
  // to back, and each load as long after the one before as a "navigate"
  // above came after the reload before it had settled.
  std::vector<double> bareCold;
  for (int i = 0; i < colds; ++i)
    if (double ms = bareStart(pages.url("/p?n=bare")); ms >= 0) bareCold.push_back(ms);
  auto bareLoads = [&](int apartMs) {
    std::vector<double> out;
    const std::string cmd =
        fmt::format("{} --loads {} --apart {} '{}'", QUORVEL_BARE_WEBKIT, runs, apartMs, pages.url("/p?n=bare"));
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, p))
        if (std::string_view(line).starts_with("load ")) out.push_back(std::atof(line + 5));
      ::pclose(p);
    }
    return out;
  };
  const std::vector<double> bare = bareLoads(0), bareApart = bareLoads(kSettledBefore);

  std::printf("load average: %s\n", loadAverage().c_str());
  printMs("\"open\" from cold, default wait", cold);
  printMs("bare WebKitGTK start and first load", bareCold);
  printMs("control \"status\" round trip", status);
  printMs("control \"navigate\" wait_ms 0 round trip", navigateNoWait);
  printMs("\"navigate\" until the page reported itself", reported);
  printMs("bare WebKitGTK load of the page, new address", bare);
  printMs(fmt::format("  the same, each {} ms after the one before", kSettledBefore).c_str(), bareApart);
  printMs("\"navigate\", default wait", navigate);
  printMs("\"reload\", default wait", reload);
  printMs("\"back\", default wait", back);
  printMs("\"forward\", default wait", forward);
  printMs("\"capture\" of 1 MiB of text", capture);
  std::printf("cold open / bare start %.2f x; page reported / bare load %.2f x (back to back), %.2f x (apart)\n",
              median(cold) / median(bareCold), median(reported) / median(bare), median(reported) / median(bareApart));
  return 0;
}
