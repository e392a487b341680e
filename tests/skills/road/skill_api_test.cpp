#include "skills/road/skill_api.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/server/local_app_server.h"
#include "skills/scheme_links/scheme_links_skill.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "platform/process.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::rawGet;
using test::rawSend;

// A stand-in skill on the "smtp" route, to see the shared flow on its own.
struct TestRequest {
  std::string to;
  int64_t count = 0;
};

// Holds the threads that call wait until another thread opens it. It starts open, so a test that
// never touches it is not delayed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void wait() {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping and after each wake-up, so an already open gate
    // lets the caller straight through and a spurious wake-up does not.
    cv.wait(lock, [&] { return open; });
  }
  // The flag changes under the mutex so that a waiter cannot miss it between its check and its
  // sleep. The notification follows the unlock, so woken threads need not queue for a mutex still
  // held here.
  void set(bool value) {
    {
      std::lock_guard lock(mu);
      open = value;
    }
    cv.notify_all();
  }
};
// Global because the run function below captures nothing and so can reach only static state. The
// state therefore carries over between tests, which is why SetUp and TearDown both open it.
Gate gate;

// Builds the routes under test. The scheme links route gets the address of opener, so the opener
// must outlive the routes and every job they start.
std::vector<SkillRoute> testRoutes(DesktopOpener& opener) {
  std::vector<SkillRoute> routes{
      makeSkillRoute(SkillDef<TestRequest, TestRequest>{
          .key = "smtp_email",
          .route = "smtp",
          .received = "Solicitação recebida. <b>&</b>",
          .decode = [](const LenientObject& body) -> Result<TestRequest> {
            TestRequest r;
            // The first field that cannot be read ends the decoding, and its error becomes the
            // text after "json inválido: " in the answer. Names match in any case: the tests send
            // "To" and "TO".
            if (auto s = body.readString("to", r.to); !s) return fail(s.error());
            // Takes a number or a text holding one: " 3 " gives 3 and "+2" gives 2, while 5.0 is
            // refused. A missing count leaves the 0 from TestRequest.
            if (auto s = body.readFlexibleInt("count", r.count); !s) return fail(s.error());
            return r;
          },
          .validate = [](const TestRequest& r, std::string_view) -> Result<TestRequest> {
            // A body of "{}" or "null" decodes without error to an empty request, so this is the
            // check that turns it away, before a job exists.
            if (r.to.empty()) return fail("destinatário obrigatório");
            return r;
          },
          .run = [](const TestRequest& r, SkillContext& ctx) -> SkillResult {
            // Keeps the job pending for as long as a test holds the gate closed. The submission
            // has been answered by then, so the client is not blocked.
            gate.wait();
            // The spaces around the text are there to show that the job's message is trimmed: the
            // poll must read "servidor recusou".
            if (r.to == "falha") return std::unexpected(SkillFailure(Error("  servidor recusou  ")));
            // Keys keep the order in which they are set, so the poll shows to, count, app, while
            // the keys of the answer around them come in alphabetical order.
            OrderedJson result;
            result["to"] = r.to;
            result["count"] = r.count;
            result["app"] = ctx.appID;
            // Padded like the error above, and expected as "enviado" in the finished job.
            return SkillOutcome{" enviado ", result};
          },
      }),
      makeSkillRoute(SkillDef<TestRequest, TestRequest>{
          .key = "advanced_commands",
          .route = "advanced-commands",
          .bodyLimit = 16 << 20,
          .received = "Solicitação recebida. Processando comando avançado.",
          .decode = [](const LenientObject&) -> Result<TestRequest> { return TestRequest{}; },
          .validate = [](const TestRequest& r, std::string_view) -> Result<TestRequest> { return r; },
          .run = [](const TestRequest&, SkillContext&) -> SkillResult { return SkillOutcome{}; },
      }),
      makeSkillRoute(SkillDef<TestRequest, TestRequest>{
          .key = "internal_browser",
          .route = "internal-browser",
          .received = "Solicitacao recebida. Processando o Navegador Interno.",
          .unaccented = true,
          .decode = [](const LenientObject&) -> Result<TestRequest> { return TestRequest{}; },
          .validate = [](const TestRequest& r, std::string_view) -> Result<TestRequest> { return r; },
          .run = [](const TestRequest&, SkillContext&) -> SkillResult { return SkillOutcome{}; },
      }),
      schemeLinksRoute(&opener),
  };
  return routes;
}

// Starts a fresh server, job table and scratch directory for each test, so that the job counts
// checked at the end of a test include only its own submissions.
class SkillAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that stopped early may have left the gate closed.
    gate.set(true);
    routes_ = testRoutes(opener_);
    apps_ = scratch_.path() / "apps";
    fs::create_directories(apps_);
    SkillApiDeps deps;
    // Gives the three outcomes a lookup can have. "quebrado" fails whatever the skill is, because
    // it is tested first. "demo" has all but the internal browser, and every other app has only
    // scheme_links, so "outro" on smtp is refused.
    deps.appHasSkill = [this](std::string_view app, std::string_view key) -> Result<bool> {
      if (app == "quebrado") return fail("database is locked");
      return (app == "demo" && key != "internal_browser") || key == "scheme_links";
    };
    deps.routes = routes_;
    deps.remoteApps = [] { return std::vector<RemoteAppOrigin>{{"painel", "https://painel.example.com/app/"}}; };
    deps.dataServerOrigins = [] { return std::vector<PageOrigin>{{"http://127.0.0.1:8123", "demo"}}; };
    made_ = test::makeSkillTestServer(std::move(deps));
    // Set in both places before the start, so that the requests sent through port_ and the helpers
    // that read made_.port aim at the same server.
    made_.port = port_ = test::freeLoopbackPort();
    // A shared pointer of its own keeps the table readable even after TearDown has dropped the
    // server.
    jobs_ = made_.jobs;
    ASSERT_TRUE(made_.server->Start(apps_, port_));
    base_ = made_.server->BaseURL();
  }
  void TearDown() override {
    // Must come before the reset: a job still waiting at the gate could otherwise not finish while
    // the server goes away.
    gate.set(true);
    made_.server.reset();
  }

  // The header with the app's secret, as its own page sends it.
  std::string as(std::string_view app) const { return made_.secretHeader(app); }
  // Sends no secret unless the caller puts one in headers. Each header must end with "\r\n", as
  // the text goes into the request as it stands.
  test::RawResponse post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return rawSend(port_, "POST", target, body, headers);
  }
  // The secret is appended to the caller's headers, so a missing "\r\n" at their end would melt
  // the two lines into one.
  test::RawResponse postAs(std::string_view app, const std::string& target, const std::string& body,
                           const std::string& headers = "") {
    return rawSend(port_, "POST", target, body, headers + as(app));
  }
  // The quote before id keeps the pattern from matching inside "job_id". An answer without an id
  // gives an empty string, and the poll that follows then finds no job.
  std::string jobID(const test::RawResponse& accepted) {
    std::smatch m;
    std::regex_search(accepted.body, m, std::regex("\"id\":\"([^\"]+)\""));
    return m[1];
  }
  // Stops at the first answer that is not pending, which includes a 403 or a 404, so callers still
  // have to check what they got. The app must be the one that submitted the job, since its secret
  // goes with every poll.
  test::RawResponse pollUntilDone(const std::string& id, std::string_view app = "demo") {
    test::RawResponse r;
    test::eventually([&] {
      r = rawGet(port_, "/__quorvel__/api/skills/jobs/" + id, as(app));
      return r.body.find("\"status\":\"pending\"") == std::string::npos;
    }, std::chrono::seconds(60), std::chrono::milliseconds(10));
    return r;
  }
  size_t jobs() const { return jobs_->size(); }

  std::vector<SkillRoute> routes_;
  FakeDesktopOpener opener_;
  TempDir scratch_;
  fs::path apps_;
  int port_ = 0;
  std::string base_;
  test::SkillTestServer made_;
  std::shared_ptr<SkillJobTable> jobs_;
};

TEST_F(SkillAPITest, AcceptsASubmissionAndFinishesItsJob) {
  // "To" and the quoted " 3 " go through the lenient decoding; the result below must show them as
  // "to" and the number 3.
  auto accepted = postAs("demo", "/__quorvel__/api/skills/demo/smtp/submit", R"({"To":"ana@example.com","count":" 3 "})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.header("content-type"), "application/json; charset=utf-8");
  const std::string id = jobID(accepted);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{20}"))) << id;
  EXPECT_EQ(accepted.body, "{\"id\":\"" + id + "\",\"job_id\":\"" + id +
                               "\",\"message\":\"Solicitação recebida. \\u003cb\\u003e\\u0026\\u003c/b\\u003e\","
                               "\"ok\":true,\"poll_url\":\"" + base_ + "/__quorvel__/api/skills/jobs/" + id +
                               "\",\"status\":\"pending\"}\n");

  auto done = pollUntilDone(id);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header("content-type"), "application/json; charset=utf-8");
  std::smatch m;
  // The times cannot be known beforehand, so each is matched only by form: 19 characters out of
  // digits, colons, spaces and dashes. Everything else must match exactly, from the first brace to
  // the newline.
  ASSERT_TRUE(std::regex_match(
      done.body, m,
      std::regex("\\{\"app_id\":\"demo\",\"created_at\":\"[0-9: -]{19}\",\"finished_at\":\"[0-9: -]{19}\",\"id\":\"" + id +
                 "\",\"job_id\":\"" + id +
                 "\",\"message\":\"enviado\",\"result\":\\{\"to\":\"ana@example.com\",\"count\":3,\"app\":\"demo\"\\},"
                 "\"skill\":\"smtp\",\"status\":\"success\"\\}\n")))
      << done.body;
  // A trailing "/" after the id is fine.
  EXPECT_EQ(rawGet(port_, "/__quorvel__/api/skills/jobs/" + id + "/", as("demo")).status, 200);
}

TEST_F(SkillAPITest, PendingJobsShowNoResultAndFailedOnesTheirError) {
  // Closed before the submission, so the poll below surely sees the job unfinished, however fast
  // the worker is.
  gate.set(false);
  auto accepted = postAs("demo", "/__quorvel__/api/skills/demo/smtp/submit", R"({"to":"falha"})");
  const std::string id = jobID(accepted);
  auto pending = rawGet(port_, "/__quorvel__/api/skills/jobs/" + id, as("demo"));
  EXPECT_NE(pending.body.find("\"finished_at\":\"\""), std::string::npos) << pending.body;
  EXPECT_NE(pending.body.find("\"result\":null"), std::string::npos);
  EXPECT_NE(pending.body.find("\"status\":\"pending\""), std::string::npos);
  // Only now can the job run into its "falha" branch; polling for the end before this line would
  // wait in vain.
  gate.set(true);
  auto failed = pollUntilDone(id);
  EXPECT_NE(failed.body.find("\"message\":\"servidor recusou\",\"result\":null"), std::string::npos) << failed.body;
  EXPECT_NE(failed.body.find("\"status\":\"error\""), std::string::npos);
}

// Every way a request names its app is only checked against its secret.
TEST_F(SkillAPITest, ActsForTheAppWhoseSecretTheRequestCarries) {
  // Eight ways to address demo, or to name no app at all. "Demo" shows that ids are compared
  // without case, and the last row that a Referer of another host is ignored even when its path
  // names another app.
  const std::pair<std::string, std::string> same[] = {
      {"/__quorvel__/api/skills/Demo/smtp/submit", ""},
      {"/__quorvel__/api/skills/smtp/submit", ""},
      {"/__quorvel__/api/skills/current/smtp/submit", ""},
      {"/__quorvel__/api/skills/smtp/submit?app_id=demo", ""},
      {"/__quorvel__/api/skills/current/smtp/submit", "X-Quorvel-App-ID: demo\r\n"},
      {"/__quorvel__/api/skills/current/smtp/submit", "Referer: " + base_ + "/apps/demo/index.html\r\n"},
      {"/__quorvel__/api/skills/current/smtp/submit", "Referer: " + base_ + "/index.html\r\n"},
      // A page of another site names no app of this server.
      {"/__quorvel__/api/skills/current/smtp/submit", "Referer: http://example.com/apps/outro/\r\n"},
  };
  for (const auto& [target, headers] : same) {
    auto accepted = postAs("demo", target, R"({"to":"a"})", headers);
    ASSERT_EQ(accepted.status, 200) << target << " " << headers << " " << accepted.body;
    // The 200 alone would not show for whom the skill ran, so the app is read back from the
    // finished job.
    EXPECT_NE(pollUntilDone(jobID(accepted)).body.find("\"app_id\":\"demo\""), std::string::npos) << target;
  }
  const std::string refusal = "a página do app demo não pode agir pelo app outro\n";
  // Each of these names outro somewhere while carrying demo's secret. One conflicting name is
  // enough: in two of them the path says demo, and the query or the Referer still gets the request
  // refused.
  const std::pair<std::string, std::string> other[] = {
      {"/__quorvel__/api/skills/outro/smtp/submit", ""},
      {"/__quorvel__/api/skills/smtp/submit?app_id=outro", ""},
      {"/__quorvel__/api/skills/demo/smtp/submit?app_id=outro", ""},
      {"/__quorvel__/api/skills/current/smtp/submit", "X-Quorvel-App-ID: Outro\r\n"},
      {"/__quorvel__/api/skills/demo/smtp/submit", "Referer: " + base_ + "/apps/outro/\r\n"},
  };
  for (const auto& [target, headers] : other) {
    auto refused = postAs("demo", target, R"({"to":"a"})", headers);
    EXPECT_EQ(refused.status, 403) << target << " " << headers;
    EXPECT_EQ(refused.body, refusal) << target << " " << headers;
  }
  // One job for each accepted request and none for the refused ones, which shows that the identity
  // check comes before the job is created.
  EXPECT_EQ(jobs(), std::size(same));
}

TEST_F(SkillAPITest, RefusesWithTheTextsOfTheInterface) {
  // Spaces that fill a body to one byte past 1 MiB: the nine bytes of {"to":"a" and the closing
  // brace make 10, and 10 + 1048567 = 1048577.
  const std::string big(1048577 - 10, ' ');
  const std::string noSecret =
      "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele\n";
  struct Case {
    std::string method, target, body;
    std::string as;  // whose secret it carries; none when empty
    std::string headers;
    int status;
    std::string answer;
  };
  // Several rows break two rules at once and so fix the order of the checks. GET on outro's smtp
  // answers 405, not 403, so the method comes before the skill. POST of "{}" for outro answers
  // 403, not 400, so the skill comes before the body. An empty secret header counts as a wrong
  // secret, not as a missing one.
  const Case cases[] = {
      {"POST", "/__quorvel__/api/skills/", "{}", "", "", 404, "404 page not found\n"},
      {"POST", "/__quorvel__/api/skills///", "{}", "", "", 404, "404 page not found\n"},
      {"POST", "/__quorvel__/api/skills/demo/SMTP/submit", "{}", "demo", "", 404, "404 page not found\n"},
      {"POST", "/__quorvel__/api/skills/x/demo/smtp/submit", "{}", "demo", "", 404, "404 page not found\n"},
      {"POST", "/__quorvel__/api/skills/demo/data-server/submit", "{}", "demo", "", 404, "404 page not found\n"},
      {"POST", "/__quorvel__/api/skills/demo/imap/submit", "{}", "demo", "", 404, "404 page not found\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/send", "{}", "demo", "", 404, "404 page not found\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", "{}", "", "", 403, noSecret},
      {"POST", "/__quorvel__/api/skills/smtp/submit", "{}", "", "", 403, noSecret},
      {"POST", "/__quorvel__/api/skills/current/smtp/submit", "{}", "", "X-Quorvel-App-ID: demo\r\n", 403, noSecret},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", "{}", "", "X-Quorvel-App-Secret: " + std::string(64, 'a') + "\r\n",
       403, "chave do app inválida\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", "{}", "", "X-Quorvel-App-Secret: \r\n", 403,
       "chave do app inválida\n"},
      {"GET", "/__quorvel__/api/skills/outro/smtp/submit", "", "outro", "", 405, "método não permitido\n"},
      {"GET", "/__quorvel__/api/skills/demo/internal-browser/submit", "", "demo", "", 405, "metodo nao permitido\n"},
      {"POST", "/__quorvel__/api/skills/outro/smtp/submit", "{}", "outro", "", 403,
       "este app não tem a habilidade Enviar e-mails via SMTP habilitada\n"},
      {"POST", "/__quorvel__/api/skills/quebrado/smtp/submit", "{}", "quebrado", "", 403, "database is locked\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", "", "demo", "", 400, "json inválido: corpo vazio\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", "null", "demo", "", 400, "destinatário obrigatório\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", R"({"to":7})", "demo", "", 400,
       "json inválido: o campo to deve ser texto, não número\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", R"({"to":"a","count":5.0})", "demo", "", 400,
       "json inválido: campo count: número inteiro inválido: 5.0\n"},
      {"POST", "/__quorvel__/api/skills/demo/smtp/submit", "{\"to\":\"a\"" + big + "}", "demo", "", 400,
       "json inválido: http: request body too large\n"},
      {"POST", "/__quorvel__/api/skills/current/internal-browser/submit", "{}", "x", "X-Quorvel-App-ID: x\r\n", 403,
       "este app não tem a habilidade Navegador Interno habilitada\n"},
      {"GET", "/__quorvel__/api/skills/jobs/0123456789abcdef0123", "", "demo", "", 404, "processamento não encontrado\n"},
      {"GET", "/__quorvel__/api/skills/jobs/0123456789abcdef0123", "", "", "", 403, noSecret},
      {"POST", "/__quorvel__/api/skills/jobs/0123456789abcdef0123", "", "demo", "", 405, "método não permitido\n"},
  };
  for (const auto& c : cases) {
    // A row without an app sends only its own headers, which lets some rows carry a malformed or
    // empty secret instead.
    auto r = rawSend(port_, c.method, c.target, c.body, c.headers + (c.as.empty() ? "" : as(c.as)));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
    // Refusals carry these headers too, even the 404 for a path that is no route.
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, X-Quorvel-App-ID, X-Quorvel-App-Secret")
        << c.target;
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS") << c.target;
  }
  // No refusal in the table may leave a job behind, whichever check turned it away.
  EXPECT_EQ(jobs(), 0u);
  // Over the limit the connection is not kept for another request.
  auto tooLarge = postAs("demo", "/__quorvel__/api/skills/demo/smtp/submit", "{\"to\":\"a\"" + big + "}");
  // The server stops reading at the limit, and the unread rest of the body would otherwise be
  // taken for the start of the next request.
  EXPECT_EQ(tooLarge.header("connection"), "close");
  // The advanced commands take bodies up to 16 MiB.
  auto large = postAs("demo", "/__quorvel__/api/skills/demo/advanced-commands/submit", "{\"to\":\"a\"" + big + "}");
  // The same 1048577 bytes that smtp refuses fit well under this route's limit of 16 << 20 =
  // 16777216.
  EXPECT_EQ(large.status, 200) << large.body;
}

TEST_F(SkillAPITest, AnswersPreflightsWithTheCrossOriginHeaders) {
  // The last two targets are not routes and answer 404 to a POST. A preflight gets 204 all the
  // same, since it is answered before the path is looked at.
  for (auto target : {"/__quorvel__/api/skills/demo/smtp/submit", "/__quorvel__/api/skills/", "/__quorvel__/api/skills/x/y/z/w"}) {
    auto r = rawSend(port_, "OPTIONS", target, "", "Origin: " + base_ + "\r\nAccess-Control-Request-Method: POST\r\n");
    EXPECT_EQ(r.status, 204) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_EQ(r.header("access-control-allow-origin"), base_);
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, X-Quorvel-App-ID, X-Quorvel-App-Secret");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  }
}

TEST_F(SkillAPITest, OnlyTheProgramsOwnOriginsMaySubmit) {
  // The same server under its other loopback name. To a browser this is a different origin from
  // base_, so it has to be accepted separately.
  const std::string own2 = "http://localhost:" + std::to_string(port_);
  struct Case {
    std::string origin, target;
    bool withSecret;  // demo's, which its page in its window sends
    int status;
    int preflight;
  };
  // The two numbers answer different questions. The preflight asks only whether the origin is
  // known at all; the submission also asks whether that origin may act for the app in the path. A
  // known origin with the wrong app therefore gives 403 after a preflight of 204.
  const Case cases[] = {
      {base_, "/__quorvel__/api/skills/demo/smtp/submit", true, 200, 204},
      {own2, "/__quorvel__/api/skills/demo/smtp/submit", true, 200, 204},
      // The data server of demo acts for it alone, without a secret.
      {"http://127.0.0.1:8123", "/__quorvel__/api/skills/demo/smtp/submit", false, 200, 204},
      {"http://127.0.0.1:8123", "/__quorvel__/api/skills/painel/scheme-links/submit", false, 403, 204},
      // The front end's own pages (the viewer's skill menus).
      {"quorvel://app", "/__quorvel__/api/skills/demo/smtp/submit", true, 200, 204},
      {"quorvel://app.example", "/__quorvel__/api/skills/demo/smtp/submit", true, 403, 403},
      {"quorvel://outro", "/__quorvel__/api/skills/demo/smtp/submit", true, 403, 403},
      {"https://painel.example.com", "/__quorvel__/api/skills/painel/scheme-links/submit", false, 200, 204},
      // A remote app's page passes the preflight but may not act for another
      // app, not even with that app's secret.
      {"https://painel.example.com", "/__quorvel__/api/skills/demo/smtp/submit", false, 403, 204},
      {"https://painel.example.com", "/__quorvel__/api/skills/demo/smtp/submit", true, 403, 204},
      {"https://evil.example", "/__quorvel__/api/skills/demo/smtp/submit", true, 403, 403},
      {"http://127.0.0.1:" + std::to_string(port_ + 1), "/__quorvel__/api/skills/demo/smtp/submit", true, 403, 403},
      {"null", "/__quorvel__/api/skills/demo/smtp/submit", true, 403, 403},
  };
  size_t accepted = 0;
  // Each route gets a body it would accept, so a refusal can come only from the origin or the app.
  for (const auto& c : cases) {
    const std::string body = c.target.find("scheme-links") != std::string::npos ? R"({"url":"mailto:a@b.c"})"
                                                                                 : R"({"to":"a"})";
    // A browser sends text/plain across sites without a preflight, so the submission itself has to
    // enforce the origin and cannot rely on the OPTIONS answer.
    auto r = post(c.target, body,
                  "Origin: " + c.origin + "\r\nContent-Type: text/plain\r\n" + (c.withSecret ? as("demo") : ""));
    EXPECT_EQ(r.status, c.status) << c.origin << " " << c.target;
    if (c.status == 200) {
      ++accepted;
      EXPECT_EQ(r.header("access-control-allow-origin"), c.origin);
      // The allowed origin is echoed and differs between callers, so a cache must not hand one
      // origin's answer to another.
      EXPECT_EQ(r.header("vary"), "Origin") << c.origin;
    } else {
      EXPECT_EQ(r.body, "origem não permitida\n");
      // Only an unknown origin must go without the header. One that is known but names the wrong
      // app is not checked for it here.
      if (c.preflight == 403) {
        EXPECT_EQ(r.header("access-control-allow-origin"), "");
      }
    }
    auto preflight = rawSend(port_, "OPTIONS", c.target, "", "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(preflight.status, c.preflight) << c.origin;
  }
  // Five rows are accepted, and only they may have made a job.
  EXPECT_EQ(jobs(), accepted);
  // A remote app cannot read the jobs of other apps.
  auto own = postAs("demo", "/__quorvel__/api/skills/demo/smtp/submit", R"({"to":"a"})");
  auto peek = rawGet(port_, "/__quorvel__/api/skills/jobs/" + jobID(own), "Origin: https://painel.example.com\r\n");
  // The job exists, but the answer is the same as for an unknown id, so the page does not learn
  // that it is there.
  EXPECT_EQ(peek.status, 404);
  // demo's data server reads it.
  EXPECT_EQ(rawGet(port_, "/__quorvel__/api/skills/jobs/" + jobID(own), "Origin: http://127.0.0.1:8123\r\n").status,
            200);
  // The front end polls the jobs it submitted, with the app's secret, and may read the answer.
  EXPECT_EQ(rawGet(port_, "/__quorvel__/api/skills/jobs/" + jobID(own), "Origin: quorvel://app\r\n").status, 403);
  auto poll = rawGet(port_, "/__quorvel__/api/skills/jobs/" + jobID(own), "Origin: quorvel://app\r\n" + as("demo"));
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.header("access-control-allow-origin"), "quorvel://app");
  EXPECT_EQ(poll.header("vary"), "Origin");
}

TEST_F(SkillAPITest, OpensSchemeLinksThroughTheDesktop) {
  // Covers the clean-up of the input in one request: "Open-Link" becomes open_link, the empty url
  // gives way to href, the outer spaces go, and the scheme is put in lower case while the rest
  // keeps its own, as in "Oi".
  auto accepted = postAs("qualquer", "/__quorvel__/api/skills/current/scheme-links/submit?app_id=qualquer",
                       R"({"action":"Open-Link","url":"","href":"  MAILTO:ana@example.com?subject=Oi  "})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_NE(accepted.body.find("Solicitação recebida. Processando abertura de link com esquema."), std::string::npos);
  auto done = pollUntilDone(jobID(accepted), "qualquer");
  EXPECT_NE(done.body.find("\"message\":\"Link com esquema aberto com sucesso.\",\"result\":{\"action\":\"open_link\","
                           "\"launched\":true,\"scheme\":\"mailto\",\"url\":\"mailto:ana@example.com?subject=Oi\"},"
                           "\"skill\":\"scheme-links\",\"status\":\"success\""),
            std::string::npos)
      << done.body;
  // Compares the full list, so a link opened twice would fail as well.
  EXPECT_EQ(opener_.urls(), std::vector<std::string>{"mailto:ana@example.com?subject=Oi"});

  // The desktop fails only when the job runs, so the submission is still accepted and the error
  // shows up in the poll.
  opener_.failWith(Error("xdg-open: not found"));
  auto failing = postAs("demo", "/__quorvel__/api/skills/demo/scheme-links/submit", R"({"url":"tel:+5511"})");
  auto failed = pollUntilDone(jobID(failing));
  EXPECT_NE(failed.body.find("\"message\":\"xdg-open: not found\",\"result\":null"), std::string::npos) << failed.body;

  // Here the scheme is checked before a job is made, so the refusal is the answer to the
  // submission itself. The j in the raw string is needed because the body contains )" and would
  // end a plain one.
  auto refused = postAs("demo", "/__quorvel__/api/skills/demo/scheme-links/submit", R"j({"url":"javascript:alert(1)"})j");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "esquema não permitido: javascript\n");
}

// What a real client sees: curl, with its own headers (and its
// "Expect: 100-continue" for large bodies).
struct CurlAnswer {
  // Stays 0 when curl could not run or gave no full header block. No HTTP answer has that status,
  // so the caller's check fails instead of passing by chance.
  int status = 0;
  std::string headers;  // lower-cased header block of the final answer
  std::string body;
};

// Runs curl and splits its output into status, headers and body. The -i option puts the headers
// before the body in the same output, which the splitting below depends on.
CurlAnswer curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-i", "--max-time", "20"});
  // Curl's own limit of 20 seconds is shorter than the 30 given here, so a hanging request
  // normally ends through curl and the deadline is only a backstop.
  auto run = systemProcessLauncher().runWithDeadline({.exe = "curl", .args = args, .deadline = std::chrono::seconds(30)});
  CurlAnswer a;
  if (!run || run->exitCode != 0) return a;
  std::string out = run->out;
  // Interim answers (100 Continue) come first, each with its own header block.
  size_t start = 0, end = 0;
  // Leaves start at the final answer's status line and end at the blank line after its headers.
  // Only blocks that begin with status 100 are skipped.
  for (;;) {
    end = out.find("\r\n\r\n", start);
    if (end == std::string::npos) return a;
    if (out.compare(start, 12, "HTTP/1.1 100") != 0) break;
    start = end + 4;
  }
  // "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 204 No Content" the three from start + 9
  // are "204".
  a.status = std::stoi(out.substr(start + 9, 3));
  a.headers = out.substr(start, end - start);
  // Values are lowered along with names, so callers must search for "get, post, options" and not
  // "GET, POST, OPTIONS". The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  for (auto& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  a.body = out.substr(end + 4);
  return a;
}

TEST_F(SkillAPITest, AnswersACurlClientAsSpecified) {
  const std::string submit = base_ + "/__quorvel__/api/skills/current/smtp/submit";
  const std::string own = "Origin: " + base_;
  // Builds the header without a line end, because curl adds its own to every -H argument.
  auto secretOf = [&](std::string_view app) {
    return std::string(kAppSecretHeader) + ": " + made_.secrets->secretOf(app).value();
  };
  const std::string demo = secretOf("demo");

  auto preflight = curl({"-X", "OPTIONS", "-H", own, "-H", "Access-Control-Request-Method: POST", "-H",
                         "Access-Control-Request-Headers: content-type, x-quorvel-app-secret", submit});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_NE(preflight.headers.find("access-control-allow-origin: " + base_), std::string::npos) << preflight.headers;
  EXPECT_NE(preflight.headers.find("access-control-allow-headers: content-type, x-quorvel-app-id, x-quorvel-app-secret"),
            std::string::npos);
  EXPECT_NE(preflight.headers.find("access-control-allow-methods: get, post, options"), std::string::npos);

  // Curl sends its headers and body in its own way, yet "TO", the text "+2" and the unknown field
  // extra must all get through; extra is ignored.
  auto accepted = curl({"-H", own, "-H", "Content-Type: application/json", "-H", "X-Quorvel-App-ID: demo", "-H", demo,
                        "--data-binary", R"({"TO":"ana@example.com","Count":"+2","extra":[1]})", submit});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_NE(accepted.headers.find("content-type: application/json; charset=utf-8"), std::string::npos);
  std::smatch m;
  // The \\1 demands that job_id repeat the captured id. The fourfold backslashes become one
  // literal backslash, after the C++ string and the regular expression have each used up half.
  ASSERT_TRUE(std::regex_match(accepted.body, m,
                               std::regex("\\{\"id\":\"([0-9a-f]{20})\",\"job_id\":\"\\1\",\"message\":\"Solicitação "
                                          "recebida. \\\\u003cb\\\\u003e\\\\u0026\\\\u003c/b\\\\u003e\",\"ok\":true,"
                                          "\"poll_url\":\"([^\"]+)\",\"status\":\"pending\"\\}\n")))
      << accepted.body;
  // The poll below uses the address just as the server gave it, which shows that a client need not
  // build it.
  const std::string pollURL = m[2];
  EXPECT_EQ(pollURL, base_ + "/__quorvel__/api/skills/jobs/" + std::string(m[1]));
  CurlAnswer polled;
  test::eventually([&] {
    polled = curl({"-H", demo, pollURL});
    return polled.body.find("\"status\":\"pending\"") == std::string::npos;
  }, std::chrono::seconds(60), std::chrono::milliseconds(10));
  EXPECT_EQ(polled.status, 200);
  EXPECT_NE(polled.body.find("\"result\":{\"to\":\"ana@example.com\",\"count\":2,\"app\":\"demo\"},\"skill\":\"smtp\","
                             "\"status\":\"success\"}\n"),
            std::string::npos)
      << polled.body;

  // A body one byte past 1 MiB whose JSON value ends only at its last byte.
  const fs::path big = scratch_.path() / "big.json";
  {
    std::string body = "{\"to\":\"a\"" + std::string(1048577 - 10, ' ') + "}";
    ASSERT_EQ(body.size(), 1048577u);
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before curl opens it.
    std::ofstream(big, std::ios::binary) << body;
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // Without data or -X curl sends a GET, hence the 405 in the second row. The rows with
  // --data-binary and no content type go out as a form, and their body is still read as JSON.
  const Case cases[] = {
      {{"-H", demo, "--data-binary", "@" + big.string(), submit}, 400, "json inválido: http: request body too large\n"},
      {{"-H", demo, submit}, 405, "método não permitido\n"},
      {{"-H", demo, "-X", "POST", submit}, 400, "json inválido: corpo vazio\n"},
      {{"-H", "X-Quorvel-App-ID: demo", "--data-binary", "{}", submit}, 403,
       "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele\n"},
      {{"-H", secretOf("outro"), "--data-binary", "{}", submit}, 403,
       "este app não tem a habilidade Enviar e-mails via SMTP habilitada\n"},
      {{"-H", demo, base_ + "/__quorvel__/api/skills/jobs/0123456789abcdef0123/"}, 404,
       "processamento não encontrado\n"},
      {{"-H", "Origin: http://example.com", "-H", demo, "--data-binary", "{\"to\":\"a\"}", submit}, 403,
       "origem não permitida\n"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = curl(c.args);
    // The target address is the last argument in every row, so it names the row in a failure.
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.body, c.body) << c.args.back();
    // Nothing waits for a body that never comes (a POST without a length has none).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.args.back();
  }
  // Only the first submission counts; none of the refused rows may add a job.
  EXPECT_EQ(jobs(), 1u);
}

// Walks through the order of removal with room for three jobs: finished jobs go first, and a
// pending one only when nothing has finished.
TEST(SkillJobTable, DropsTheOldestFinishedJobPastItsBound) {
  SkillJobTable table({.count = 3});
  auto made = [&] { return table.create("demo", "smtp", "m").value(); };
  auto a = made();
  auto b = made();
  // b is newer than a but finished, which makes it the first to go once a place is needed.
  table.finish(b.id, "success", " feito ", OrderedJson());
  auto c = made();
  // The fourth job goes over the bound. b is dropped, and a, c and d remain, although a is older.
  auto d = made();
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.get(a.id));
  EXPECT_FALSE(table.get(b.id));
  auto e = made();  // nothing finished: the oldest goes
  EXPECT_FALSE(table.get(a.id));
  EXPECT_TRUE(table.get(c.id) && table.get(d.id) && table.get(e.id));
  // An unknown id must be ignored, because a job can be dropped while its skill still runs and
  // then finish afterwards.
  table.finish("unknown", "success", "x", OrderedJson());
  table.finish(c.id, "error", "  falhou\n", OrderedJson());
  // The surrounding spaces and the newline are trimmed by finish itself, so this holds for callers
  // other than the routes too.
  EXPECT_EQ(table.get(c.id)->message, "falhou");
  EXPECT_EQ(table.get(c.id)->status, "error");
  EXPECT_FALSE(table.get(c.id)->finishedAt.empty());
}

// Twenty hex digits hold 80 bits, so a repeat among 1000 random ids is practically impossible and
// would point to a broken source.
TEST(NewSkillJobID, IsTwentyLowerCaseHexDigitsFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = newSkillJobID();
    // Asserted rather than expected, because the next line reads the id and there is none when the
    // source fails.
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{20}"))) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace quorvel
