// The "web-get" route through the skill interface: the skill check, the
// request's refusals, and the job that fetches a loopback page.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/skills/road/skill_test_server.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Runs the skill server on a loopback port and drives it over HTTP: submit posts a request,
// finished polls the job it created, and the tests compare the outcome. Two apps hold different
// grants, and two further loopback servers act as the page to fetch and as one of the program's
// own servers. The own ports cover the skill server and the data server but not page_, which is
// why a loopback page can be fetched while the other two are refused.
class WebGetRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.get("/pagina", [](const TestRequest&, HttpAnswer& res) {
      // Sent twice on purpose: the fetch has to report both values under one key, as "a=1; b=2".
      res.addHeader("Set-Cookie", "a=1");
      res.addHeader("Set-Cookie", "b=2");
      res.setContent("<title>Oi</title>", "text/html");
    });
    page_.start();
    apps_ = scratch_.path() / "apps";
    fs::create_directories(apps_);
    // "demo" has web get alone; "outro" runs commands.
    SkillApiDeps deps;
    // Each app has exactly one skill, so "demo" has no right of its own to the commands that
    // "outro" may run.
    deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return (app == "demo" && key == "web_get") || (app == "outro" && key == "advanced_commands");
    };
    dataServer_.get("/.*", [](const TestRequest&, HttpAnswer& res) { res.setContent("dados", "text/plain"); });
    dataServer_.start();
    port_ = test::freeLoopbackPort();
    SkillsDeps skills{.processes = &launcher_};
    // The ports are read when the callback runs, not when it is set, so it needs the fixture alive
    // for as long as the server can call it.
    skills.ownServerPorts = [this] { return std::vector<int>{port_, dataServer_.port()}; };
    made_ = test::makeSkillTestServer(std::move(deps), {}, skills);
    made_.port = port_;
    ASSERT_TRUE(made_.server->Start(apps_, port_));
  }

  // The secret is made for the same app as the path, so the 403 for "outro" comes from the missing
  // skill and not from a mismatched secret.
  test::RawResponse submit(const std::string& app, const std::string& body) {
    return test::rawSend(port_, "POST", "/__quorvel__/api/skills/" + app + "/web-get/submit", body,
                         "Content-Type: application/json\r\n" + made_.secretHeader(app));
  }
  // Reads the id from the submit answer and asks for that job until it leaves "pending". The job
  // is declared outside the lambda so the last answer read survives the polling. The secret is
  // demo's, so this serves jobs submitted as "demo".
  Json finished(const test::RawResponse& accepted) {
    auto answer = Json::parse(accepted.body);
    const std::string id = answer["id"];
    Json job;
    test::eventually([&] {
      job = Json::parse(test::rawGet(port_, "/__quorvel__/api/skills/jobs/" + id, made_.secretHeader("demo")).body);
      return job["status"] != "pending";
    }, std::chrono::seconds(60), std::chrono::milliseconds(10));
    return job;
  }

  LoopbackHttpServer page_;
  LoopbackHttpServer dataServer_;  // stands for a data server's PHP
  FakeProcessLauncher launcher_;
  TempDir scratch_;
  fs::path apps_;
  int port_ = 0;
  // Declared last, so it is destroyed first: its server holds a pointer to launcher_ and a
  // callback that reads port_ and dataServer_.
  test::SkillTestServer made_;
};

TEST_F(WebGetRouteTest, FetchesThroughAJob) {
  // "Method" with a capital and "get" in lower case also show that key and verb are accepted in
  // either case.
  auto accepted = submit("demo", Json{{"url", page_.url("/pagina")}, {"Method", "get"}}.dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(Json::parse(accepted.body)["message"], "Solicitação recebida. Processando acesso web.");
  Json job = finished(accepted);
  EXPECT_EQ(job["status"], "success") << job.dump();
  EXPECT_EQ(job["skill"], "web-get");
  EXPECT_EQ(job["message"], "Conteúdo HTTP obtido com sucesso.");
  const Json& result = job["result"];
  EXPECT_EQ(result["engine"], "fetch");
  EXPECT_EQ(result["source"], "<title>Oi</title>");
  EXPECT_EQ(result["fetch"]["headers"]["Set-Cookie"], "a=1; b=2");
  EXPECT_EQ(result["fetch"]["status"], "200 OK");
  // wait_ms belongs to webview results; a plain fetch leaves it out.
  EXPECT_FALSE(result.contains("wait_ms"));
}

TEST_F(WebGetRouteTest, RefusesBeforeAnyJob) {
  struct Case {
    std::string app, body;
    int status;
    std::string text;  // the answer starts with it
  };
  // The "outro" body is valid by itself, so only the skill check can refuse it. The number in X-A
  // fails while the JSON is decoded, before any header rule; the parser's detail follows the
  // prefix, hence the comparison by start.
  const Case cases[] = {
      {"outro", R"({"url":"https://x.test"})", 403, "este app não tem a habilidade Web get habilitada"},
      {"demo", R"({"url":"ftp://x.test/a"})", 400, "a habilidade web get aceita apenas URLs http:// ou https://"},
      {"demo", R"({"url":"https://x.test","method":"OPTIONS"})", 400, "method inválido para web get"},
      {"demo", R"({"url":"https://x.test","headers":{"X-A":1}})", 400, "json inválido: "},
      {"demo", "", 400, "json inválido: corpo vazio"},
  };
  for (const auto& c : cases) {
    auto r = submit(c.app, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << ": " << r.body;
  }
  // A refusal is answered directly in the submit response, so the job list stays empty.
  EXPECT_EQ(made_.jobs->size(), 0u);
}

// The fixture supplies no hidden browser. The page itself can be fetched, so the missing capture
// is what ends the job, and the submit is still accepted with 200 because that is found out only
// while the job runs.
TEST_F(WebGetRouteTest, WebviewWithoutHiddenViewsEndsTheJobWithItsText) {
  auto accepted = submit("demo", Json{{"url", page_.url("/pagina")}, {"action", "webview"}}.dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  Json job = finished(accepted);
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["message"], "app indisponível para captura via navegador oculto");
  EXPECT_TRUE(job["result"].is_null());
}

// An app granted only web get cannot reach the program's own servers to act
// as another app: aimed at the local server, or sent there by a redirect,
// the job is refused and nothing runs.
TEST_F(WebGetRouteTest, NeverReachesTheProgramsOwnServers) {
  const std::string command = "/__quorvel__/api/skills/outro/advanced-commands/submit";
  // 307 makes the client repeat the same method and body at the new address, so a followed
  // redirect would deliver the POST with its command intact. A 302 is commonly turned into a GET
  // and would not test that.
  page_.post("/redirect", [&](const TestRequest&, HttpAnswer& res) {
    res.status = 307;
    res.setContent("<p>movido</p>", "text/html");
    res.setHeader("Location", "http://127.0.0.1:" + std::to_string(port_) + command);
  });
  const std::string local = std::to_string(port_), data = std::to_string(dataServer_.port());
  struct Case {
    std::string name, url, refused;  // refused: the address in the job's message
  };
  const Case cases[] = {
      {"the local server", "http://127.0.0.1:" + local + command, "127.0.0.1:" + local},
      {"the local server by name", "http://localhost:" + local + command, ":" + local},
      {"the local server as a number", "http://2130706433:" + local + command, "127.0.0.1:" + local},
      {"redirected to the local server", page_.url("/redirect"), "127.0.0.1:" + local},
      {"a data server", "http://127.0.0.1:" + data + "/index.php", "127.0.0.1:" + data},
  };
  for (const auto& c : cases) {
    // Taken anew for each case because finished jobs stay counted. A command that got through
    // would add a second job, so growth by exactly one shows that only the web get was recorded.
    const size_t before = made_.jobs->size();
    auto accepted = submit("demo", Json{{"url", c.url}, {"method", "POST"}, {"body", R"({"command":"touch"})"}}.dump());
    ASSERT_EQ(accepted.status, 200) << c.name << ": " << accepted.body;
    Json job = finished(accepted);
    EXPECT_EQ(job["status"], "error") << c.name;
    const std::string message = job["message"];
    // The refusal arrives as a failed fetch inside the job, not as a refused submit: the address
    // is judged when connecting, which is also what catches the redirect.
    EXPECT_TRUE(message.starts_with("falha ao acessar a URL: POST ")) << c.name << ": " << message;
    EXPECT_NE(message.find(c.refused + " é um servidor do próprio Quorvel"), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(made_.jobs->size(), before + 1) << c.name << ": no job but the web get's";
  }
  // Checked after the loop, so it covers all the cases together.
  EXPECT_TRUE(launcher_.runs().empty()) << "nothing ran";
  EXPECT_EQ(dataServer_.requests(), 0);
}

}  // namespace
}  // namespace quorvel
