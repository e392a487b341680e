// The internal browser's commanding side measured in one run, against one
// control server on the program's HTTP engine that answers "execute" at once:
//  - the control route's own execute: one POST of the command, as a bare
//    client sends it (the reference);
//  - the client's execute: the launch-state file read, the probe, then the command;
//  - the skill's execute job round trip: submit, then polls until it is no
//    longer pending, through the skill interface and the same client.
// What the page itself costs (a real browser process) comes on top of all three.
//   build/bench/internal_browser_client_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include <fmt/core.h>

#include "app/internal_browser_port.h"
#include "base/http_client.h"
#include "base/json.h"
#include "browser/launch_state.h"
#include "skills/road/skill_routes.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

#include "skill_job_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using quorvel::bench::micros;
using quorvel::bench::Spread;
using quorvel::bench::spread;

namespace {

constexpr std::string_view kToken = "00112233445566778899";

void print(std::string_view what, const Spread& s) {
  std::cout << fmt::format("{:<48} median {:>8.0f} us   p99 {:>8.0f} us\n", what, s.median, s.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  quorvel::TempDir root;
  quorvel::ScopedEnv appData{"APPDATA", root.path().string()};

  quorvel::LoopbackHttpServer control;
  control.post("/command", [](const quorvel::TestRequest& req, quorvel::HttpAnswer& res) {
    if (req.header("X-Quorvel-Token") != kToken) {
      res.status = 401;
      res.setContent("nao autorizado\n", "text/plain; charset=utf-8");
      return;
    }
    res.setContent(R"({"ok":true,"status":{"open":false,"url":"","title":"","window_state":"","x":0,"y":0,"width":0,"height":0},)"
                   R"("execution":{"url":"http://127.0.0.1/","title":"P","result_type":"number","result_text":"2","result_json":"2"}})"
                   "\n",
                   "application/json; charset=utf-8");
  });
  control.start();
  if (!quorvel::writeInternalBrowserLaunchState(::getpid(), control.base(), kToken)) return 1;

  auto client = std::make_shared<const quorvel::InternalBrowserClient>(quorvel::BrowserClientDeps{});
  const auto routes = quorvel::skillRoutes({.internalBrowser = quorvel::internalBrowserSkillPort(client)});
  quorvel::SkillApiDeps deps;
  deps.appHasSkill = [](std::string_view, std::string_view) -> quorvel::Result<bool> { return true; };
  deps.routes = routes;
  auto made = quorvel::test::makeSkillTestServer(std::move(deps));
  fs::create_directories(root.path() / "apps");
  made.port = quorvel::test::freeLoopbackPort();
  if (!made.server->Start(root.path() / "apps", made.port)) return 1;

  const std::string command = R"({"action":"execute","script":"return 1 + 1","timeout_ms":20000,"wait_ms":0})";
  std::vector<double> bare, viaClient, viaSkill;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    quorvel::HttpClient http(25s);
    http.setFollowRedirects(false);
    auto answer = http.post(control.url("/command"), command,
                            {{"Content-Type", "application/json"}, {"X-Quorvel-Token", std::string(kToken)}}, 1 << 20);
    if (!answer || answer->status != 200) return 2;
    bare.push_back(micros(t0));

    t0 = Clock::now();
    if (!client->execute("return 1 + 1", 20s, 0ms)) return 3;
    viaClient.push_back(micros(t0));

    t0 = Clock::now();
    auto accepted = quorvel::test::submitSkill(made, "demo", "internal-browser",
                                               R"({"action":"execute","script":"return 1 + 1","wait_ms":0})");
    auto id = quorvel::parseJson(accepted.body);
    if (accepted.status != 200 || !id) return 4;
    const std::string poll = "/__quorvel__/api/skills/jobs/" + std::string((*id)["id"]);
    for (;;) {
      auto job = quorvel::parseJson(quorvel::test::rawGet(made.port, poll, made.secretHeader("demo")).body);
      if (!job) return 5;
      if ((*job)["status"] == "success") break;
      if ((*job)["status"] != "pending") return 6;
    }
    viaSkill.push_back(micros(t0));
  }
  std::cout << fmt::format("{} rounds of execute against one control server\n", rounds);
  print("control route's own execute (one POST)", spread(bare));
  print("client execute (file, probe, command)", spread(viaClient));
  print("skill execute job (submit to finished)", spread(viaSkill));
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::cout << fmt::format("load average {:.2f} {:.2f} {:.2f}\n", load[0], load[1], load[2]);
  return 0;
}
