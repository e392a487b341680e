// The "internal-browser" skill: how a body is read (aliases, number caps),
// which command each action sends and the job's result, over a recording port.
#include "skills/internal_browser/internal_browser_skill.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/identifier.h"
#include "skills/road/skill_routes.h"
#include "tests/skills/road/skill_route_checks.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::string describe(const InternalBrowserSkillWindow& w) {
  std::string out = "url=" + w.url + " state=" + w.windowState;
  if (w.hasX) out += " x=" + std::to_string(w.x);
  if (w.hasY) out += " y=" + std::to_string(w.y);
  if (w.hasWidth) out += " w=" + std::to_string(w.width);
  if (w.hasHeight) out += " h=" + std::to_string(w.height);
  return out;
}

// Records every command; the rules are stand-ins: a blank address is refused
// unless allowed, "ftp:" is refused, and the window state is the first text given.
class RecordingPort : public InternalBrowserPort {
 public:
  Result<std::string> normalizeURL(std::string_view text, bool allowEmpty) const override {
    std::string t(trimSpace(text));
    if (t.empty() && !allowEmpty) return fail("url obrigatoria para o Navegador Interno");
    if (t.starts_with("ftp:")) return fail("o Navegador Interno aceita apenas URLs http://, https:// ou about:blank");
    return t;
  }
  std::string normalizeWindowState(const std::vector<std::string>& texts) const override {
    std::lock_guard lock(mu_);
    states.push_back(texts);
    for (const auto& t : texts)
      if (!t.empty()) return t;
    return "normal";
  }
  Result<OrderedJson> open(const InternalBrowserSkillWindow& w, milliseconds t, milliseconds s) override {
    return answer("open " + describe(w), t, s);
  }
  Result<OrderedJson> navigate(const InternalBrowserSkillWindow& w, milliseconds t, milliseconds s) override {
    return answer("navigate " + describe(w), t, s);
  }
  Result<OrderedJson> reload(milliseconds t, milliseconds s) override { return answer("reload", t, s); }
  Result<OrderedJson> goBack(milliseconds t, milliseconds s) override { return answer("back", t, s); }
  Result<OrderedJson> goForward(milliseconds t, milliseconds s) override { return answer("forward", t, s); }
  Result<OrderedJson> execute(std::string_view script, milliseconds t, milliseconds s) override {
    return answer("execute " + std::string(script), t, s);
  }
  Result<OrderedJson> capture(milliseconds t, milliseconds s) override { return answer("capture", t, s); }
  Result<OrderedJson> exportCalibration(milliseconds t, milliseconds s) override { return answer("calibration", t, s); }
  Result<OrderedJson> close() override { return answer("close", 0ms, 0ms); }

  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::string>> states;
  std::vector<std::string> calls;
  std::optional<Error> failure;

 private:
  Result<OrderedJson> answer(std::string what, milliseconds t, milliseconds s) {
    std::lock_guard lock(mu_);
    calls.push_back(what + " " + std::to_string(t.count()) + "/" + std::to_string(s.count()));
    if (failure) return fail(*failure);
    OrderedJson record;
    record["zeta"] = what;  // a record keeps its own order inside the sorted result
    record["alpha"] = 1;
    return record;
  }
};

Result<NormalizedInternalBrowserRequest> readBody(std::string_view body, const RecordingPort& port) {
  auto object = LenientObject::parse(body);
  if (!object) return fail(object.error());
  auto request = decodeInternalBrowserRequest(*object);
  if (!request) return fail(request.error());
  return normalizeInternalBrowserRequest(*request, port);
}

TEST(InternalBrowserSkillRequest, TimeLimitAndSettleTimeReadings) {
  struct Case {
    std::string body;
    milliseconds timeout, settle;
  };
  const Case cases[] = {
      {"{}", 20s, 1200ms},
      {R"({"timeout_seconds":0})", 20s, 1200ms},
      {R"({"timeout_seconds":-5})", 20s, 1200ms},
      {R"({"timeout_seconds":""})", 20s, 1200ms},
      {R"({"timeout_seconds":"0"})", 20s, 1200ms},
      {R"({"timeout_seconds":null})", 20s, 1200ms},
      {R"({"timeout_seconds":1})", 1s, 1200ms},
      {R"({"timeout_seconds":" 45 "})", 45s, 1200ms},
      {R"({"timeout_seconds":90})", 90s, 1200ms},
      {R"({"timeout_seconds":500})", 90s, 1200ms},
      {R"({"timeout_seconds":9223372036854775807})", 90s, 1200ms},
      {R"({"wait_ms":-1})", 20s, 1200ms},
      {R"({"wait_ms":0})", 20s, 0ms},
      {R"({"wait_ms":"0"})", 20s, 0ms},
      {R"({"wait_ms":""})", 20s, 0ms},
      {R"({"wait_ms":250})", 20s, 250ms},
      {R"({"wait_ms":15000})", 20s, 15000ms},
      {R"({"wait_ms":60000})", 20s, 15000ms},
      {R"({"wait_ms":9223372036854775807})", 20s, 15000ms},
  };
  RecordingPort port;
  for (const auto& c : cases) {
    auto n = readBody(c.body, port);
    ASSERT_TRUE(n) << c.body << ": " << n.error().text();
    EXPECT_EQ(n->timeout, c.timeout) << c.body;
    EXPECT_EQ(n->settle, c.settle) << c.body;
  }
}

TEST(InternalBrowserSkillRequest, RefusesWithTheFirstFailingCheck) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"fechar"})", "acao do Navegador Interno invalida"},
      {R"({"action":"Open now"})", "acao do Navegador Interno invalida"},
      {R"({"action":"navigate"})", "url obrigatoria para o Navegador Interno"},
      {R"({"action":"navigate","url":"   "})", "url obrigatoria para o Navegador Interno"},
      {R"({"action":"capture","url":"ftp://x.test"})",
       "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank"},
      {R"({"action":"execute","script":"  \n "})", "script obrigatorio para execute no Navegador Interno"},
      {R"({"action":"execute"})", "script obrigatorio para execute no Navegador Interno"},
      {R"({"width":0})", "largura do Navegador Interno invalida"},
      {R"({"largura":""})", "largura do Navegador Interno invalida"},
      {R"({"w":-800})", "largura do Navegador Interno invalida"},
      {R"({"height":0,"width":0})", "largura do Navegador Interno invalida"},
      {R"({"h":""})", "altura do Navegador Interno invalida"},
      {R"({"altura":-1})", "altura do Navegador Interno invalida"},
      // The action is checked before the address.
      {R"({"action":"x","url":"ftp://x.test"})", "acao do Navegador Interno invalida"},
  };
  RecordingPort port;
  for (const auto& [body, text] : cases) {
    auto n = readBody(body, port);
    ASSERT_FALSE(n) << body;
    EXPECT_EQ(n.error().text(), text) << body;
  }
  for (std::string_view letters : {R"({"timeout_seconds":"20s"})", R"({"wait_ms":"x"})", R"({"width":"8OO"})"})
    EXPECT_FALSE(readBody(letters, port)) << letters;
}

TEST(InternalBrowserSkillRequest, ActionWordsAliasesAndWindowNumbers) {
  struct Case {
    std::string body;
    std::string action, window;
  };
  const Case cases[] = {
      {"{}", "open", "url= state=normal"},
      {R"({"action":"  RELOAD "})", "reload", "url= state=normal"},
      {R"({"action":"Back","url":" https://a.test/ "})", "back", "url=https://a.test/ state=normal"},
      {R"({"width":null,"w":800})", "open", "url= state=normal w=800"},
      {R"({"width":1024,"w":800})", "open", "url= state=normal w=1024"},
      {R"({"largura":"640","altura":480})", "open", "url= state=normal w=640 h=480"},
      {R"({"height":300,"h":200,"altura":100})", "open", "url= state=normal h=300"},
      {R"({"x":-20,"y":"5"})", "open", "url= state=normal x=-20 y=5"},
      {R"({"x":0})", "open", "url= state=normal x=0"},
      {R"({"w":99999999999})", "open", "url= state=normal w=2147483647"},
  };
  RecordingPort port;
  for (const auto& c : cases) {
    auto n = readBody(c.body, port);
    ASSERT_TRUE(n) << c.body << ": " << n.error().text();
    EXPECT_EQ(n->action, c.action) << c.body;
    EXPECT_EQ(describe(n->window), c.window) << c.body;
  }
  port.states.clear();
  ASSERT_TRUE(readBody(R"({"window_state":"grande","STATE":"MAXIMIZADO","estado":"minimizado"})", port));
  EXPECT_EQ(port.states, (std::vector<std::vector<std::string>>{{"grande", "MAXIMIZADO", "minimizado"}}));
}

TEST(InternalBrowserSkillRun, EachActionSendsItsCommandAndNamesItsRecord) {
  struct Case {
    std::string body;
    std::string call, key, message;
  };
  const Case cases[] = {
      {R"({"url":"https://a.test/","w":800,"h":600,"wait_ms":0})", "open url=https://a.test/ state=normal w=800 h=600 20000/0",
       "status", "Navegador Interno aberto com sucesso."},
      {R"({"action":"navigate","url":"https://a.test/","x":1,"y":2,"timeout_seconds":30})",
       "navigate url=https://a.test/ state=normal x=1 y=2 30000/1200", "status",
       "Navegador Interno navegou para a URL solicitada."},
      {R"({"action":"reload","url":"https://a.test/"})", "reload 20000/1200", "status",
       "Pagina recarregada no Navegador Interno."},
      {R"({"action":"back"})", "back 20000/1200", "status", "Comando Voltar enviado ao Navegador Interno."},
      {R"({"action":"forward"})", "forward 20000/1200", "status", "Comando Avancar enviado ao Navegador Interno."},
      {R"({"action":"execute","script":"  return document.title  ","wait_ms":5})", "execute return document.title 20000/5",
       "execution", "JavaScript executado no Navegador Interno."},
      {R"({"action":"capture"})", "capture 20000/1200", "capture", "Conteudo capturado no Navegador Interno."},
      {R"({"action":"calibration"})", "calibration 20000/1200", "calibration",
       "Dados de calibracao exportados pelo Navegador Interno."},
      {R"({"action":"close","url":"https://a.test/"})", "close 0/0", "status", "Navegador Interno fechado."},
  };
  for (const auto& c : cases) {
    RecordingPort port;
    auto n = readBody(c.body, port);
    ASSERT_TRUE(n) << c.body;
    auto outcome = runInternalBrowserSkill(*n, &port);
    ASSERT_TRUE(outcome) << c.body;
    EXPECT_EQ(port.calls, std::vector<std::string>{c.call}) << c.body;
    EXPECT_EQ(outcome->message, c.message);
    const OrderedJson& r = outcome->result;
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << r.dump();
    const OrderedJson record = {{"zeta", c.call.substr(0, c.call.rfind(' '))}, {"alpha", 1}};
    EXPECT_EQ(r[c.key].dump(), record.dump()) << c.body;
    EXPECT_EQ(r["action"], n->action);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["skill"], "internal-browser");
    EXPECT_EQ(r["ok"], true);
    // The address goes in whatever the action, and only when one was given.
    EXPECT_EQ(r.contains("url"), !n->window.url.empty()) << c.body;
    if (r.contains("url")) {
      EXPECT_EQ(r["url"], n->window.url);
    }
    EXPECT_EQ(keys.size(), r.contains("url") ? 6u : 5u) << r.dump();
  }
}

TEST(InternalBrowserSkillRun, TheClientsErrorIsTheJobsAndNoPortIsItsOwnText) {
  RecordingPort port;
  port.failure = Error("tempo esgotado aguardando a abertura do Navegador Interno");
  auto n = readBody(R"({"action":"capture"})", port);
  ASSERT_TRUE(n);
  auto failed = runInternalBrowserSkill(*n, &port);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.text(), "tempo esgotado aguardando a abertura do Navegador Interno");
  EXPECT_TRUE(failed.error().result.is_null());
  auto alone = runInternalBrowserSkill(*n, nullptr);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().error.text(), "app indisponivel para o Navegador Interno");
}

class InternalBrowserRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SkillApiDeps deps;
    deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return app == "demo" && key == "internal_browser";
    };
    routes_ = skillRoutes(SkillsDeps{.internalBrowser = port_});
    deps.routes = routes_;
    std::filesystem::create_directories(scratch_.path() / "apps");
    made_ = test::startSkillTestServer(std::move(deps), scratch_.path() / "apps");
  }

  std::shared_ptr<RecordingPort> port_ = std::make_shared<RecordingPort>();
  std::vector<SkillRoute> routes_;
  TempDir scratch_;
  test::SkillTestServer made_;
};

TEST_F(InternalBrowserRouteTest, AnswersWithoutAccentsAndRefusesBeforeAnyJob) {
  auto get = test::rawSend(made_.port, "GET", "/__quorvel__/api/skills/demo/internal-browser/submit", "",
                           made_.secretHeader("demo"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "metodo nao permitido\n");
  const test::SkillRefusalCase cases[] = {
      {"outro", "{}", 403, "este app não tem a habilidade Navegador Interno habilitada"},
      {"demo", R"({"action":"pular"})", 400, "acao do Navegador Interno invalida"},
      {"demo", R"({"action":"navigate"})", 400, "url obrigatoria para o Navegador Interno"},
      {"demo", R"({"width":0})", 400, "largura do Navegador Interno invalida"},
  };
  test::expectSkillRefusals(made_, "internal-browser", cases);
  auto letters = test::submitSkill(made_, "demo", "internal-browser", R"({"timeout_seconds":"dez"})");
  EXPECT_EQ(letters.status, 400);
  EXPECT_TRUE(letters.body.starts_with("json invalido: ")) << letters.body;
  EXPECT_EQ(made_.jobs->size(), 0u);
  EXPECT_TRUE(port_->calls.empty());
}

TEST_F(InternalBrowserRouteTest, AnEmptyBodyOpensTheWindowThroughAJob) {
  auto accepted = test::submitSkill(made_, "demo", "internal-browser", "{}");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(Json::parse(accepted.body)["message"], "Solicitacao recebida. Processando o Navegador Interno.");
  Json job = test::finishedSkillJob(made_, "demo", accepted);
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["status"], "success") << job.dump();
  EXPECT_EQ(job["message"], "Navegador Interno aberto com sucesso.");
  EXPECT_EQ(job["result"]["skill"], "internal-browser");
  EXPECT_TRUE(job["result"].contains("status"));
  EXPECT_FALSE(job["result"].contains("url"));
  EXPECT_EQ(port_->calls, std::vector<std::string>{"open url= state=normal 20000/1200"});
}

TEST_F(InternalBrowserRouteTest, AFailedCommandEndsTheJobWithItsText) {
  port_->failure = Error("nao autorizado");
  auto accepted = test::submitSkill(made_, "demo", "internal-browser", R"({"action":"reload"})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  Json job = test::finishedSkillJob(made_, "demo", accepted);
  EXPECT_EQ(job["status"], "error") << job.dump();
  EXPECT_EQ(job["message"], "nao autorizado");
  EXPECT_TRUE(job["result"].is_null());
}

}  // namespace
}  // namespace quorvel
