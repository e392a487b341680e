/*
 * Feeds raw messages and uploads into an inbox and checks what the waiting side gets back. Page
 * reports and toolbar addresses are judged on their own, but an answer counts only for a request
 * registered with await. Uploads and pieces are held under that request's id until a capture
 * message comes to be merged with them. waitAnswer then hands over the merged message and lets go
 * of what was held, so a second read finds nothing, while forget drops a request unanswered.
 */
#include "browser/bridge_inbox.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Kind = BridgeOutcome::Kind;

std::string message(const Json& fields) { return fields.dump(); }

// A deadline of now turns the wait into a poll: it gives an answer already there or nothing,
// without blocking. It still consumes the answer it returns.
std::optional<InternalBrowserMessage> answerNow(BridgeInbox& inbox, std::string_view id) {
  return inbox.waitAnswer(id, BridgeInbox::Clock::now());
}

TEST(BridgeInbox, GarbageChangesNothing) {
  const std::string cases[] = {
      "",
      "   \n",
      "null",
      "[]",
      "\"scriptResult\"",
      "{",
      "{\"kind\":\"scriptResult\",\"requestId\":\"r1\"",
      "{\"kind\":5,\"requestId\":\"r1\"}",
      "{\"kind\":\"scriptResult\",\"requestId\":\"r1\",\"error\":{}}",
      "{\"kind\":\"scriptResult\",\"requestId\":[\"r1\"]}",
      "{\"kind\":\"ScriptResult\",\"requestId\":\"r1\"}",
      "{\"kind\":\"execute\",\"requestId\":\"r1\"}",
      "{\"kind\":\"scriptResult\",\"requestId\":\"someone else\"}",
      "{\"kind\":\"capturePiece\",\"requestId\":\"r1\",\"field\":\"html\",\"index\":-1,\"count\":2,\"data\":\"x\"}",
      "{\"kind\":\"capturePiece\",\"requestId\":\"r1\",\"field\":\"html\",\"index\":0,\"count\":\"2\",\"data\":\"x\"}",
      "{\"kind\":\"toolbarNavigate\",\"targetUrl\":\"   \"}",
      // Over the limit: refused before any of it is read.
      "{\"kind\":\"scriptResult\",\"requestId\":\"r1\",\"resultText\":\"" + std::string(kBridgeMessageLimit, 'x') + "\"}",
  };
  for (const auto& raw : cases) {
    BridgeInbox inbox;
    // With r1 awaited, a case that names r1 can be ignored only for its form, not for want of a
    // waiting request.
    inbox.await("r1");
    EXPECT_EQ(inbox.handle(raw).kind, Kind::Ignored) << raw.substr(0, 120);
    EXPECT_FALSE(answerNow(inbox, "r1")) << raw.substr(0, 120);
    EXPECT_EQ(inbox.heldUploadBytes(), 0u);
  }
}

TEST(BridgeInbox, APageReportGivesTheTrimmedAddressAndTitle) {
  BridgeInbox inbox;
  auto o = inbox.handle(message({{"kind", "pageinfo"}, {"url", " https://a.test/x \n"}, {"title", "  Titulo "}}));
  EXPECT_EQ(o.kind, Kind::PageInfo);
  EXPECT_EQ(o.url, "https://a.test/x");
  EXPECT_EQ(o.title, "Titulo");
  EXPECT_EQ(inbox.handle(message({{"kind", "pageinfo"}})).kind, Kind::PageInfo);  // missing keys are empty
}

TEST(BridgeInbox, TheToolbarAddressIsCheckedAndCompleted) {
  BridgeInbox inbox;
  auto go = inbox.handle(message({{"kind", "toolbarNavigate"}, {"targetUrl", "  example.com/a "}}));
  EXPECT_EQ(go.kind, Kind::Navigate);
  // rfind with position 0 matches only at the start, so this fixes the added scheme and the
  // trimmed address but lets more follow.
  EXPECT_EQ(go.url.rfind("https://example.com/a", 0), 0u) << go.url;
  // A refused scheme gives a text for the user and an empty url, so a caller has nothing to
  // navigate to.
  for (const char* refused : {"ftp://x", "javascript:alert(1)", "file:///etc/passwd"}) {
    auto o = inbox.handle(message({{"kind", "toolbarNavigate"}, {"targetUrl", refused}}));
    EXPECT_EQ(o.kind, Kind::Notice) << refused;
    EXPECT_FALSE(o.notice.empty()) << refused;
    EXPECT_TRUE(o.url.empty());
  }
}

TEST(BridgeInbox, AnAnswerReachesOnlyItsRequestAndOnlyOnce) {
  BridgeInbox inbox;
  inbox.await("a");
  inbox.await("b");
  EXPECT_EQ(inbox.handle(message({{"kind", "scriptResult"}, {"requestId", "b"}, {"resultText", "1"}})).kind,
            Kind::Answered);
  // The first answer stands even before it is read: "2" must not replace "1".
  EXPECT_EQ(inbox.handle(message({{"kind", "scriptResult"}, {"requestId", "b"}, {"resultText", "2"}})).kind,
            Kind::Ignored);
  EXPECT_FALSE(answerNow(inbox, "a"));
  auto b = answerNow(inbox, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->resultText, "1");
  // Read once: a late duplicate does not come back as a second answer.
  EXPECT_EQ(inbox.handle(message({{"kind", "scriptResult"}, {"requestId", "b"}, {"resultText", "3"}})).kind,
            Kind::Ignored);
  EXPECT_FALSE(answerNow(inbox, "b"));

  // An answer after its request ended is dropped; a new request is not confused with it.
  inbox.forget("a");
  inbox.await("c");
  EXPECT_EQ(inbox.handle(message({{"kind", "capture"}, {"requestId", "a"}, {"text", "late"}})).kind, Kind::Ignored);
  EXPECT_FALSE(answerNow(inbox, "c"));
}

TEST(BridgeInbox, UploadsOfNoAwaitedRequestAreDropped) {
  BridgeInbox inbox;
  // An upload for a request nobody awaits reports success yet stores nothing, so a page that is
  // late sees no error and costs no memory.
  EXPECT_TRUE(inbox.storeUpload("gone", "html", std::string(1000, 'h')));
  EXPECT_EQ(inbox.heldUploadBytes(), 0u);
  // The field name is checked even when the request is not awaited, so a bad one fails where a
  // good one is quietly dropped.
  auto bad = inbox.storeUpload("gone", "cookies", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "campo de captura invalido");
  EXPECT_FALSE(inbox.storeUpload(" ", "html", "x"));

  inbox.await("r");
  ASSERT_TRUE(inbox.storeUpload("r", "html", std::string(1000, 'h')));
  EXPECT_EQ(inbox.heldUploadBytes(), 1000u);
  // However long a capture holds its fields, they go with its request only.
  inbox.forget("r");
  EXPECT_EQ(inbox.heldUploadBytes(), 0u);
  // The id was awaited once, but forget ended that, so a late upload must not bring it back.
  EXPECT_TRUE(inbox.storeUpload("r", "html", "after"));
  EXPECT_EQ(inbox.heldUploadBytes(), 0u);
}

TEST(BridgeInbox, ACaptureGetsItsUploadedFieldsMerged) {
  BridgeInbox inbox;
  inbox.await("r");
  ASSERT_TRUE(inbox.storeUpload("r", "source", "<p>served</p>"));
  // One byte over the 131072 that the page scripts send inline, the smallest text that has to be
  // uploaded.
  ASSERT_TRUE(inbox.storeUpload("r", "text", std::string(131073, 't')));
  // The message brings html but neither source nor text, so the merge has to fill those two and
  // leave the inline html alone.
  EXPECT_EQ(inbox.handle(message({{"kind", "capture"}, {"requestId", "r"}, {"html", "<html>inline</html>"}})).kind,
            Kind::Answered);
  auto m = answerNow(inbox, "r");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "<p>served</p>");
  EXPECT_EQ(m->html, "<html>inline</html>");
  EXPECT_EQ(m->text.size(), 131073u);
  EXPECT_EQ(inbox.heldUploadBytes(), 0u);
}

TEST(BridgeInbox, PiecesByTheEventChannelMayComeAfterTheirCaptureMessage) {
  BridgeInbox inbox;
  inbox.await("r");
  // The count is fixed at 2, so the field is complete only when both index 0 and index 1 have
  // come, in whichever order.
  auto piece = [](int index, const char* data) {
    return message({{"kind", "capturePiece"}, {"requestId", "r"}, {"field", "source"}, {"index", index},
                    {"count", 2}, {"data", data}});
  };
  EXPECT_EQ(inbox.handle(piece(1, "world")).kind, Kind::Held);
  // The capture itself is held while index 0 is missing; answering now would hand over half a
  // source.
  EXPECT_EQ(inbox.handle(message({{"kind", "capture"}, {"requestId", "r"}, {"url", "u"}})).kind, Kind::Held);
  EXPECT_FALSE(answerNow(inbox, "r"));
  // The last missing piece releases the held capture, so the outcome of a piece can be Answered
  // too. The text is joined by index, not by arrival.
  EXPECT_EQ(inbox.handle(piece(0, "hello ")).kind, Kind::Answered);
  auto m = answerNow(inbox, "r");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "hello world");
  EXPECT_EQ(m->url, "u");
}

TEST(BridgeInbox, AFramedPieceKeepsItsTextExactlyAsSent) {
  // After the head's line break everything is text: breaks, quotes, a
  // backslash, JSON of its own and blanks at the end.
  const std::string first = "linha\n\"aspas\" \\ {\"kind\":\"capture\"}\n", second = "\r\n fim \t ";
  // Builds a head without a data key, then a line break, then the raw text, which needs no JSON
  // escaping.
  auto framed = [](int index, const std::string& data) {
    return message({{"kind", "capturePiece"}, {"requestId", "r"}, {"field", "text"}, {"index", index},
                    {"count", 2}}) + "\n" + data;
  };
  BridgeInbox inbox;
  inbox.await("r");
  EXPECT_EQ(inbox.handle(framed(1, second)).kind, Kind::Held);
  EXPECT_EQ(inbox.handle(framed(0, first)).kind, Kind::Held);
  // Here the pieces are complete before the capture comes, so the capture message is what
  // completes the answer.
  EXPECT_EQ(inbox.handle(message({{"kind", "capture"}, {"requestId", "r"}})).kind, Kind::Answered);
  auto m = answerNow(inbox, "r");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, first + second);

  // A head of another kind, or one that carries its own data, frames nothing.
  BridgeInbox other;
  other.await("r");
  // The text after the break is dropped rather than taken as the result, and the head still counts
  // as a message.
  EXPECT_EQ(other.handle(message({{"kind", "scriptResult"}, {"requestId", "r"}}) + "\ntexto").kind, Kind::Answered);
  EXPECT_EQ(answerNow(other, "r")->resultText, "");
  other.await("s");
  // The head's own data "x" wins and the "y" after the break is ignored.
  EXPECT_EQ(other.handle(message({{"kind", "capturePiece"}, {"requestId", "s"}, {"field", "text"}, {"index", 0},
                                  {"count", 1}, {"data", "x"}}) + "\ny").kind,
            Kind::Held);
  EXPECT_EQ(other.handle(message({{"kind", "capture"}, {"requestId", "s"}})).kind, Kind::Answered);
  EXPECT_EQ(answerNow(other, "s")->text, "x");
}

TEST(BridgeInbox, AWaitEndsAtItsLimitOrAtTheClose) {
  BridgeInbox inbox;
  inbox.await("r");
  auto start = BridgeInbox::Clock::now();
  // Running out of time does not end the request: the same "r" is answered further down without a
  // second await.
  EXPECT_FALSE(inbox.waitAnswer("r", start + 100ms));
  EXPECT_GE(BridgeInbox::Clock::now() - start, 100ms);

  std::thread answerer([&] {
    std::this_thread::sleep_for(50ms);
    inbox.handle(message({{"kind", "scriptResult"}, {"requestId", "r"}, {"resultText", "ok"}}));
  });
  // The 10 s only bound a failure; the answer from the other thread should end the wait after
  // about 50 ms.
  auto got = inbox.waitAnswer("r", BridgeInbox::Clock::now() + 10s);
  answerer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resultText, "ok");

  inbox.await("s");
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    inbox.close();
  });
  start = BridgeInbox::Clock::now();
  // Closing has to wake a waiter that has no answer. The 5 s check below tells that apart from the
  // wait simply reaching its 10 s limit.
  EXPECT_FALSE(inbox.waitAnswer("s", start + 10s));
  closer.join();
  EXPECT_LT(BridgeInbox::Clock::now() - start, 5s);
}

}  // namespace
}  // namespace quorvel
