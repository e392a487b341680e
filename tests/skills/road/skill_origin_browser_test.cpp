// A real browser: a page of another origin may not create skill jobs, while
// the app's own page under "/apps/" may.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/server/local_app_server.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/fakes.h"
#include "tests/support/headless_browser.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Posts the same link to the skill route twice: as a simple text/plain POST
// (no preflight) and as a JSON POST (preflighted), then reports to `done`.
// Given its app's secret, the page sends it as the app's window has it sent
// (a same-origin request then, as a no-cors one would drop the header).
std::string postingPage(const std::string& submitURL, const std::string& done, const std::string& secret = "") {
  const std::string withSecret = secret.empty() ? "" : fmt::format(R"(, "{}": "{}")", kAppSecretHeader, secret);
  return fmt::format(R"(<!doctype html><html><body><script>
(async function () {{
  var body = JSON.stringify({{url: "mailto:ana@example.com"}});
  var results = [];
  try {{ var a = await fetch("{0}", {{method: "POST", mode: "{3}", headers: {{"Content-Type": "text/plain"{2}}}, body: body}}); results.push(a.type + a.status); }} catch (e) {{ results.push("blocked"); }}
  try {{ var b = await fetch("{0}", {{method: "POST", headers: {{"Content-Type": "application/json"{2}}}, body: body}}); results.push(b.status); }} catch (e) {{ results.push("blocked"); }}
  {1}
}})();
</script></body></html>)",
                     submitURL, done, withSecret, secret.empty() ? "no-cors" : "same-origin");
}

class SkillOriginBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    port_ = test::freeLoopbackPort();
    SkillApiDeps deps;
    // Asked only for an Origin that is not the server's own: counts what reached it.
    deps.dataServerOrigins = [this] {
      ++foreignOriginRequests_;
      return std::vector<PageOrigin>{};
    };
    made_ = test::makeSkillTestServer(std::move(deps), {}, {.desktopOpener = &opener_});
    made_.port = port_;
    jobs_ = made_.jobs;
    fs::create_directories(dir_.path() / "apps" / "demo");
    std::ofstream(dir_.path() / "apps" / "demo" / "index.html")
        << postingPage("/__quorvel__/api/skills/current/scheme-links/submit", "document.title = 'done';",
                       made_.secrets->secretOf("demo").value());
    ASSERT_TRUE(made_.server->Start(dir_.path() / "apps", port_));
  }

  FakeDesktopOpener opener_;
  std::atomic<int> foreignOriginRequests_{0};
  TempDir dir_;
  int port_ = 0;
  test::SkillTestServer made_;
  std::shared_ptr<SkillJobTable> jobs_;
};

TEST_F(SkillOriginBrowserTest, APageOfAnotherOriginCreatesNoJob) {
  LoopbackHttpServer other;
  std::atomic<bool> reported{false};
  std::string results;
  const std::string page = postingPage(
      fmt::format("http://127.0.0.1:{}/__quorvel__/api/skills/demo/scheme-links/submit", port_),
      "await fetch('/done?r=' + encodeURIComponent(results.join(',')));");
  other.get("/", [&](const TestRequest&, HttpAnswer& res) { res.setContent(page, "text/html"); });
  other.get("/done", [&](const TestRequest& req, HttpAnswer& res) {
    results = req.queryValue("r");
    reported = true;
    res.setContent("ok", "text/plain");
  });
  other.start();
  const int otherPort = other.port();

  {
    test::HeadlessBrowser browser(fmt::format("http://127.0.0.1:{}/", otherPort), dir_.path() / "profile-other");
    ASSERT_TRUE(browser.started());
    EXPECT_TRUE(test::waitFor([&] { return reported.load(); }, std::chrono::minutes(1)));
  }
  other.stop();
  // The simple POST reached the server and was refused there; the JSON one
  // never got past its preflight.
  EXPECT_EQ(results, "opaque0,blocked");
  EXPECT_GE(foreignOriginRequests_.load(), 2);
  EXPECT_EQ(jobs_->size(), 0u);
  EXPECT_TRUE(opener_.urls().empty());
}

TEST_F(SkillOriginBrowserTest, TheAppsOwnPageCreatesItsJobs) {
  test::HeadlessBrowser browser(fmt::format("http://127.0.0.1:{}/apps/demo/", port_), dir_.path() / "profile-app");
  ASSERT_TRUE(browser.started());
  EXPECT_TRUE(test::waitFor([&] { return opener_.urls().size() == 2; }, std::chrono::minutes(1)));
  EXPECT_EQ(jobs_->size(), 2u);
  EXPECT_EQ(opener_.urls(), (std::vector<std::string>{"mailto:ana@example.com", "mailto:ana@example.com"}));
}

}  // namespace
}  // namespace quorvel
