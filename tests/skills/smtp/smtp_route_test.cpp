// The "smtp" route end to end: an app page in a real browser posts to the
// local server, the job sends through a real SMTP server on loopback, and
// the page's poll sees the outcome.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/catalogue/database.h"
#include "core/server/local_app_server.h"
#include "core/catalogue/skill_catalogue.h"
#include "skills/smtp/smtp_skill.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/headless_browser.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/smtp_test_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::SmtpTestServer;

TEST(DecodeSMTPRequest, ReadsItsKeysLeniently) {
  // The port arrives as a text with a space and must still read as 587; the extra object is
  // ignored.
  auto body = LenientObject::parse(
      R"({"HOST":"mail.test","Port":" 587 ","to":"a@x.test","From_Email":"Loja <l@x.test>","extra":{"k":1}})");
  ASSERT_TRUE(body);
  auto r = decodeSMTPRequest(*body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->host, "mail.test");
  EXPECT_EQ(r->port, 587);
  EXPECT_EQ(r->to, "a@x.test");
  EXPECT_EQ(r->fromEmail, "Loja <l@x.test>");

  // The integer errors quote the value as it stands in the JSON, so the text "25a" keeps its
  // quotes and 25.0 keeps its fraction.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"to":["a@x.test"]})", "o campo to deve ser texto, não lista"},
      {R"({"port":"25a"})", "campo port: número inteiro inválido: \"25a\""},
      {R"({"port":25.0})", "campo port: número inteiro inválido: 25.0"},
      {R"({"body":false})", "o campo body deve ser texto, não booleano"},
  };
  for (auto [json, cause] : refused) {
    auto r2 = decodeSMTPRequest(*LenientObject::parse(json));
    ASSERT_FALSE(r2) << json;
    EXPECT_EQ(r2.error().text(), cause) << json;
  }
}

// Submits the request from the page, polls until the job is done, and posts
// what it saw to the reporter (another origin, so a no-cors post). The page
// carries its app's secret, as the app's window hands it.
std::string mailerPage(const std::string& request, const std::string& reportURL, const std::string& secret) {
  // Doubled braces are literal ones for fmt; {0} is the request, pasted as a JavaScript object,
  // {1} the report address and {2} the secret. The text/plain type lets the browser send the
  // report without a preflight. Polling ends after 300 rounds of 100 ms, about 30 seconds plus the
  // requests, which leaves room within the minute runPage waits.
  return fmt::format(R"(<!doctype html><html><body><script>
(async function () {{
  var report = function (x) {{
    return fetch("{1}", {{method: "POST", mode: "no-cors", headers: {{"Content-Type": "text/plain"}}, body: JSON.stringify(x)}});
  }};
  try {{
    var r = await fetch("/__quorvel__/api/skills/current/smtp/submit",
                        {{method: "POST", headers: {{"Content-Type": "application/json", "X-Quorvel-App-Secret": "{2}"}},
                         body: JSON.stringify({0})}});
    if (!r.ok) {{ await report({{submit: r.status, text: await r.text()}}); return; }}
    var accepted = await r.json();
    for (var i = 0; i < 300; i++) {{
      var job = await (await fetch(accepted.poll_url, {{headers: {{"X-Quorvel-App-Secret": "{2}"}}}})).json();
      if (job.status !== "pending") {{ await report({{submit: r.status, accepted: accepted, job: job}}); return; }}
      await new Promise(function (done) {{ setTimeout(done, 100); }});
    }}
    await report({{submit: r.status, timeout: true}});
  }} catch (e) {{ await report({{error: String(e)}}); }}
}})();
</script></body></html>)",
                     request, reportURL, secret);
}

// Holds both ends of the road: the local server with the skill routes, an SMTP server for the jobs
// to talk to, and a reporter that collects what the page saw. Tests either drive a browser with
// writePage and then runPage, or submit straight to the server.
class SmtpRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
    // so it must cope with members not yet set up.
    if (!fs::exists(test::kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    // The password goes in the clear, as the client allows only to loopback.
    auto smtp = SmtpTestServer::start({.authInClear = true});
    ASSERT_TRUE(smtp) << smtp.error().text();
    smtp_ = std::move(*smtp);

    ASSERT_TRUE(db_.init());
    // Only mailer is given the skill below; semmail stays without it for the refusal test.
    for (const char* id : {"mailer", "semmail"})
      ASSERT_TRUE(db_.createApp(ManagedApp{.id = id, .name = id, .description = "", .created_at = "2026-01-01 00:00:00",
                                           .updated_at = "2026-01-01 00:00:00", .is_remote = false}));
    // The catalogue knows the skill as smtp_email, while the route and the job call it smtp.
    ASSERT_TRUE(SetAppSkills(db_, CatalogueHooks{}, "mailer", {"smtp_email"}));

    reporter_.post("/report", [this](const TestRequest& req, HttpAnswer& res) {
      {
        // The inner block frees the lock before the answer is written; runPage takes the same lock
        // to read.
        std::lock_guard lock(mu_);
        reports_.push_back(req.body);
      }
      res.setContent("ok", "text/plain");
    });
    reporter_.start();
    reporterPort_ = reporter_.port();

    SkillApiDeps deps;
    deps.appHasSkill = [this](std::string_view app, std::string_view key) {
      return AppHasSkill(db_, nullptr, app, key);
    };
    // With no routes or secrets in the deps, the helper supplies the program's own routes and a
    // secrets folder that lives as long as made_.
    made_ = test::makeSkillTestServer(std::move(deps));
    jobs_ = made_.jobs;
    // The helper leaves the port at 0, and submitSkill sends to made_.port, so it must be set
    // before a test submits.
    made_.port = port_ = test::freeLoopbackPort();
    ASSERT_TRUE(made_.server->Start(dir_.path() / "apps", port_));
  }

  // The local server goes first, because its skill check reads db_, which must still be open while
  // requests can arrive.
  void TearDown() override {
    made_.server.reset();
    reporter_.stop();
    db_.close();
  }

  void writePage(const std::string& appID, const Json& request) {
    fs::create_directories(dir_.path() / "apps" / appID);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a browser can open the page. The call to value() throws if the app has no secret.
    std::ofstream(dir_.path() / "apps" / appID / "index.html")
        << mailerPage(request.dump(), fmt::format("http://127.0.0.1:{}/report", reporterPort_),
                      made_.secrets->secretOf(appID).value());
  }

  // Opens the app's page and waits for its report.
  Json runPage(const std::string& appID) {
    // The browser lives until this method returns, so the page stays open while its report is
    // awaited.
    test::HeadlessBrowser browser(fmt::format("http://127.0.0.1:{}/apps/{}/", port_, appID),
                                  dir_.path() / ("profile-" + appID));
    EXPECT_TRUE(browser.started());
    EXPECT_TRUE(test::waitFor(
        [&] {
          std::lock_guard lock(mu_);
          return !reports_.empty();
        },
        std::chrono::minutes(1)));
    std::lock_guard lock(mu_);
    // A page that never reported has already failed the wait above; the null value lets the caller
    // go on to its own checks.
    if (reports_.empty()) return Json();
    // reports_ is not emptied between calls, so a second runPage in one test would get the first
    // report again. A report that is not JSON comes back as a JSON string.
    auto parsed = parseJson(reports_.front());
    return parsed ? *parsed : Json(reports_.front());
  }

  // Two addresses in to and one in cco make the three recipients the tests count. The port is a
  // text and Email has a capital, so the lenient decoding is exercised on the way.
  Json request() const {
    return Json{{"host", "127.0.0.1"},
                {"port", std::to_string(smtp_->port())},
                {"Email", SmtpTestServer::login()},
                {"password", SmtpTestServer::password()},
                {"to", "Ana <ana@example.test>, bia@example.test"},
                {"cco", "caio@example.test"},
                {"from_name", "Loja do Zé"},
                {"subject", "Olá"},
                {"body", "<p>Seu pedido chegou.</p>"}};
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  ScopedEnv appData_{"APPDATA", dir_.path().string()};
  Database db_;
  std::unique_ptr<SmtpTestServer> smtp_;
  LoopbackHttpServer reporter_;
  int reporterPort_ = 0;
  std::mutex mu_;
  std::vector<std::string> reports_;
  test::SkillTestServer made_;
  // The same table as made_.jobs, for checking that a refusal left no job behind.
  std::shared_ptr<SkillJobTable> jobs_;
  int port_ = 0;
};

TEST_F(SmtpRouteTest, AnAppWithTheSkillSendsFromItsPage) {
  writePage("mailer", request());
  Json report = runPage("mailer");
  ASSERT_EQ(report.value("submit", 0), 200) << report.dump();
  const Json& accepted = report["accepted"];
  EXPECT_EQ(accepted["message"], "Solicitação recebida. Processando envio do e-mail.");
  EXPECT_EQ(accepted["status"], "pending");
  const Json& job = report["job"];
  EXPECT_EQ(job["status"], "success") << job.dump();
  EXPECT_EQ(job["app_id"], "mailer");
  EXPECT_EQ(job["skill"], "smtp");
  EXPECT_EQ(job["message"],
            fmt::format("E-mail enviado com sucesso para 3 destinatário(s) usando 127.0.0.1:{}.", smtp_->port()));
  // The request names no sender address beyond its login, so the login is expected as both the
  // envelope and the From address. The port comes back as a number although it was sent as a text.
  EXPECT_EQ(job["result"], (Json{{"envelope_from", SmtpTestServer::login()},
                                 {"from_email", SmtpTestServer::login()},
                                 {"host", "127.0.0.1"},
                                 {"implicit_tls", false},
                                 {"port", smtp_->port()},
                                 {"recipient_count", 3},
                                 {"reply_to", ""},
                                 {"starttls_expected", false}}));

  // One RCPT goes out for each recipient, the cco one included.
  EXPECT_EQ(smtp_->commands(),
            (std::vector<std::string>{"EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "RCPT", "DATA", "QUIT"}));
  auto d = smtp_->dialogue();
  // The indexes below follow the command list: 3 to 5 are the RCPTs, with the cco address last,
  // and 6 is DATA. The assertion keeps them in range.
  ASSERT_EQ(d.size(), 8u);
  EXPECT_EQ(d[3]["arg"], "ana@example.test");
  EXPECT_EQ(d[5]["arg"], "caio@example.test");
  const std::string content = d[6]["content"];
  // The á is the two UTF-8 bytes C3 A1, so the subject needs an encoded word.
  EXPECT_NE(content.find("Subject: =?utf-8?q?Ol=C3=A1?=\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
}

// The page reports the refusal's status and text instead of a job. The empty table and the silent
// SMTP server show that the check came before any work.
TEST_F(SmtpRouteTest, AnAppWithoutTheSkillIsRefusedBeforeAnyJob) {
  writePage("semmail", request());
  Json report = runPage("semmail");
  EXPECT_EQ(report.value("submit", 0), 403) << report.dump();
  EXPECT_EQ(report.value("text", ""), "este app não tem a habilidade Enviar e-mails via SMTP habilitada\n");
  EXPECT_EQ(jobs_->size(), 0u);
  EXPECT_TRUE(smtp_->commands().empty());
}

TEST_F(SmtpRouteTest, AFailedSendEndsTheJobWithTheStepsText) {
  // A second SMTP server that turns down one recipient; the fixture's own plays no part in this
  // test.
  auto refusing = SmtpTestServer::start({.authInClear = true, .refuse = {"bia@example.test"}});
  ASSERT_TRUE(refusing) << refusing.error().text();
  Json r = request();
  r["port"] = (*refusing)->port();
  auto accepted = test::submitSkill(made_, "mailer", "smtp", r.dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string id = parseJson(accepted.body).value()["id"];
  Json job;
  // Each poll overwrites job, so the checks below read the answer that ended the wait.
  ASSERT_TRUE(test::waitFor(
      [&] {
        auto polled =
            parseJson(test::rawGet(port_, "/__quorvel__/api/skills/jobs/" + id, made_.secretHeader("mailer")).body);
        job = polled ? *polled : Json();
        return job.value("status", "") != "pending";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(job["status"], "error");
  // Only the start is compared, since what follows the 550 code is the server's own wording.
  EXPECT_TRUE(job["message"].get<std::string>().starts_with("falha ao adicionar destinatário bia@example.test: 550"))
      << job.dump();
  EXPECT_TRUE(job["result"].is_null());
  // The second RCPT is the refused one. Neither the third recipient nor DATA follows, so the
  // accepted first recipient gets no message either.
  EXPECT_EQ((*refusing)->commands(), (std::vector<std::string>{"EHLO", "AUTH", "MAIL", "RCPT", "RCPT"}));
}

TEST_F(SmtpRouteTest, RefusesBadRequestsWithTheirTexts) {
  Json noPort = request();
  noPort.erase("port");
  Json badTo = request();
  badTo["to"] = "Ana, bia@example.test";
  // A body that fails to decode is answered with the "json inválido: " prefix; one that decodes
  // but holds a bad value gets the bare text. The last list splits at its comma, leaving "Ana" as
  // an entry without an address.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"host":"127.0.0.1","to":["a@x.test"]})",
       "json inválido: o campo to deve ser texto, não lista\n"},
      {noPort.dump(), "porta SMTP inválida\n"},
      {badTo.dump(), "e-mail inválido na lista de destinatários: Ana\n"},
  };
  for (const auto& [body, answer] : cases) {
    auto r = test::submitSkill(made_, "mailer", "smtp", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, answer) << body;
  }
  // This app lacks the skill, yet the answer is 405 and not 403, so the method is checked before
  // the skill.
  auto get = test::rawGet(port_, "/__quorvel__/api/skills/semmail/smtp/submit", made_.secretHeader("semmail"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "método não permitido\n");
  EXPECT_EQ(jobs_->size(), 0u);
}

}  // namespace
}  // namespace quorvel
