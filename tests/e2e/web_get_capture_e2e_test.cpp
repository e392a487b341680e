// The rendered capture through the real web host on a private X server:
// pages that fill themselves by script, never settle, or move by script.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "core/catalogue/skill_catalogue.h"
#include "shell/hidden_views_client.h"
#include "skills/web_get/web_get_capture.h"
#include "skills/web_get/web_get_skill.h"
#include "tests/app/prompt_contract.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_session.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Filled once loaded, in a task of its own. (A timer of its own raced the
// capture's quiet time: a machine that ran it late had the page taken empty.)
const char* kLatePage = R"(<!doctype html><html><head><title></title></head><body><script>
addEventListener("load", function () {
  setTimeout(function () {
    document.title = "Pronta";
    var p = document.createElement("p");
    p.textContent = "conteúdo tardio";
    document.body.appendChild(p);
  }, 0);
});
</script></body></html>)";

const char* kClockPage = R"(<!doctype html><html><head><title>Relógio</title></head><body><span id="t">0</span><script>
var n = 0;
setInterval(function () { document.getElementById("t").textContent = String(++n); }, 250);
</script></body></html>)";

class WebGetCaptureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(session_.display().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(root_);
    pages_.get("/late", [](const TestRequest&, HttpAnswer& res) { res.setContent(kLatePage, "text/html; charset=utf-8"); });
    pages_.get("/clock", [](const TestRequest&, HttpAnswer& res) { res.setContent(kClockPage, "text/html; charset=utf-8"); });
    pages_.get("/huge", [](const TestRequest&, HttpAnswer& res) {
      res.setContent("<!doctype html><title>grande</title><body><script>"
                     "document.body.textContent = 'palavra '.repeat(7500000);</script></body>",
                     "text/html; charset=utf-8");
    });
    pages_.get("/jump", [](const TestRequest&, HttpAnswer& res) {
      res.setContent("<!doctype html><title>salto</title><script>location.replace('/late');</script>",
                     "text/html; charset=utf-8");
    });
    pages_.start();
    views_ = makeHiddenViews();
  }
  void TearDown() override {
    // A capture that ended at its deadline may still be closing its view.
    worker_.stop(std::chrono::seconds(10));
    views_.reset();
    // The web host writes its profile into the root until it ends, a moment
    // after its last view: the root goes only once it (and its web processes) did.
    EXPECT_TRUE(test::eventually([&] { return test::withWord(session_.processes(), "--web-host").empty(); }, 30s))
        << "the web host did not end";
    EXPECT_TRUE(session_.endProcesses());
  }

  Result<WebGetRendered> capture(const std::string& path, std::chrono::milliseconds settle = 1200ms,
                                 std::chrono::seconds limit = 30s) {
    return captureWebGetWithWebView(*views_, worker_, root_ / "cache" / "quorvel-webget", Clock::now() + limit,
                                    pages_.url(path), settle);
  }

  // The whole skill on a webview request, its capture through this fixture's host.
  auto runWebview(const WebGetSkillRequest& raw) {
    auto request = normalizeWebGetRequest(raw);
    EXPECT_TRUE(request) << request.error().text();
    HiddenViews* views = views_.get();
    Executor* worker = &worker_;
    const auto profile = root_ / "cache" / "quorvel-webget";
    return runWebGetSkill(request.value_or(NormalizedWebGetRequest{}),
                          [views, worker, profile](Clock::time_point deadline, const std::string& url,
                                                   std::chrono::milliseconds settle) {
                            return captureWebGetWithWebView(*views, *worker, profile, deadline, url, settle);
                          });
  }

  // Home, XDG and runtime folders, X server and bus of the test's own.
  test::TestSession session_;
  std::filesystem::path root_ = session_.root() / "data";
  ScopedEnv appData_{"APPDATA", root_.string()};
  ScopedEnv linger_{"QUORVEL_WEB_HOST_LINGER_MS", "300"};
  LoopbackHttpServer pages_;
  std::unique_ptr<HiddenViews> views_;
  Executor worker_{"webget-e2e", 4};
};

TEST_F(WebGetCaptureE2E, TakesAPageFilledByScriptAndTwoAtOnce) {
  auto late = capture("/late");
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(late->title, "Pronta");
  EXPECT_EQ(late->text, "conteúdo tardio");
  EXPECT_NE(late->renderedHTML.find("<p>conteúdo tardio</p>"), std::string::npos) << late->renderedHTML;
  EXPECT_EQ(late->finalURL, pages_.url("/late"));

  Result<WebGetRendered> both[2] = {fail("não rodou"), fail("não rodou")};
  {
    std::jthread a([&] { both[0] = capture("/late", 400ms); });
    std::jthread b([&] { both[1] = capture("/late", 400ms); });
  }
  for (auto& r : both) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->title, "Pronta");
  }
}

// The limit leaves the web host's first start (seconds on a busy machine)
// and the page's load room inside it. The page changes far more often than
// the quiet time asked for, also where a busy machine holds its timer back.
TEST_F(WebGetCaptureE2E, APageThatNeverSettlesEndsWithinTheLimit) {
  const auto start = Clock::now();
  auto r = capture("/clock", 3000ms, 10s);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tempo esgotado aguardando estabilização da página");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
}

// A page of sixty million characters takes longer to gather, post and read
// than its limit allows: the capture still ends at the limit.
TEST_F(WebGetCaptureE2E, AHugePageEndsAtTheLimit) {
  const auto start = Clock::now();
  auto r = capture("/huge", 200ms, 8s);
  const auto took = Clock::now() - start;
  if (!r) {
    EXPECT_TRUE(r.error().text().starts_with("tempo esgotado")) << r.error().text();
  }
  EXPECT_LT(took, 8s + 4s) << "by the limit, not a whole further limit";
}

TEST_F(WebGetCaptureE2E, AScriptRedirectShowsInTheTopLevelAddress) {
  auto r = runWebview(WebGetSkillRequest{.action = "webview", .url = pages_.url("/jump"), .method = {}, .headers = {},
                                        .body = {}, .timeoutSeconds = 30, .waitMs = 800});
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(r->result["fetch"]["final_url"], pages_.url("/jump"));
  EXPECT_EQ(r->result["final_url"], pages_.url("/late"));
  EXPECT_EQ(r->result["title"], "Pronta");
}

// A page's webview result has the fields the prompt gives, of their types, and
// no other: the capture's share of the skill's contract, which needs the host.
TEST_F(WebGetCaptureE2E, AWebviewResultIsAsThePromptGivesIt) {
  auto r = runWebview(WebGetSkillRequest{.action = "webview", .url = pages_.url("/late"), .method = {},
                                        .headers = {{"X-Teste", "1"}}, .body = {}, .timeoutSeconds = 30, .waitMs = 400});
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(r->message, "Conteúdo obtido com sucesso via fetch e navegador oculto.");
  const auto contract = test::readPromptContract(skillPromptText("skill_web_get.txt"));
  const auto problems = test::promptShapeProblems(Json::parse(r->result.dump()), contract.fieldsOf("webview"));
  std::string listed;
  for (const auto& p : problems) listed += "\n  " + p;
  EXPECT_TRUE(problems.empty()) << listed;
}

}  // namespace
}  // namespace quorvel
