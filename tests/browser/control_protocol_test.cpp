/*
 * Checks the text side of the browser control protocol: how addresses and window states are
 * normalised, how requests, responses and the launch record turn into JSON and back, and which
 * time limits a request gets. The tests call free functions directly, with no host or window
 * behind them. Expected JSON is mostly compared as exact text, so key order, left-out keys and the
 * Portuguese error wording belong to the contract. Requests are encoded and decoded in separate
 * tests, while responses also make a full round trip. Refusals are read through the failed
 * result's error text.
 */
#include "browser/control_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(InternalBrowserURL, Rule) {
  struct Case {
    std::string_view in;
    bool allowEmpty;
    std::string_view want;  // the address, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {"", true, "", true},
      {"   ", true, "", true},
      {"", false, "url obrigatoria para o Navegador Interno", false},
      {" \t", false, "url obrigatoria para o Navegador Interno", false},
      {"ABOUT:Blank", false, "about:blank", true},
      {"  about:blank  ", true, "about:blank", true},
      {"example.com", false, "https://example.com", true},
      {"example.com/a b", false, "https://example.com/a%20b", true},
      {" HTTP://Example.com/x?q=1#f ", false, "http://Example.com/x?q=1#f", true},
      {"http://127.0.0.1:8080/", false, "http://127.0.0.1:8080/", true},
      {"ftp://example.com", false, "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank", false},
      {"file:///etc/passwd", false, "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank", false},
      {"javascript://alert(1)", false, "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank",
       false},
      {"http:///path", false, "url invalida para o Navegador Interno", false},
      {"http://exa mple.com", false, "url invalida para o Navegador Interno", false},
      {"http://host:port/", false, "url invalida para o Navegador Interno", false},
  };
  for (const auto& c : cases) {
    auto got = normalizeInternalBrowserURL(c.in, c.allowEmpty);
    // Stops the test on a mismatch, because the next lines read the value or the error, and just
    // one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*got, c.want) << c.in;
    else EXPECT_EQ(got.error().text(), c.want) << c.in;
  }
}

TEST(InternalBrowserWindowState, FirstKnownWordDecides) {
  // Words are tried in order after trimming and lowering; empty and unknown ones are passed over.
  // So {"", "x", "minimize", "maximized"} gives "minimized", and a list without a known word gives
  // "normal". The last row shows that "normal" is itself a known word: it wins over the
  // "maximized" after it instead of being skipped.
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{}, "normal"},
      {{""}, "normal"},
      {{"fullscreen"}, "normal"},
      {{" Restaurado "}, "normal"},
      {{"restored"}, "normal"},
      {{"MAXIMIZE"}, "maximized"},
      {{"maximizado"}, "maximized"},
      {{"\tminimized\n"}, "minimized"},
      {{"minimizado"}, "minimized"},
      {{"", "x", "minimize", "maximized"}, "minimized"},
      {{"normal", "maximized"}, "normal"},
  };
  // The failure message shows the last word of the list; the check for an empty list is needed
  // because back() on an empty vector is undefined.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(normalizeInternalBrowserWindowState(in), want) << (in.empty() ? "" : in.back());
}

TEST(InternalBrowserRequest, SenderLeavesOutEmptyValuesButWaitMs) {
  InternalBrowserRemoteRequest r;
  r.action = "open";
  r.timeoutMs = 20000;
  // waitMs is optional, so a 0 that was set is written, while the second request, which never sets
  // it, has no wait_ms key. The receiver depends on this difference: 0 means no settling, a
  // missing key means the action's default.
  r.waitMs = 0;
  r.windowState = "normal";
  EXPECT_EQ(encodeRemoteRequest(r), R"({"action":"open","timeout_ms":20000,"wait_ms":0,"window_state":"normal"})");

  InternalBrowserRemoteRequest full;
  full.action = "navigate";
  full.artifactKind = "html";
  full.url = "http://a/";
  full.script = "1";
  full.timeoutMs = 5;
  full.windowState = "minimized";
  full.x = -3;
  full.y = 4;
  full.width = 800;
  full.height = 600;
  // The flags travel as keys of their own, so a coordinate of 0 can be told from one that was not
  // given.
  full.hasX = full.hasY = full.hasWidth = full.hasHeight = true;
  EXPECT_EQ(encodeRemoteRequest(full),
            R"({"action":"navigate","artifact_kind":"html","url":"http://a/","script":"1","timeout_ms":5,)"
            R"("window_state":"minimized","x":-3,"y":4,"width":800,"height":600,)"
            R"("has_x":true,"has_y":true,"has_width":true,"has_height":true})");
  EXPECT_EQ(encodeRemoteRequest({}), "{}");
}

TEST(InternalBrowserRequest, ReceiverReadsWhatSendersWrite) {
  // Key names match whatever their case, the unknown "extra" is ignored, and text after the
  // closing brace does no harm.
  auto r = decodeRemoteRequest(
      R"({"ACTION":"open","Url":" http://a/ ","timeout_ms":7,"wait_ms":0,"x":1,"has_x":true,"extra":[1,2]} trailing)");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->action, "open");
  // Decoding keeps the blanks around the address; windowOptionsOf is what trims them.
  EXPECT_EQ(r->url, " http://a/ ");
  EXPECT_EQ(r->timeoutMs, 7);
  ASSERT_TRUE(r->waitMs);
  EXPECT_EQ(*r->waitMs, 0);
  EXPECT_TRUE(r->hasX);
  EXPECT_FALSE(r->hasY);

  // An explicit null counts as no wait given, not as 0.
  auto nullWait = decodeRemoteRequest(R"({"action":"open","wait_ms":null})");
  ASSERT_TRUE(nullWait);
  EXPECT_FALSE(nullWait->waitMs);
}

TEST(InternalBrowserRequest, RefusesWhatIsNotTheRecord) {
  // Empty or cut-off text, JSON that is not an object, and values of the wrong type all fail.
  // Numbers are not converted: "5" and 1.5 are refused as timeouts, and 99999999999 is refused for
  // x, being past the 2147483647 a 32-bit integer can hold.
  const std::string_view bodies[] = {
      "",
      "{\"action\":",
      "[1]",
      "\"open\"",
      R"({"action":5})",
      R"({"timeout_ms":"5"})",
      R"({"timeout_ms":1.5})",
      R"({"x":99999999999})",
      R"({"has_x":"true"})",
      R"({"wait_ms":"0"})",
  };
  for (auto body : bodies) EXPECT_FALSE(decodeRemoteRequest(body)) << body;
}

TEST(InternalBrowserRequest, TimeLimitAndSettleTime) {
  struct Case {
    std::string action;
    std::int64_t timeout;
    std::optional<std::int64_t> wait;
    std::chrono::milliseconds limit, settle;
  };
  // A timeout of zero or less falls back to 20 s; a positive one is taken as milliseconds. Without
  // a wait, open and execute settle for 1200 ms, status and close not at all. A given wait
  // overrides the action's default, so status with 300 settles for 300 ms, and a negative one such
  // as -5 becomes 0.
  const Case cases[] = {
      {"open", 0, std::nullopt, 20s, 1200ms},     {"execute", -1, std::nullopt, 20s, 1200ms},
      {"status", 5, std::nullopt, 5ms, 0ms},      {"close", 60000, std::nullopt, 60s, 0ms},
      {"execute", 1000, 0, 1s, 0ms},              {"execute", 1000, -5, 1s, 0ms},
      {"status", 1000, 300, 1s, 300ms},           {"reload", 1, 2500, 1ms, 2500ms},
  };
  for (const auto& c : cases) {
    InternalBrowserRemoteRequest r;
    r.action = c.action;
    r.timeoutMs = c.timeout;
    r.waitMs = c.wait;
    EXPECT_EQ(commandTimeLimit(r), c.limit) << c.action << " " << c.timeout;
    // The -999 only marks a missing wait in the failure message.
    EXPECT_EQ(commandSettleTime(r), c.settle) << c.action << " " << c.wait.value_or(-999);
  }
  // A limit no clock can hold is cut, not wrapped into the past.
  InternalBrowserRemoteRequest huge;
  // The largest 64-bit count of milliseconds, turned into the nanoseconds a steady clock commonly
  // counts in, would be multiplied by a million and overflow. Both values are set to it because
  // callers may add them to the same time point.
  huge.timeoutMs = std::numeric_limits<std::int64_t>::max();
  huge.waitMs = std::numeric_limits<std::int64_t>::max();
  EXPECT_GT(commandTimeLimit(huge), std::chrono::hours(24));
  EXPECT_GT(std::chrono::steady_clock::now() + commandTimeLimit(huge) + commandSettleTime(huge),
            std::chrono::steady_clock::now());
}

TEST(InternalBrowserRequest, WindowOptionsAreTrimmedAndNormalised) {
  auto r = decodeRemoteRequest(R"({"url":"  http://a/  ","window_state":" Minimizado ","width":5,"has_width":true})");
  ASSERT_TRUE(r);
  auto o = windowOptionsOf(*r);
  EXPECT_EQ(o.url, "http://a/");
  EXPECT_EQ(o.windowState, "minimized");
  EXPECT_EQ(o.width, 5);
  EXPECT_TRUE(o.hasWidth);
  EXPECT_FALSE(o.hasHeight);
  // An empty state in a default request still comes out as "normal", so users of the options need
  // not handle a blank one.
  EXPECT_EQ(windowOptionsOf({}).windowState, "normal");
}

TEST(InternalBrowserResponse, KeysInOrderAndRecordsOnlyWhenSet) {
  InternalBrowserRemoteResponse closed;
  closed.ok = true;
  // The status is written in full even when nothing is open, while an empty error and unset
  // records leave no key. The reply ends with a line break, which is part of the compared text.
  EXPECT_EQ(encodeRemoteResponse(closed),
            R"({"ok":true,"status":{"open":false,"url":"","title":"","window_state":"","x":0,"y":0,"width":0,"height":0}})"
            "\n");

  InternalBrowserRemoteResponse failed;
  failed.error = std::string(kInvalidBrowserAction);
  EXPECT_EQ(encodeRemoteResponse(failed),
            R"({"ok":false,"error":"acao do Navegador Interno invalida","status":{"open":false,"url":"","title":"",)"
            R"("window_state":"","x":0,"y":0,"width":0,"height":0}})"
            "\n");

  InternalBrowserRemoteResponse capture;
  capture.ok = true;
  // The fourth value is the source error. Being empty, it leaves no source_error key between
  // source and rendered_html; setting it to "boom" below makes the key appear there.
  capture.capture = InternalBrowserCaptureResult{"u", "t", "<p>", "", "h", "x"};
  capture.execution = InternalBrowserScriptResult{"u", "t", "number", "2", "2"};
  const std::string text = encodeRemoteResponse(capture);
  EXPECT_NE(text.find(R"("execution":{"url":"u","title":"t","result_type":"number","result_text":"2","result_json":"2"})"),
            std::string::npos)
      << text;
  // The page's markup stays inert inside the JSON text.
  EXPECT_NE(text.find(R"("capture":{"url":"u","title":"t","source":"\u003cp\u003e","rendered_html":"h","text":"x"})"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("\"execution\""), text.find("\"capture\""));

  capture.capture->sourceError = "boom";
  EXPECT_NE(encodeRemoteResponse(capture).find(R"("source":"\u003cp\u003e","source_error":"boom","rendered_html")"),
            std::string::npos);
  // A reply given up to its encoding (its texts moved) reads the same.
  for (bool failedSource : {false, true}) {
    auto given = capture;
    if (!failedSource) given.capture->sourceError.clear();
    // The copying call must come first: the moving call may empty the texts of the record, which
    // is not read again after it.
    const std::string copied = encodeRemoteResponse(given);
    EXPECT_EQ(encodeRemoteResponse(std::move(given)), copied);
  }
}

TEST(InternalBrowserResponse, RoundTrip) {
  InternalBrowserRemoteResponse r;
  r.ok = true;
  r.status = {true, "http://a/", "A", "maximized", -5, 6, 700, 500};
  r.artifact = InternalBrowserArtifactResult{"html", "HTML", "<b>", "/tmp/x", "http://a/", "A"};
  r.calibration = InternalBrowserCalibrationResult{"f", "s", "t", "sp", "tp", "u", "ti"};
  auto back = decodeRemoteResponse(encodeRemoteResponse(r));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the two encodings covers all written fields at once, without an equality operator on
  // the records.
  EXPECT_EQ(encodeRemoteResponse(*back), encodeRemoteResponse(r));
  EXPECT_FALSE(back->execution);
  EXPECT_FALSE(back->capture);

  // Types are checked inside nested records too: a text for x or an array for execution fails the
  // whole reply.
  EXPECT_FALSE(decodeRemoteResponse(R"({"ok":true,"status":{"x":"1"}})"));
  EXPECT_FALSE(decodeRemoteResponse(R"({"ok":true,"execution":[]})"));
  // A reply without a status still decodes, so an error can be read from a short answer.
  auto bare = decodeRemoteResponse(R"({"ok":false,"error":"nao"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->error, "nao");
}

TEST(InternalBrowserLaunchRecord, EncodingAndValidity) {
  EXPECT_EQ(encodeLaunchState({42, "http://127.0.0.1:5000", "abc"}),
            R"({"pid":42,"control_url":"http://127.0.0.1:5000","token":"abc"})");
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"pid":42,"control_url":"http://x","token":"t"})", true},
      {R"({"pid":0,"control_url":"http://x","token":"t"})", false},
      {R"({"pid":-1,"control_url":"http://x","token":"t"})", false},
      {R"({"pid":42,"control_url":"  ","token":"t"})", false},
      {R"({"pid":42,"control_url":"http://x","token":" "})", false},
      {R"({"pid":42,"control_url":"http://x"})", false},
  };
  // Decoding and validity are separate steps. Each row decodes, even the one without a token, and
  // valid() then asks for a positive pid and a control address and token that are not blank. Only
  // broken JSON or a wrong type, as in the last two checks, fails the decoding itself.
  for (auto [text, valid] : cases) {
    auto s = decodeLaunchState(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->valid(), valid) << text;
  }
  EXPECT_FALSE(decodeLaunchState("{\"pid\":"));
  EXPECT_FALSE(decodeLaunchState(R"({"pid":"42"})"));
}

}  // namespace
}  // namespace quorvel
