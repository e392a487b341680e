// The browser window process's resident memory over many captures of a
// 1 MiB page (its source, document and text each uploaded and merged on the
// host), beside the same number of "execute" round trips of a script whose
// answer is one number, in the same process and run. After a warm-up, the
// RSS is sampled every tenth of the rounds; the figure is its spread and
// its drift from the warm level, with the peak between samples.
//   build/bench/internal_browser_capture_memory_bench [captures, default 1000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "browser/launch_state.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "browser_process.h"
#include "window_bench.h"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

// Visible text, not markup, so that every field of the capture is large.
std::string bigPage() {
  std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Grande</title></head><body>";
  for (int i = 0; body.size() < (std::size_t{1} << 20) - 64; ++i)
    body += fmt::format("<p>Parágrafo {} da página grande, com acentuação e um pouco de texto.</p>\n", i);
  return body + "</body></html>";
}

// A "Vm...:" field of the process's status in KiB, -1 when missing.
long statusOfKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}
long rssKiB(pid_t pid) { return statusOfKiB(pid, "VmRSS"); }

struct Round {
  std::vector<long> samples;  // KiB
  long peak = 0;              // the highest RSS in the round, KiB
  std::vector<double> ms;
  int failed = 0;
};

void printRound(const char* what, long warm, const Round& r) {
  const auto [lo, hi] = std::minmax_element(r.samples.begin(), r.samples.end());
  std::printf("%-34s n=%zu failed=%d  median %7.1f ms  RSS warm %6.1f MiB  min %+6.1f  max %+6.1f  end %+6.1f"
              "  peak %+6.1f MiB\n",
              what, r.ms.size(), r.failed, median(r.ms), warm / 1024.0, (*lo - warm) / 1024.0, (*hi - warm) / 1024.0,
              (r.samples.back() - warm) / 1024.0, (r.peak - warm) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  testing::TestRoot root;
  if (root.display().empty()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  const std::string big = bigPage();
  LoopbackHttpServer pages;
  pages.get("/big", [&big](const TestRequest&, HttpAnswer& res) {
    res.setHeader("Cache-Control", "no-store");
    res.setContent(big, "text/html; charset=utf-8");
  });
  pages.start();

  auto browser = startBrowserProcess(root.dir() / "quorvel.log");
  if (!browser) return 1;
  const pid_t pid = browser->pid;
  auto command = [&](const Json& body) { return browserCommand(*browser, body); };
  if (command({{"action", "navigate"}, {"url", pages.url("/big")}, {"timeout_ms", 30000}})["ok"] != true) {
    std::fprintf(stderr, "navigate failed\n");
    stopProcess(pid);
    return 1;
  }
  auto first = command({{"action", "capture"}, {"wait_ms", 0}, {"timeout_ms", 30000}});
  if (first["ok"] != true || first["capture"]["source"] != big) {
    std::fprintf(stderr, "capture failed: %s\n", first.dump().substr(0, 300).c_str());
    stopProcess(pid);
    return 1;
  }
  std::printf("page %zu bytes; captured text %zu bytes, document %zu bytes\n", big.size(),
              first["capture"]["text"].get<std::string>().size(),
              first["capture"]["rendered_html"].get<std::string>().size());

  auto run = [&](const Json& body, const char* slot) {
    Round r;
    // The peak starts anew from the present size.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto answer = command(body);
      r.ms.push_back(millisSince(t0));
      if (answer["ok"] != true || !answer.contains(slot)) ++r.failed;
      if ((i + 1) % std::max(1, rounds / 10) == 0) r.samples.push_back(rssKiB(pid));
    }
    r.peak = statusOfKiB(pid, "VmHWM");
    return r;
  };
  const Json captureBody = {{"action", "capture"}, {"wait_ms", 0}, {"timeout_ms", 30000}};
  const Json executeBody = {{"action", "execute"}, {"script", "1"}, {"wait_ms", 0}, {"timeout_ms", 30000}};

  // Warm-up: the allocator and the engine reach their working size.
  for (int i = 0; i < std::max(20, rounds / 20); ++i) command(captureBody);
  const long warmCapture = rssKiB(pid);
  const Round captures = run(captureBody, "capture");
  const long warmExecute = rssKiB(pid);
  const Round executes = run(executeBody, "execution");

  command({{"action", "close"}});
  for (auto end = Clock::now() + 10s; Clock::now() < end && ::kill(pid, 0) == 0;) std::this_thread::sleep_for(20ms);
  stopProcess(pid);

  std::printf("load average: %s\n", loadAverage().c_str());
  printRound("capture of the 1 MiB page", warmCapture, captures);
  printRound("execute \"1\" (reference)", warmExecute, executes);
  return 0;
}
