// Execute and capture scripts in a real page (chromium and WebKitGTK) of
// another origin than the routes they report to, which feed the host's
// inbox as the host does:
// the value table, a thrown error, a promise that never settles, a message
// too large for a beacon, and a capture whose source is the served bytes and
// whose text longer than the inline limit arrives whole.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "browser/bridge_inbox.h"
#include "browser/bridge_scripts.h"
#include "browser/page_requests.h"
#include "tests/browser/page_engine.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row per script: the request id it runs under, the script, and the three result fields its
// answer must carry.
struct ExecuteCase {
  const char* id;
  const char* script;
  const char* type;
  const char* text;
  const char* json;
};

// The ids serve as request ids on one page, so each must differ from the others and from the four
// named in SetUp. The undefined row has empty JSON because JSON has no such value, while null has
// the text null in both fields.
const ExecuteCase kCases[] = {
    {"e1", "1+1", "number", "2", "2"},
    {"e2", "'abc'", "string", "abc", "\"abc\""},
    {"e3", "null", "null", "null", "null"},
    {"e4", "undefined", "undefined", "undefined", ""},
    {"e5", "[1]", "array", "[1]", "[1]"},
    {"e6", "document.title", "string", "Pagina de teste", "\"Pagina de teste\""},
};

class PageRequestsInAnEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!test::engineInstalled(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    // The routes answer pages of any origin, as the host's page-facing ones do.
    bridge_.post("/bridge", [this](const TestRequest& req, HttpAnswer& res) {
      res.setHeader("Access-Control-Allow-Origin", "*");
      // A message with a wrong token still gets 204, so a token mix-up shows up later as an answer
      // that never comes.
      if (req.queryValue("token") == "tok") inbox_.handle(req.body);
      res.status = 204;
    });
    bridge_.post("/capture-upload", [this](const TestRequest& req, HttpAnswer& res) {
      res.setHeader("Access-Control-Allow-Origin", "*");
      auto s = inbox_.storeUpload(req.queryValue("request_id"), req.queryValue("field"), req.body);
      if (!s) {
        res.status = 400;
        res.setContent(s.error().text(), "text/plain; charset=utf-8");
        return;
      }
      res.setContent("ok", "text/plain; charset=utf-8");
    });
    // Started before base() is read, since that address is written into every script of the page.
    bridge_.start();

    const std::string helper = pageSendHelperScript({bridge_.base(), "tok"});
    std::string scripts;
    for (const auto& c : kCases) {
      // Each id is registered before the page can load. Answers may then arrive in any order and
      // are kept until the test asks for them.
      inbox_.await(c.id);
      scripts += pageExecuteScript(helper, c.id, c.script);
    }
    for (const char* id : {"thrown", "never", "large", "capture"}) inbox_.await(id);
    scripts += pageExecuteScript(helper, "thrown", "throw new Error('quebrou')");
    scripts += pageExecuteScript(helper, "never", "new Promise(function () {})");
    scripts += pageExecuteScript(helper, "large", "'y'.repeat(100000)");
    scripts += pageCaptureScript(helper, "capture", fullPageCapture());
    // The paragraph is 131073 bytes, one more than 128 KiB (131072). The scripts follow it in the
    // body, so it is already parsed when the capture runs.
    page_ = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pagina de teste</title></head>"
        "<body><p>{}</p><script>{}</script></body></html>",
        std::string(131073, 'x'), scripts);
    site_.get("/page", [this](const TestRequest&, HttpAnswer& res) { res.setContent(page_, "text/html; charset=utf-8"); });
    site_.start();
  }

  std::optional<InternalBrowserMessage> answer(const char* id, std::chrono::milliseconds limit = 20s) {
    // The limit becomes a deadline on the inbox's own clock. An empty optional means that it
    // passed without an answer.
    return inbox_.waitAnswer(id, BridgeInbox::Clock::now() + limit);
  }

  // Declared before the servers and so destroyed after them, as their handlers write to it.
  BridgeInbox inbox_;
  LoopbackHttpServer bridge_, site_;
  std::string page_;
  TempDir profile_;
};

TEST_P(PageRequestsInAnEngine, ExecuteAndCaptureAnswerThroughTheRoutes) {
  // A local of the test, so the browser is gone before the fixture takes down its servers and the
  // profile directory.
  test::PageEngine browser(GetParam(), site_.url("/page"), profile_.path());
  ASSERT_TRUE(browser.started());

  auto captured = answer("capture");
  ASSERT_TRUE(captured);
  auto capture = captureResultOf(*captured);
  ASSERT_TRUE(capture) << capture.error().text();
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two texts of over 128
  // KiB.
  EXPECT_TRUE(capture->source == page_) << capture->source.size() << " of " << page_.size();
  EXPECT_TRUE(capture->sourceError.empty());
  EXPECT_EQ(capture->text.size(), 131073u);
  EXPECT_TRUE(capture->text == std::string(131073, 'x'));
  // The rendered document starts at its html element, while the served source starts with the
  // doctype.
  EXPECT_EQ(capture->renderedHtml.rfind("<html>", 0), 0u) << capture->renderedHtml.substr(0, 40);
  EXPECT_EQ(capture->url, site_.url("/page"));
  EXPECT_EQ(capture->title, "Pagina de teste");
  EXPECT_EQ(inbox_.heldUploadBytes(), 0u);

  for (const auto& c : kCases) {
    auto m = answer(c.id);
    ASSERT_TRUE(m) << c.script;
    auto r = scriptResultOf(*m);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->resultType, c.type) << c.script;
    EXPECT_EQ(r->resultText, c.text) << c.script;
    EXPECT_EQ(r->resultJson, c.json) << c.script;
    EXPECT_EQ(r->url, site_.url("/page"));
  }
  auto thrown = answer("thrown");
  ASSERT_TRUE(thrown);
  auto failed = scriptResultOf(*thrown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "falha ao executar JavaScript no Navegador Interno: quebrou");

  auto large = answer("large");
  // The text alone is 100000 bytes, above the 65536 that a beacon may carry.
  ASSERT_TRUE(large) << "a message over 64 KiB was lost";
  EXPECT_EQ(large->resultText.size(), 100000u);

  // Asked last: the other answers are in by now, so this second is not spent on loading the page.
  EXPECT_FALSE(answer("never", 1000ms));
}

INSTANTIATE_TEST_SUITE_P(Engines, PageRequestsInAnEngine, ::testing::Values("chromium", "webkit"),
                         [](const auto& engine) { return engine.param; });

}  // namespace
}  // namespace quorvel
