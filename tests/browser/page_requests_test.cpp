/*
 * Checks how a page's answer becomes a result and how a request waits for that answer. The first
 * tests hand decoded messages straight to the conversion functions. The later ones run
 * executeInPage and captureInPage against a BridgeInbox, with FakePage in the page's place: it
 * records the script, then answers from another thread into the same inbox under the request's id.
 * What a timed test proves depends on whether the fake's delay is shorter or longer than the
 * request's limit. The inbox must be declared before the fake, whose destructor joins the threads
 * that write to it.
 */
#include "browser/page_requests.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Goes through JSON text and the real decoder, so the field names a page sends are tested too.
InternalBrowserMessage pageMessage(const Json& fields) { return decodePageMessage(fields.dump()).value(); }

TEST(PageRequests, AScriptAnswerBecomesTheResultOrItsFailure) {
  // The error here is only a blank and a line break, which counts as no error.
  InternalBrowserMessage m = pageMessage({{"url", "https://a.test/"}, {"title", "A"}, {"resultType", "string"},
                                          {"resultText", "abc"}, {"resultJson", "\"abc\""}, {"error", " \n"}});
  auto r = scriptResultOf(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(toJson(*r).dump(),
            R"({"url":"https://a.test/","title":"A","result_type":"string","result_text":"abc","result_json":"\"abc\""})");
  // The result fields are still filled in, yet an error with text in it wins over them.
  m.error = "boom";
  auto failed = scriptResultOf(m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "falha ao executar JavaScript no Navegador Interno: boom");
}

TEST(PageRequests, ACaptureAnswerBecomesTheCaptureRecord) {
  // A sourceError does not fail the capture: the source stays empty and the reason travels in the
  // record. Only the error field, set below, turns the answer into a failure.
  InternalBrowserMessage m = pageMessage(
      {{"url", "u"}, {"title", "t"}, {"html", "<html></html>"}, {"text", "texto"}, {"sourceError", "Load failed"}});
  auto r = captureResultOf(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(toJson(*r).dump(),
            R"({"url":"u","title":"t","source":"","source_error":"Load failed","rendered_html":"<html></html>","text":"texto"})");
  m.error = "sem corpo";
  auto failed = captureResultOf(m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "falha ao capturar a pagina no Navegador Interno: sem corpo");
}

TEST(PageRequests, ATargetedCaptureNeedsAKind) {
  for (const char* kind : {"", "   "}) {
    auto r = targetedCaptureFields(kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "tipo de captura obrigatório");
  }
  auto html = targetedCaptureFields("html");
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->html);
  EXPECT_FALSE(html->source);
  // A kind it does not know is not refused; it yields the default fields.
  auto other = targetedCaptureFields("pdf");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, PageCaptureFields{});
}

// A page that answers each script by what the test says, on a thread of its
// own as a real bridge message would arrive.
class FakePage {
 public:
  explicit FakePage(BridgeInbox& inbox) : inbox_(inbox) {}
  ~FakePage() {
    // Also waits for answers still sleeping, so a late one lands while the inbox is alive.
    for (auto& t : threads_) t.join();
  }
  PageRequestDeps deps() {
    // The callbacks hold this object's address, so the deps must not outlive it.
    return {.inbox = &inbox_,
            .newRequestId = [this] { return "req-" + std::to_string(++ids_); },
            .sendHelper = [] { return pageSendHelperScript({"http://127.0.0.1:1", "t"}); },
            .runScript = [this](const std::string& script) {
              scripts_.push_back(script);
              // Taken from the counter that newRequestId has just raised, not read from the
              // script. This holds only while requests are made one after another.
              const std::string id = "req-" + std::to_string(ids_);
              // The delay and the answer are copied into the thread, so a test may change them for
              // its next request while an earlier reply is still asleep.
              threads_.emplace_back([this, id, wait = delay, reply = answer] {
                std::this_thread::sleep_for(wait);
                // With no answer set, the page stays silent.
                if (reply) reply(inbox_, id);
              });
            }};
  }
  std::function<void(BridgeInbox&, const std::string&)> answer;
  std::chrono::milliseconds delay = 20ms;
  std::vector<std::string> scripts_;

 private:
  BridgeInbox& inbox_;
  int ids_ = 0;
  std::vector<std::thread> threads_;
};

TEST(PageRequests, ExecuteRunsItsScriptAndWaitsForItsAnswer) {
  BridgeInbox inbox;
  FakePage page(inbox);
  page.answer = [](BridgeInbox& in, const std::string& id) {
    in.handle(Json{{"kind", "scriptResult"}, {"requestId", id}, {"resultType", "number"}, {"resultText", "2"},
                   {"resultJson", "2"}}
                  .dump());
  };
  auto r = executeInPage(page.deps(), "1+1", 5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->resultText, "2");
  ASSERT_EQ(page.scripts_.size(), 1u);
  // The counter is raised before use, so the first id is req-1.
  EXPECT_NE(page.scripts_[0].find("var requestId = \"req-1\";"), std::string::npos);
  EXPECT_NE(page.scripts_[0].find("var scriptText = \"1+1\";"), std::string::npos);
}

TEST(PageRequests, ALateAnswerIsDroppedAndNotTakenForTheNextRequest) {
  BridgeInbox inbox;
  FakePage page(inbox);
  page.delay = 300ms;
  page.answer = [](BridgeInbox& in, const std::string& id) {
    in.handle(Json{{"kind", "scriptResult"}, {"requestId", id}, {"resultText", "late " + id}}.dump());
  };
  auto start = std::chrono::steady_clock::now();
  auto timedOut = executeInPage(page.deps(), "slow()", 100ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "tempo esgotado ao executar JavaScript no Navegador Interno");
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::Timeout);
  // The reply comes at 300 ms and the limit is 100 ms, so returning before 290 ms shows that the
  // limit ended the wait and not the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 290ms);
  // The next request answers with its own id only.
  page.delay = 400ms;
  // This wait starts at about 100 ms and its own reply is due at about 500 ms. The first request's
  // reply arrives in between, at about 300 ms, and would give "late req-1" if any message were
  // accepted.
  auto next = executeInPage(page.deps(), "x", 2s);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->resultText, "late req-2");
}

TEST(PageRequests, ACaptureGetsItsUploadsAndLetsGoOfThemOnEveryWayOut) {
  BridgeInbox inbox;
  FakePage page(inbox);
  page.answer = [](BridgeInbox& in, const std::string& id) {
    ASSERT_TRUE(in.storeUpload(id, "source", "<p>served</p>"));
    ASSERT_TRUE(in.storeUpload(id, "html", "<html>doc</html>"));
    ASSERT_TRUE(in.storeUpload(id, "text", std::string(131073, 't')));
    // The message has neither source, html nor text, so what the result holds of them can only
    // come from the uploads.
    in.handle(Json{{"kind", "capture"}, {"requestId", id}, {"url", "u"}, {"sourceError", ""}}.dump());
  };
  auto r = captureInPage(page.deps(), fullPageCapture(), 5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->source, "<p>served</p>");
  EXPECT_EQ(r->renderedHtml, "<html>doc</html>");
  EXPECT_EQ(r->text.size(), 131073u);
  EXPECT_EQ(inbox.heldUploadBytes(), 0u);

  // Uploaded, then no message within the limit: the fields go with the request.
  page.answer = [](BridgeInbox& in, const std::string& id) { (void)in.storeUpload(id, "html", "<html></html>"); };
  // With no delay the upload arrives well inside the 200 ms limit, so there are bytes to release
  // when the request times out.
  page.delay = 0ms;
  auto timedOut = captureInPage(page.deps(), fullPageCapture(), 200ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "tempo esgotado ao capturar a pagina no Navegador Interno");
  EXPECT_EQ(inbox.heldUploadBytes(), 0u);
}

TEST(PageRequests, AStoppedHostEndsTheWaitAtOnce) {
  BridgeInbox inbox;
  FakePage page(inbox);
  page.answer = [](BridgeInbox& in, const std::string&) { in.close(); };
  auto start = std::chrono::steady_clock::now();
  auto r = executeInPage(page.deps(), "x", 20s);
  ASSERT_FALSE(r);
  // Closed and not Timeout: a caller can tell a stopped host from a slow page.
  EXPECT_EQ(r.error().kind(), ErrorKind::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quorvel
