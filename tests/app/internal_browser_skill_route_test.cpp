// The "internal-browser" skill route wired as the program wires it: the
// browser's own rules decide the refusals, and the commands reach a fake
// control server with the request's numbers read and capped.
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/internal_browser_port.h"
#include "browser/launch_state.h"
#include "skills/road/skill_routes.h"
#include "tests/skills/road/skill_route_checks.h"
#include "tests/support/fakes.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Written into the launch record and demanded by the fake server, so a command gets through only
// if the client took the token from that record.
constexpr std::string_view kToken = "00112233445566778899";

// Joins the real route, port and client to two fakes. A submitted job reaches the client, which
// has the launcher start a browser when it finds none; the fake start merely writes a record
// pointing at control_, and the client then posts its commands there. Refusals are seen as an
// absence of jobs, starts and commands.
class InternalBrowserSkillRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.post("/command", [this](const TestRequest& req, HttpAnswer& res) {
      if (req.header("X-Quorvel-Token") != kToken) {
        res.status = 401;
        res.setContent("nao autorizado\n", "text/plain; charset=utf-8");
        return;
      }
      // Status queries are answered but not recorded, so the tests can count exactly the commands
      // their requests caused.
      if (req.body != R"({"action":"status"})") {
        std::lock_guard lock(mu_);
        commands_.push_back(req.body);
      }
      // A failure inside an HTTP 200 answer. The space and newline around the text are there to
      // show that the job's message comes out trimmed.
      if (req.body.find(R"("calibration")") != std::string::npos) {
        res.setContent(R"({"ok":false,"error":" falha ao abrir o gerenciador de arquivos\n","status":{}})", "application/json");
        return;
      }
      // Every other command gets this one answer, even "close", so a result that differs from it
      // was not copied from the server.
      res.setContent(R"({"ok":true,"status":{"open":true,"url":"https://a.test/p","title":"P","window_state":"normal",)"
                     R"("x":0,"y":0,"width":800,"height":600},"execution":{"url":"https://a.test/p","title":"P",)"
                     R"("result_type":"number","result_text":"1","result_json":"1"}})" "\n",
                     "application/json; charset=utf-8");
    });
    // Has to run before any launch, because the record written then holds this server's address.
    control_.start();
    launcher_.onStart([this](const FakeProcessLauncher::Start&) {
      return writeInternalBrowserLaunchState(99, control_.base(), kToken);
    });
    auto client = std::make_shared<const InternalBrowserClient>(BrowserClientDeps{
        .launch = [this](std::string_view url) {
          return launchInternalBrowserWindow(launcher_, [] { return Result<fs::path>(fs::path("/usr/bin/quorvel")); }, url);
        }});
    routes_ = skillRoutes(SkillsDeps{.internalBrowser = internalBrowserSkillPort(client)});
    SkillApiDeps deps;
    // The permission key is spelled with an underscore, the route with a hyphen. Only "demo" has
    // it, which gives the refusals an app without the skill.
    deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return app == "demo" && key == "internal_browser";
    };
    deps.routes = routes_;
    fs::create_directories(root_.path() / "apps");
    made_ = test::startSkillTestServer(std::move(deps), root_.path() / "apps");
  }

  // Returns a copy made under the lock, since the control server's handler may be appending on
  // another thread.
  std::vector<std::string> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  Json run(std::string_view body) {
    auto accepted = test::submitSkill(made_, "demo", "internal-browser", body);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(accepted.status, 200) << body << ": " << accepted.body;
    return test::finishedSkillJob(made_, "demo", accepted);
  }

  TempDir root_;
  // Built from root_, so it has to stay declared after it.
  ScopedEnv appData_{"APPDATA", root_.path().string()};
  LoopbackHttpServer control_;
  FakeProcessLauncher launcher_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<SkillRoute> routes_;
  // Declared last and so destroyed first, before the routes, the launcher and the control server
  // its jobs use.
  test::SkillTestServer made_;
};

TEST_F(InternalBrowserSkillRoute, RefusalsComeBeforeAnyJobOrCommand) {
  // Each case gives the app, the body, the status and the text. A body without an action is still
  // checked for its address or size, and an empty size is refused like a zero one, whereas an
  // empty timeout falls back to a default in the next test.
  const test::SkillRefusalCase cases[] = {
      {"outro", "{}", 403, "este app não tem a habilidade Navegador Interno habilitada"},
      {"demo", R"({"action":" Open Now "})", 400, "acao do Navegador Interno invalida"},
      {"demo", R"({"action":"navigate"})", 400, "url obrigatoria para o Navegador Interno"},
      {"demo", R"({"url":"https://"})", 400, "url invalida para o Navegador Interno"},
      {"demo", R"({"url":"ftp://a.test/f"})", 400, "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank"},
      {"demo", R"({"action":"capture","url":"ftp://a.test/f"})", 400,
       "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank"},
      {"demo", R"({"action":"execute","script":"   "})", 400, "script obrigatorio para execute no Navegador Interno"},
      {"demo", R"({"width":0})", 400, "largura do Navegador Interno invalida"},
      {"demo", R"({"largura":""})", 400, "largura do Navegador Interno invalida"},
      {"demo", R"({"h":"0"})", 400, "altura do Navegador Interno invalida"},
  };
  test::expectSkillRefusals(made_, "internal-browser", cases);
  // Malformed values and broken JSON share a prefix but not the text after it, so they are checked
  // apart from the exact texts above.
  for (std::string_view body : {R"({"timeout_seconds":"vinte"})", R"({"wait_ms":[1]})", "[1"}) {
    auto r = test::submitSkill(made_, "demo", "internal-browser", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.body.starts_with("json invalido: ")) << body << ": " << r.body;
  }
  auto get = test::rawSend(made_.port, "GET", "/__quorvel__/api/skills/demo/internal-browser/submit", "",
                           made_.secretHeader("demo"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "metodo nao permitido\n");
  // Checked after all the refusals, so a single one that created a job, started a browser or sent
  // a command would show here.
  EXPECT_EQ(made_.jobs->size(), 0u);
  EXPECT_TRUE(launcher_.starts().empty());
  EXPECT_TRUE(commands().empty());
}

TEST_F(InternalBrowserSkillRoute, TheControlServerSeesTheNumbersReadAndCapped) {
  struct Case {
    // An empty command marks a body that must be refused.
    std::string body, command;
  };
  // Timeouts turn from seconds into milliseconds and stop at 90 seconds: 500 becomes 90000 and "7"
  // becomes 7000. Zero or empty gives the default 20000. The wait stops at 15000; -1 gives the
  // default 1200, but 0 is kept. "close" carries neither the address nor the wait, and its 5
  // seconds still go out as 20000.
  const Case cases[] = {
      {R"({"url":"a.test/p","timeout_seconds":500,"wait_ms":60000,"w":"800","altura":600,"window_state":"grande","STATE":"MAXIMIZADO"})",
       R"({"action":"open","url":"https://a.test/p","timeout_ms":90000,"wait_ms":15000,"window_state":"maximized",)"
       R"("width":800,"height":600,"has_width":true,"has_height":true})"},
      {R"({"action":"RELOAD","timeout_seconds":0,"wait_ms":-1})", R"({"action":"reload","timeout_ms":20000,"wait_ms":1200})"},
      {R"({"action":"back","timeout_seconds":"","wait_ms":0})", R"({"action":"back","timeout_ms":20000,"wait_ms":0})"},
      {R"({"action":"forward","timeout_seconds":1e0})", ""},
      {R"({"action":"navigate","url":"ABOUT:BLANK","x":-10,"y":"20","timeout_seconds":90})",
       R"({"action":"navigate","url":"about:blank","timeout_ms":90000,"wait_ms":1200,"window_state":"normal",)"
       R"("x":-10,"y":20,"has_x":true,"has_y":true})"},
      {R"({"action":"execute","script":"  return 1 ","wait_ms":"0","timeout_seconds":"7"})",
       R"({"action":"execute","script":"return 1","timeout_ms":7000,"wait_ms":0})"},
      {R"({"action":"close","timeout_seconds":5,"url":"https://a.test/p"})", R"({"action":"close","timeout_ms":20000})"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    auto accepted = test::submitSkill(made_, "demo", "internal-browser", c.body);
    if (c.command.empty()) {
      EXPECT_EQ(accepted.status, 400) << c.body << ": a fraction is no whole number";
      continue;
    }
    // The command is sent while the job runs, so the job has to finish before the commands are
    // read.
    Json job = test::finishedSkillJob(made_, "demo", accepted);
    EXPECT_EQ(job["status"], "success") << c.body << ": " << job.dump();
    auto seen = commands();
    // Counts accepted cases only, so each must add exactly one command. It is an ASSERT because
    // back() on an empty list is undefined.
    ASSERT_EQ(seen.size(), ++sent) << c.body;
    EXPECT_EQ(seen.back(), c.command) << c.body;
  }
  // The first command starts the browser and writes the record; the later ones find it and reuse
  // that server.
  EXPECT_EQ(launcher_.starts().size(), 1u) << "one browser process for every command";
}

TEST_F(InternalBrowserSkillRoute, ResultsCarryTheRecordsAndTheAddress) {
  Json opened = run(R"({"url":"a.test/p"})");
  EXPECT_EQ(opened["message"], "Navegador Interno aberto com sucesso.");
  EXPECT_EQ(opened["result"]["url"], "https://a.test/p");
  EXPECT_EQ(opened["result"]["status"]["title"], "P");
  EXPECT_EQ(launcher_.starts().at(0).args,
            (std::vector<std::string>{"--open-internal-browser", "aHR0cHM6Ly9hLnRlc3QvcA"}));

  Json executed = run(R"({"action":"execute","script":"return 1"})");
  EXPECT_EQ(executed["message"], "JavaScript executado no Navegador Interno.");
  EXPECT_EQ(executed["result"]["execution"]["result_json"], "1");
  // The address is left out of this result even though the server's answer contains one.
  EXPECT_FALSE(executed["result"].contains("url"));

  Json closed = run(R"({"action":"close"})");
  EXPECT_EQ(closed["message"], "Navegador Interno fechado.");
  // The fake server answers "close" with an open window of 800 by 600, so this blank status is
  // made on the program's side.
  EXPECT_EQ(closed["result"]["status"].dump(),
            R"({"height":0,"open":false,"title":"","url":"","width":0,"window_state":"","x":0,"y":0})");
  EXPECT_EQ(closed["result"]["action"], "close");
  EXPECT_EQ(closed["result"]["ok"], true);
  EXPECT_EQ(closed["result"]["skill"], "internal-browser");
}

TEST_F(InternalBrowserSkillRoute, JobsThatFindNoBrowserTogetherStartOne) {
  launcher_.onStart([this](const FakeProcessLauncher::Start&) {
    // The delay keeps the first start unfinished while the other jobs look for a browser; with an
    // instant record they might never overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a process takes a while to write its record
    return writeInternalBrowserLaunchState(99, control_.base(), kToken);
  });
  std::vector<test::RawResponse> accepted;
  // Submits all four before waiting for any, so that they can run at the same time.
  for (int i = 0; i < 4; ++i)
    accepted.push_back(test::submitSkill(made_, "demo", "internal-browser", R"({"action":"execute","script":"return 1"})"));
  for (const auto& a : accepted) {
    Json job = test::finishedSkillJob(made_, "demo", a);
    EXPECT_EQ(job["status"], "success") << job.dump();
  }
  EXPECT_EQ(launcher_.starts().size(), 1u);
  // Sharing one start must not merge the work: each job still sends its own command.
  EXPECT_EQ(commands().size(), 4u);
}

TEST_F(InternalBrowserSkillRoute, TheBrowsersRefusalEndsTheJobWithItsText) {
  Json job = run(R"({"action":"calibration"})");
  EXPECT_EQ(job["status"], "error") << job.dump();
  EXPECT_EQ(job["message"], "falha ao abrir o gerenciador de arquivos");
  EXPECT_TRUE(job["result"].is_null());
}

}  // namespace
}  // namespace quorvel
