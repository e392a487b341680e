// The web get request's checks in their order, and the job's result object
// for both actions against a loopback page.
#include <atomic>
#include <chrono>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "skills/web_get/web_get_skill.h"
#include "tests/support/loopback_http_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Takes a request from JSON text to a finished result: parse, decode and normalize here, then
// runWebGetSkill against a loopback server in the later tests. This helper stops at the first
// stage that fails and passes its error on, so a test sees one text whichever stage refused. The
// run tests need a normalized request and supply the webview capture themselves, as a callback or
// empty, which lets them check when it is called and with what.
Result<NormalizedWebGetRequest> normalizeBody(std::string_view json) {
  auto body = LenientObject::parse(json);
  if (!body) return fail(body.error());
  auto request = decodeWebGetRequest(*body);
  if (!request) return fail(request.error());
  return normalizeWebGetRequest(*request);
}

// Keeps the object's own order, so comparing the list checks the order of the keys as well as
// their presence.
std::vector<std::string> keysOf(const OrderedJson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(NormalizeWebGetRequest, RefusesWithTheFirstFailingCheck) {
  // Several bodies break two rules, and the expected text shows which is checked first: "ler" with
  // an ftp URL fails on the action, ftp with OPTIONS fails on the scheme. "mailto:" has a scheme
  // but no host, so it is an invalid URL rather than an unsupported scheme. In the last case the
  // raw string keeps the backslashes and the JSON parser turns them into a real CR LF, which would
  // start a second header if it were let through.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"web-view","url":"https://x.test"})", "ação web get inválida"},
      {R"({"action":"ler","url":"ftp://x.test"})", "ação web get inválida"},
      {R"({"url":""})", "url obrigatória e inválida"},
      {R"({"url":"example.com"})", "url obrigatória e inválida"},
      {R"({"url":"mailto:a@x.test"})", "url obrigatória e inválida"},
      {R"({"url":"ftp://x.test/a","method":"OPTIONS"})", "a habilidade web get aceita apenas URLs http:// ou https://"},
      {R"({"url":"https://x.test","method":"OPTIONS"})", "method inválido para web get"},
      {R"({"action":"webview","url":"https://x.test","method":"post","body":"a"})",
       "o modo webview da habilidade web get aceita apenas GET"},
      {R"({"url":"https://x.test","headers":{"X Bad":"1"}})", "nome de cabeçalho inválido para web get"},
      {R"({"url":"https://x.test","headers":{"X-A":"1\r\nX-Injected: 1"}})", "valor do cabeçalho X-A inválido para web get"},
  };
  for (auto [json, want] : cases) {
    auto r = normalizeBody(json);
    // Stops the test here, because the next line reads the error.
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().text(), want) << json;
  }
}

TEST(NormalizeWebGetRequest, DefaultsCapsAndBodies) {
  struct Case {
    std::string_view json;
    // timeout is in seconds, settle in milliseconds.
    std::int64_t timeout, settle;
    std::string_view method, body;
  };
  // Zero, negative, null and empty values count as not given and yield 20 and 1200, while values
  // above the limits are lowered: 91 becomes 90 and 20000 becomes 10000. Numbers may come as text
  // with spaces around them, and the largest 64-bit value must be capped without overflowing. A
  // body is dropped for GET and HEAD but kept for POST with its spaces, since it is content and
  // not a setting.
  const Case cases[] = {
      {R"({"url":"https://x.test"})", 20, 1200, "GET", ""},
      {R"({"url":"https://x.test","timeout_seconds":0,"wait_ms":0})", 20, 1200, "GET", ""},
      {R"({"url":"https://x.test","timeout_seconds":null,"wait_ms":""})", 20, 1200, "GET", ""},
      {R"({"url":"https://x.test","timeout_seconds":"","wait_ms":-5})", 20, 1200, "GET", ""},
      {R"({"url":"https://x.test","timeout_seconds":-3})", 20, 1200, "GET", ""},
      {R"({"url":"https://x.test","timeout_seconds":91,"wait_ms":20000})", 90, 10000, "GET", ""},
      {R"({"url":"https://x.test","timeout_seconds":"9223372036854775807"})", 90, 1200, "GET", ""},
      {R"({"url":"https://x.test","timeout_seconds":" 45 ","wait_ms":"300"})", 45, 300, "GET", ""},
      {R"({"url":"https://x.test","method":" get ","body":"ignorado"})", 20, 1200, "GET", ""},
      {R"({"url":"https://x.test","method":"head","body":"ignorado"})", 20, 1200, "HEAD", ""},
      {R"({"url":"https://x.test","method":"Post","body":"  dados  "})", 20, 1200, "POST", "  dados  "},
  };
  for (const auto& c : cases) {
    auto r = normalizeBody(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().text();
    EXPECT_EQ(r->timeout.count(), c.timeout) << c.json;
    EXPECT_EQ(r->settle.count(), c.settle) << c.json;
    EXPECT_EQ(r->method, c.method) << c.json;
    EXPECT_EQ(r->body, c.body) << c.json;
    EXPECT_EQ(r->action, "fetch");
  }
  // One body for the remaining clean-up: keys match in any case and values are trimmed. The URL
  // gets a lower-case scheme and %20 for the space, but its host keeps the capital X. The header
  // with a blank value and the one with an empty name are dropped without an error, so just Accept
  // remains.
  auto r = normalizeBody(R"({"Action":" WebView ","URL":"  HTTP://X.test/a b?q=1  ","headers":{" Accept ":" text/html ","X-Empty":"  ","":"v"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->action, "webview");
  EXPECT_EQ(r->url, "http://X.test/a%20b?q=1");
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"Accept", "text/html"}}));
}

// Calls the decoder alone. None of these bodies has a url, so the errors must come from decoding,
// before the URL would be missed.
TEST(DecodeWebGetRequest, RefusesValuesOfTheWrongType) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"headers":{"X-A":1}})", "o campo headers deve ser objeto de textos, não objeto com número"},
      {R"({"headers":["a"]})", "o campo headers deve ser objeto"},
      {R"({"body":{"a":1}})", "o campo body deve ser texto, não objeto"},
      {R"({"timeout_seconds":1.5})", "campo timeout_seconds"},
  };
  for (auto [json, want] : cases) {
    // The parse result is dereferenced unchecked, so each literal in the table must be a
    // well-formed JSON object.
    auto r = decodeWebGetRequest(*LenientObject::parse(json));
    ASSERT_FALSE(r) << json;
    EXPECT_TRUE(r.error().text().starts_with(want)) << json << ": " << r.error().text();
  }
}

class WebGetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.get("/page", [](const TestRequest&, HttpAnswer& res) { res.setContent("<p>oi</p>", "text/html"); });
    // The target is relative, so the fetch has to resolve it against the server's address before
    // /page can show up as the final URL.
    server_.get("/go", [](const TestRequest&, HttpAnswer& res) {
      res.status = 302;
      res.setHeader("Location", "/page");
    });
    server_.start();
  }
  // For bodies that are meant to pass. EXPECT is used because gtest's ASSERT macros can't be used
  // in a function that returns a value.
  NormalizedWebGetRequest request(std::string_view json) {
    auto r = normalizeBody(json);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  LoopbackHttpServer server_;
};

TEST_F(WebGetRun, FetchResultHasEveryKeyInOrder) {
  // The doubled braces are fmt's escape for literal ones. An empty capture is enough here, as the
  // fetch action completes without it.
  auto r = runWebGetSkill(request(fmt::format(R"({{"url":"{}"}})", server_.url("/go"))), WebGetCapture());
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(r->message, "Conteúdo HTTP obtido com sucesso.");
  const OrderedJson& j = r->result;
  // Nothing from the webview may appear, not even as null: wait_ms, title, text and rendered_html
  // are absent, not empty.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"action", "engine", "fetch", "final_url", "header_names", "message",
                                                 "method", "ok", "request_url", "skill", "source", "timeout_seconds",
                                                 "used_custom_headers", "used_request_body"}));
  EXPECT_EQ(j["engine"], "fetch");
  EXPECT_EQ(j["timeout_seconds"], 20);
  EXPECT_EQ(j["header_names"], OrderedJson::array());
  EXPECT_EQ(j["used_request_body"], false);
  EXPECT_EQ(j["used_custom_headers"], false);
  EXPECT_EQ(j["request_url"], server_.url("/go"));
  // After the 302 the two URLs differ: request_url keeps /go as asked, final_url is where the
  // content came from.
  EXPECT_EQ(j["final_url"], server_.url("/page"));
  EXPECT_EQ(j["fetch"]["request_url"], server_.url("/go"));
  EXPECT_EQ(j["source"], "<p>oi</p>");
  EXPECT_EQ(j["skill"], "web-get");
}

TEST_F(WebGetRun, ReportsHeaderNamesAndBodyUse) {
  // The body is two spaces, and a blank body is reported as not used. Header "c" has a blank value
  // and disappears, leaving two names in byte order, where the capital in "A-Y" sorts before "b-x"
  // although it was sent second.
  auto r = runWebGetSkill(
      request(fmt::format(R"({{"url":"{}","method":"POST","body":"  ","headers":{{"b-x":"1","A-Y":"2","c":"  "}}}})",
                          server_.url("/page"))),
      WebGetCapture());
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(r->result["header_names"], (OrderedJson{"A-Y", "b-x"}));
  EXPECT_EQ(r->result["used_custom_headers"], true);
  EXPECT_EQ(r->result["used_request_body"], false);
  EXPECT_EQ(r->result["fetch"]["status_code"], 404);  // no POST route: every status is an answer
}

TEST_F(WebGetRun, WebviewAddsTheRenderedPage) {
  std::atomic<int> calls{0};
  std::chrono::milliseconds seenSettle{};
  std::chrono::steady_clock::duration left{};
  // Records what it was given and returns a URL ending in "#moved", which no fetch of this server
  // would produce, so the test can tell which source a field came from.
  WebGetCapture capture = [&](std::chrono::steady_clock::time_point deadline, const std::string& url,
                              std::chrono::milliseconds settle) -> Result<WebGetRendered> {
    ++calls;
    seenSettle = settle;
    left = deadline - std::chrono::steady_clock::now();
    return WebGetRendered{url + "#moved", "Título", "<html>x</html>", "x"};
  };
  const std::string url = server_.url("/go");
  auto r = runWebGetSkill(request(fmt::format(R"({{"url":"{}","action":"webview","wait_ms":300,"timeout_seconds":30}})", url)),
                          capture);
  ASSERT_TRUE(r) << r.error().error.text();
  EXPECT_EQ(r->message, "Conteúdo obtido com sucesso via fetch e navegador oculto.");
  const OrderedJson& j = r->result;
  // The page's fields appear twice, at the top level and again inside "webview".
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"action", "engine", "fetch", "final_url", "header_names", "message",
                                                 "method", "ok", "rendered_html", "request_url", "skill", "source",
                                                 "text", "timeout_seconds", "title", "used_custom_headers",
                                                 "used_request_body", "wait_ms", "webview"}));
  EXPECT_EQ(j["engine"], "webview2");
  EXPECT_EQ(j["wait_ms"], 300);
  // At the top level the browser's address wins, /go#moved, while the fetch object keeps its own
  // /page. source stays the fetched body, and what the browser saw goes to rendered_html.
  EXPECT_EQ(j["final_url"], url + "#moved");
  EXPECT_NE(j["final_url"], j["fetch"]["final_url"]);
  EXPECT_EQ(j["source"], "<p>oi</p>");
  EXPECT_EQ(keysOf(j["webview"]), (std::vector<std::string>{"final_url", "title", "rendered_html", "text"}));
  EXPECT_EQ(j["title"], "Título");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenSettle, 300ms);
  // The capture receives a point in time derived from timeout_seconds, so what is left is 30 s
  // less the time already spent. The lower bound allows 5 s for the loopback fetch on a slow
  // machine.
  EXPECT_GT(left, 25s);
  EXPECT_LE(left, 30s);
}

TEST_F(WebGetRun, FailuresEndTheJobWithoutResult) {
  std::atomic<int> calls{0};
  // Counts its calls before failing, so the test can tell a capture that failed from one that was
  // never tried.
  WebGetCapture failing = [&](auto, const std::string&, auto) -> Result<WebGetRendered> {
    ++calls;
    return fail("tempo esgotado aguardando estabilização da página");
  };
  struct Case {
    std::string json;
    WebGetCapture capture;
    std::string want;
  };
  // Three points of failure: no capture at all, a capture that fails after a good fetch, and a
  // fetch that fails because nothing is expected to listen on port 1. The last one passes the same
  // failing capture, yet the error must be the fetch's.
  const Case cases[] = {
      {fmt::format(R"({{"url":"{}","action":"webview"}})", server_.url("/page")), WebGetCapture(),
       "app indisponível para captura via navegador oculto"},
      {fmt::format(R"({{"url":"{}","action":"webview"}})", server_.url("/page")), failing,
       "tempo esgotado aguardando estabilização da página"},
      {R"({"url":"http://127.0.0.1:1/x","action":"webview"})", failing, "falha ao acessar a URL: GET "},
  };
  for (const auto& c : cases) {
    auto r = runWebGetSkill(request(c.json), c.capture);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().error.text().starts_with(c.want)) << r.error().error.text();
    // Even when the fetch had succeeded before the capture failed, its content is not handed over
    // as a partial result.
    EXPECT_TRUE(r.error().result.is_null());
  }
  // Of the two cases that carry the counting capture, just the one with a reachable page gets to
  // it.
  EXPECT_EQ(calls, 1);  // never after a failed fetch
}

}  // namespace
}  // namespace quorvel
