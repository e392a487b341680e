// The internal browser's execute in one run against one real browser process
// (`quorvel --open-internal-browser` on a private X server) showing a loopback
// page, opened by a skill job:
//  - the control route's own execute: one POST of the command with the token
//    (the reference);
//  - the skill's execute job round trip: submit, then polls until it is no
//    longer pending, through the skill interface, the port and the client
//    (launch-state file, probe, command).
// Rounds alternate, so both see the same page and the same machine.
//   build/bench/internal_browser_skill_bench [rounds, default 200]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/internal_browser_port.h"
#include "base/json.h"
#include "skills/road/skill_routes.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "browser_process.h"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr std::string_view kScript = "document.title + ' ' + document.querySelectorAll('p').length";

void printMs(std::string_view what, std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  auto at = [&](double q) { return runs.empty() ? 0 : runs[std::min(runs.size() - 1, static_cast<size_t>(q * runs.size()))]; };
  std::printf("%-48s p50 %8.2f ms  p90 %8.2f ms  (n=%zu)\n", std::string(what).c_str(), at(0.5), at(0.9), runs.size());
}

// One job submitted and polled to its end; its record, or null.
Json finishedJob(const test::SkillTestServer& made, std::string_view body) {
  const int port = made.port;
  auto accepted = test::submitSkill(made, "bench", "internal-browser", body);
  auto id = parseJson(accepted.body);
  if (accepted.status != 200 || !id) return nullptr;
  const std::string poll = "/__quorvel__/api/skills/jobs/" + (*id)["id"].get<std::string>();
  for (auto end = Clock::now() + 60s; Clock::now() < end;) {
    auto job = parseJson(test::rawGet(port, poll, made.secretHeader("bench")).body);
    if (!job) return nullptr;
    if ((*job)["status"] != "pending") return *job;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  testing::TestRoot root;
  if (root.display().empty()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  LoopbackHttpServer pages;
  pages.get("/p", [](const TestRequest&, HttpAnswer& res) { res.setContent(measurePage("Medida"), "text/html; charset=utf-8"); });
  pages.start();
  auto browser = startBrowserProcess(root.dir() / "quorvel.log");
  if (!browser) return 1;
  const pid_t pid = browser->pid;

  // The skill as the program wires it; the process above is the one it finds.
  auto client = std::make_shared<const InternalBrowserClient>(BrowserClientDeps{});
  const auto routes = skillRoutes({.internalBrowser = internalBrowserSkillPort(client)});
  SkillApiDeps deps;
  deps.appHasSkill = [](std::string_view, std::string_view) -> Result<bool> { return true; };
  deps.routes = routes;
  auto made = test::makeSkillTestServer(std::move(deps));
  std::filesystem::create_directories(root.dir() / "apps");
  made.port = test::freeLoopbackPort();
  if (!made.server->Start(root.dir() / "apps", made.port)) {
    stopProcess(pid);
    return 1;
  }

  const Json opened = finishedJob(made, Json{{"action", "open"}, {"url", pages.url("/p")}, {"wait_ms", 500}}.dump());
  if (opened.is_null() || opened["status"] != "success" || opened["result"]["status"]["title"] != "Medida") {
    std::fprintf(stderr, "open failed: %s\n", opened.dump().c_str());
    stopProcess(pid);
    return 1;
  }

  const int control = browser->controlPort;
  const std::string head = "Content-Type: application/json\r\nX-Quorvel-Token: " + browser->state.token + "\r\n";
  const std::string command = Json{{"action", "execute"}, {"script", kScript}, {"timeout_ms", 20000}, {"wait_ms", 0}}.dump();
  const std::string job = Json{{"action", "execute"}, {"script", kScript}, {"wait_ms", 0}}.dump();
  const std::string want = "Medida 50";
  std::vector<double> bare, viaSkill;
  for (int i = 0; i < rounds + 5; ++i) {
    auto t0 = Clock::now();
    auto r = test::rawSend(control, "POST", "/command", command, head);
    const double own = millisSince(t0);
    auto parsed = parseJson(r.body);
    if (r.status != 200 || !parsed || (*parsed)["execution"]["result_text"] != want) {
      std::fprintf(stderr, "control execute failed: %s\n", r.body.c_str());
      break;
    }

    t0 = Clock::now();
    auto done = finishedJob(made, job);
    const double skill = millisSince(t0);
    if (done.is_null() || done["status"] != "success" || done["result"]["execution"]["result_text"] != want) {
      std::fprintf(stderr, "skill execute failed: %s\n", done.dump().c_str());
      break;
    }
    // The first few warm the page's bridge and both connections' paths.
    if (i < 5) continue;
    bare.push_back(own);
    viaSkill.push_back(skill);
  }
  (void)finishedJob(made, R"({"action":"close"})");
  for (auto end = Clock::now() + 10s; Clock::now() < end && ::kill(pid, 0) == 0;) std::this_thread::sleep_for(20ms);
  stopProcess(pid);
  made.server->Close();

  std::printf("%d rounds of execute on an open page of one real browser process\n", rounds);
  std::printf("load average: %s\n", loadAverage().c_str());
  printMs("control route's own execute (one POST)", bare);
  printMs("skill execute job (submit to finished)", viaSkill);
  return bare.size() == static_cast<size_t>(rounds) ? 0 : 2;
}
