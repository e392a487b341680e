// The page bridge of a real browser window process, end to end: scripts and
// captures answered by the page over the loopback bridge, the bridge route
// taken by hand, and the toolbar drawn into the page. One window process
// serves every case of the file (the suite runs as one test process).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "browser/launch_state.h"
#include "core/launch/launch_args.h"
#include "tests/e2e/internal_browser_harness.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Child;
using testing::eventually;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::string page(std::string_view title, std::string_view body) {
  return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head><body><p>{}</p>"
                     "</body></html>",
                     title, body);
}

// Served bytes the source must come back as: non-ASCII in two and four
// bytes, a line break of two characters, text after the document.
const std::string kUnicodePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Acentuação</title></head>\r\n"
    "<body><p>Olá, ação — 日本語 😀 ﬁ</p></body></html>\r\n<!-- fim ✓ -->";
// UTF-8 text as UTF-16LE bytes.
std::string utf16le(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += n;
    auto unit = [&out](char16_t u) { out += static_cast<char>(u & 0xff), out += static_cast<char>(u >> 8); };
    if (c < 0x10000) {
      unit(static_cast<char16_t>(c));
    } else {
      unit(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    }
  }
  return out;
}

// A page of the old single-byte kind, as many sites still serve.
const std::string kLatin1Page =
    "<!doctype html><html><head><title>Latin</title></head><body><p>P\xe1gina em portugu\xeas</p></body></html>";
// A page whose own scripts see every address the page posts to, every text
// it posts or encodes, and every global name it gets.
const std::string kSpyPage =
    "<!doctype html><html><head><title>Espia</title><script>"
    "window.__seen = []; window.__texts = []; window.__globals = Object.getOwnPropertyNames(window);"
    "var keep = function (v) { try { if (typeof v === 'string') window.__texts.push(v); } catch (e) {} };"
    "var beacon = navigator.sendBeacon.bind(navigator);"
    "navigator.sendBeacon = function (u, d) { window.__seen.push(String(u));"
    " if (d && d.text) d.text().then(keep); return beacon(u, d); };"
    "var plain = window.fetch;"
    "window.fetch = function (u, o) { window.__seen.push(String(u && u.url || u)); keep(o && o.body);"
    " return plain.apply(this, arguments); };"
    "var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelPage;"
    "if (channel) { var post = channel.postMessage.bind(channel);"
    " channel.postMessage = function (v) { window.__seen.push('channel:' + (v && v.token)); keep(v && v.text);"
    " return post(v); }; }"
    "var encode = JSON.stringify;"
    "JSON.stringify = function () { var t = encode.apply(JSON, arguments); keep(t); return t; };"
    "</script></head><body><p>espia</p></body></html>";

class BrowserBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing::TestRoot();
    if (root_->display().empty()) return;
    wm_ = new Child({"openbox"}, root_->dir() / "wm.log");
    pages_ = new LoopbackHttpServer();
    auto serve = [](std::string body, std::string_view type = kHtml) {
      return [body = std::move(body), type = std::string(type)](const TestRequest&, HttpAnswer& res) {
        res.setHeader("Cache-Control", "no-store");
        res.setContent(body, type);
      };
    };
    pages_->get("/a", serve(page("Página A", "a")));
    pages_->get("/b", serve(page("Página B", "b")));
    pages_->get("/unicode", serve(kUnicodePage));
    pages_->get("/bom", serve("\xef\xbb\xbf" + page("Com BOM", "marca no início")));
    pages_->get("/latin1", serve(kLatin1Page, "text/html; charset=iso-8859-1"));
    // A byte order mark outranks the charset the answer names.
    pages_->get("/utf16", serve(utf16le("\uFEFF" + page("Dezesseis", "ação 😀")), kHtml));
    pages_->get("/long", serve("<!doctype html><html><head><meta charset=\"utf-8\"><title>Longa</title></head>"
                               "<body><pre id=\"t\"></pre></body></html>"));
    pages_->get("/spy", serve(kSpyPage));
    pages_->get("/half", serve("<!doctype html><html><head><title>x</title></head><body><script>"
                               "document.title = 'Meia ' + '😀'.slice(0, 1);</script></body></html>"));
    pages_->start();
    browser_ = new Child({QUORVEL_EXE, "--open-internal-browser"}, root_->dir() / "quorvel.log");
    if (auto s = e2e::launchStateOf(browser_->pid())) state_ = new InternalBrowserLaunchState(*s);
  }
  static void TearDownTestSuite() {
    if (state_) (void)e2e::sendCommand(*state_, R"({"action":"close"})");
    if (browser_ && browser_->waitExit(20s) < 0) browser_->signal(SIGKILL);
    delete browser_;
    delete state_;
    delete pages_;
    delete wm_;
    delete root_;
    browser_ = nullptr, state_ = nullptr, pages_ = nullptr, wm_ = nullptr, root_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(root_->display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(state_) << "no launch-state file";
  }
  void TearDown() override {
    if (HasFailure())
      if (auto log = readFile(root_->dir() / "quorvel.log")) std::fprintf(stderr, "--- quorvel ---\n%s\n", log->c_str());
  }

  static Json reply(const Json& body) { return e2e::commandReply(*state_, body); }
  static Json status() { return reply({{"action", "status"}})["status"]; }
  static Json pageScript(const std::string& js) { return e2e::pageScriptOf(browser_->pid(), js); }
  static Json execute(const std::string& script, int timeoutMs = 10000) {
    return reply({{"action", "execute"}, {"script", script}, {"wait_ms", 0}, {"timeout_ms", timeoutMs}});
  }
  static Json capture() { return reply({{"action", "capture"}, {"wait_ms", 0}, {"timeout_ms", 20000}}); }
  // Starts the navigation and waits until the new page has reported itself,
  // without the fixed settle time of a plain navigate.
  static bool show(const std::string& url, const std::string& title) {
    auto r = reply({{"action", "navigate"}, {"url", url}, {"wait_ms", 0}, {"timeout_ms", 20000}});
    if (r["ok"] != true) return false;
    return eventually([&] {
      auto s = status();
      return s["url"] == url && s["title"] == title;
    });
  }
  // Every run of the injection series into an attached page reports it
  // again; a report sent by hand lasts only once the series is over.

  static inline testing::TestRoot* root_ = nullptr;
  static inline Child* wm_ = nullptr;
  static inline LoopbackHttpServer* pages_ = nullptr;
  static inline Child* browser_ = nullptr;
  static inline InternalBrowserLaunchState* state_ = nullptr;
};

TEST_F(BrowserBridge, ExecuteAnswersEveryKindOfValueAndFailure) {
  ASSERT_TRUE(show(pages_->url("/a"), "Página A"));
  struct Case {
    std::string script;
    int timeoutMs;
    bool ok;
    std::string type, text, json, error;
  };
  const std::string kTimedOut = "tempo esgotado ao executar JavaScript no Navegador Interno";
  const Case cases[] = {
      {"1+1", 10000, true, "number", "2", "2", ""},
      {"'abc'", 10000, true, "string", "abc", "\"abc\"", ""},
      {"null", 10000, true, "null", "null", "null", ""},
      {"undefined", 10000, true, "undefined", "undefined", "", ""},
      {"[1]", 10000, true, "array", "[1]", "[1]", ""},
      {"Promise.resolve({a: 'ç'})", 10000, true, "object", "{\"a\":\"ç\"}", "{\"a\":\"ç\"}", ""},
      // Half of a surrogate pair, as a careless slice leaves it, reads as
      // the replacement character instead of making the answer unreadable.
      {"'a' + '😀'.slice(0, 1)", 10000, true, "string", "a\uFFFD", "\"a\\ud83d\"", ""},
      {"throw new Error('quebrou')", 10000, false, "", "", "", "falha ao executar JavaScript no Navegador Interno: quebrou"},
      {"Promise.reject(new TypeError('recusado'))", 10000, false, "", "", "",
       "falha ao executar JavaScript no Navegador Interno: recusado"},
      {"new Promise(function () {})", 1000, false, "", "", "", kTimedOut},
      // The host is still usable after a script that never answered.
      {"6*7", 10000, true, "number", "42", "42", ""},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto r = execute(c.script, c.timeoutMs);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r["ok"], c.ok) << c.script << ": " << r.dump();
    if (c.ok) {
      EXPECT_EQ(r["execution"]["result_type"], c.type) << c.script;
      EXPECT_EQ(r["execution"]["result_text"], c.text) << c.script;
      EXPECT_EQ(r["execution"]["result_json"], c.json) << c.script;
      EXPECT_EQ(r["execution"]["url"], pages_->url("/a")) << c.script;
      EXPECT_EQ(r["execution"]["title"], "Página A") << c.script;
    } else {
      EXPECT_EQ(r["error"], c.error) << c.script;
    }
    if (c.error == kTimedOut) {
      // At the limit, not long after it.
      EXPECT_GE(took, 1000ms);
      EXPECT_LT(took, 3000ms);
    }
  }
}

// A title the page's script cut inside a character still reports the page.
TEST_F(BrowserBridge, ATitleEndingInHalfACharacterStillReportsThePage) {
  ASSERT_TRUE(show(pages_->url("/half"), "Meia \uFFFD")) << status().dump();
  auto captured = capture();
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  EXPECT_EQ(captured["capture"]["title"], "Meia \uFFFD");
}

TEST_F(BrowserBridge, CaptureReturnsTheServedSourceAndTheShownText) {
  struct Case {
    std::string path, title, source;
  };
  // The source is the page's text as served: every byte, a leading byte
  // order mark included, read in the page's own encoding.
  const Case cases[] = {
      {"/unicode", "Acentuação", kUnicodePage},
      {"/bom", "Com BOM", "\xef\xbb\xbf" + page("Com BOM", "marca no início")},
      {"/latin1", "Latin", "<!doctype html><html><head><title>Latin</title></head><body><p>Página em português</p>"
                           "</body></html>"},
      {"/utf16", "Dezesseis", "\uFEFF" + page("Dezesseis", "ação 😀")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(show(pages_->url(c.path), c.title)) << c.path;
    auto captured = capture();
    ASSERT_EQ(captured["ok"], true) << c.path << ": " << captured.dump();
    EXPECT_EQ(captured["capture"]["source"], c.source) << c.path;
    EXPECT_FALSE(captured["capture"].contains("source_error")) << c.path;
    EXPECT_EQ(captured["capture"]["url"], pages_->url(c.path));
    EXPECT_EQ(captured["capture"]["title"], c.title);
    auto shown = execute(e2e::kPageOwnText);
    ASSERT_EQ(shown["ok"], true) << shown.dump();
    EXPECT_EQ(captured["capture"]["text"], shown["execution"]["result_text"]) << c.path;
    auto rendered = execute(e2e::kPageOwnHTML);
    EXPECT_EQ(captured["capture"]["rendered_html"], rendered["execution"]["result_text"]) << c.path;
  }
}

TEST_F(BrowserBridge, CaptureTextsAtAndPastTheInlineLimitArriveWhole) {
  ASSERT_TRUE(show(pages_->url("/long"), "Longa"));
  for (int length : {131072, 131073}) {
    // The filler is sized until the page's own text has the length asked
    // for. The characters are not ASCII, and one takes two units of the
    // page's string length.
    auto sized = execute(fmt::format(
        "var own = function () {{ return {1}; }};"
        "var t = document.getElementById('t'), want = {0};"
        "var unit = 'ação — texto longo\\n', fill = function (n) {{"
        "  var s = '😀'; while (s.length < n) s += unit; t.textContent = s.slice(0, Math.max(2, n)); }};"
        "var n = want; for (var i = 0; i < 8; i++) {{ fill(n); n += want - own().length; }}"
        "own().length",
        length, e2e::kPageOwnText));
    ASSERT_EQ(sized["ok"], true) << sized.dump();
    ASSERT_EQ(sized["execution"]["result_text"], std::to_string(length));
    auto shown = execute(e2e::kPageOwnText);
    ASSERT_EQ(shown["ok"], true);
    auto captured = capture();
    ASSERT_EQ(captured["ok"], true) << length << ": " << captured.dump().substr(0, 500);
    EXPECT_EQ(captured["capture"]["text"], shown["execution"]["result_text"]) << length;
  }
}

TEST_F(BrowserBridge, CaptureOfAPageThatCannotBeFetchedAgainSucceedsWithoutSource) {
  // The page's own server is gone once the page is shown.
  auto gone = std::make_unique<LoopbackHttpServer>();
  gone->get("/gone", [](const TestRequest&, HttpAnswer& res) { res.setContent(page("Sumida", "ainda aqui"), kHtml); });
  gone->start();
  const std::string url = gone->url("/gone");
  ASSERT_TRUE(show(url, "Sumida"));
  gone.reset();

  auto captured = capture();
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  EXPECT_EQ(captured["capture"]["source"], "");
  EXPECT_NE(captured["capture"].value("source_error", ""), "") << captured.dump();
  EXPECT_EQ(captured["capture"]["url"], url);
  EXPECT_NE(captured["capture"]["text"].get<std::string>().find("ainda aqui"), std::string::npos);
  EXPECT_NE(captured["capture"]["rendered_html"].get<std::string>().find("<p>ainda aqui</p>"), std::string::npos);
}

TEST_F(BrowserBridge, ALateCaptureAnswerIsNotTakenForTheNextCapture) {
  // The load answers at once, the first fetch again only after the first
  // capture's limit, every later one at once; each says which it was.
  std::atomic<int> served{0};
  LoopbackHttpServer slow;
  slow.get("/slow", [&served](const TestRequest&, HttpAnswer& res) {
    const int n = ++served;
    if (n == 2) std::this_thread::sleep_for(2500ms);
    res.setHeader("Cache-Control", "no-store");
    res.setContent(page("Lenta", fmt::format("resposta {}", n)), kHtml);
  });
  slow.start();
  ASSERT_TRUE(show(slow.url("/slow"), "Lenta"));

  auto late = reply({{"action", "capture"}, {"wait_ms", 0}, {"timeout_ms", 1000}});
  EXPECT_EQ(late["ok"], false);
  EXPECT_EQ(late["error"], "tempo esgotado ao capturar a pagina no Navegador Interno");
  // The second capture runs while the first one's answer is still on its way.
  auto next = capture();
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["capture"]["source"], page("Lenta", "resposta 3"));
  std::this_thread::sleep_for(2s);
  auto after = capture();
  ASSERT_EQ(after["ok"], true) << after.dump();
  EXPECT_EQ(after["capture"]["source"], page("Lenta", "resposta 4"));
  EXPECT_EQ(served.load(), 4);
}

TEST_F(BrowserBridge, BridgeRouteTakesPageReportsAndChangesNothingForGarbage) {
  ASSERT_TRUE(show(pages_->url("/spy"), "Espia"));
  // The page learns no bridge token: its wrappers see no post of the
  // bridge's, whose scripts live in a script world of their own.
  ASSERT_EQ(execute("document.title")["ok"], true);
  const std::string seen = pageScript("return window.__seen;").dump();
  EXPECT_EQ(seen.find("token"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("channel:"), std::string::npos) << seen;
  // The route takes it from whoever has it: the test, looking into that world.
  const Json taken = e2e::bridgeScriptOf(browser_->pid(), R"(
    const channel = window.webkit.messageHandlers.quorvelPage;
    const post = channel.postMessage.bind(channel);
    return await new Promise((resolve) => {
      channel.postMessage = (v) => { channel.postMessage = post; resolve(v.token); return post(v); };
      window[Symbol.for('quorvel.internalBrowser')].report(true);
    });)");
  ASSERT_TRUE(taken.is_string()) << taken.dump();
  const std::string token = taken.get<std::string>();
  const std::string target = "/bridge?token=" + token;
  const int port = std::stoi(state_->controlURL.substr(state_->controlURL.rfind(':') + 1));
  const std::string plain = "Content-Type: text/plain;charset=UTF-8\r\n";

  const std::string forged = R"("url":"http://forjado.test/","title":"Forjado")";
  const std::string garbage[] = {
      "",
      "   \n",
      "pageinfo",
      R"({"kind":"pageinfo",)" + forged,  // cut short
      "[" + std::string(R"({"kind":"pageinfo",)") + forged + "}]",
      R"({"kind":"pageinfo","url":5,"title":"Forjado"})",
      R"({"kind":"pageinfo","url":"http://forjado.test/","title":{"t":"Forjado"}})",
      R"({"kind":["pageinfo"],)" + forged + "}",
      R"({"kind":"PageInfo",)" + forged + "}",
      R"({"kind":"navigate",)" + forged + "}",
      R"({"kind":"toolbarNavigate","targetUrl":["http://forjado.test/"]})",
      R"({"kind":"toolbarNavigate","targetUrl":"ftp://forjado.test/"})",
      R"({"kind":"scriptResult","requestId":"ninguem","resultText":"x"})",
      "\xff\xfe{\"kind\":\"pageinfo\"}",
  };
  for (const auto& body : garbage) {
    auto r = test::rawSend(port, "POST", target, body, plain);
    EXPECT_EQ(r.status, 204) << body;
    EXPECT_EQ(r.body, "") << body;
  }
  // One byte past the route's limit is refused before it is read.
  auto oversized = test::rawSend(port, "POST", target,
                                 R"({"kind":"pageinfo",)" + forged + std::string((64 << 20) - 40, ' ') + "}", plain);
  EXPECT_EQ(oversized.status, 400);
  EXPECT_TRUE(oversized.body.starts_with("falha ao ler payload: ")) << oversized.body;

  struct Refused {
    std::string method, target;
    int status;
    std::string body;
  };
  const Refused refused[] = {
      {"POST", "/bridge?token=0000", 401, "nao autorizado\n"},
      {"POST", "/bridge", 401, "nao autorizado\n"},
      {"GET", target, 405, "metodo nao permitido\n"},
  };
  for (const auto& c : refused) {
    auto r = test::rawSend(port, c.method, c.target, R"({"kind":"pageinfo",)" + forged + "}", plain);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  auto preflight = test::rawSend(port, "OPTIONS", target, "", "Origin: http://elsewhere.test\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");

  std::this_thread::sleep_for(500ms);
  auto still = status();
  EXPECT_EQ(still["url"], pages_->url("/spy")) << still.dump();
  EXPECT_EQ(still["title"], "Espia");
  EXPECT_EQ(pageScript("return location.href;"), pages_->url("/spy"));

  // A well-formed report is taken as it stands, trimmed. (Sent again while
  // polling: a late run of the series may still report the real page.)
  EXPECT_TRUE(eventually([&] {
    auto r = test::rawSend(port, "POST", target,
                           R"({"kind":"pageinfo","url":" http://forjado.test/ ","title":" Forjado "})", plain);
    auto s = status();
    return r.status == 204 && s["url"] == "http://forjado.test/" && s["title"] == "Forjado" &&
           e2e::windowOfProcess(browser_->pid()).value("title", "") ==
               "Quorvel - v1.0.135 - Navegador Interno - Forjado";
  })) << status().dump();
}

// The page sees the bridge and nothing more: no operation of the program,
// never the command token, and the command route does nothing for it.
TEST_F(BrowserBridge, AShownPageNeverLearnsTheCommandToken) {
  // An address of its own: a report of an earlier page of the same address
  // would not tell that this one is in place.
  ASSERT_TRUE(show(pages_->url("/spy?outra"), "Espia"));
  ASSERT_TRUE(eventually([&] {
    return e2e::bridgeScriptOf(browser_->pid(), "return window.__quorvelInternalBrowserBridgeAttached;") == true;
  }));
  ASSERT_EQ(execute("document.title")["ok"], true);
  ASSERT_EQ(capture()["ok"], true);
  auto sawAll = pageScript(R"(
    const before = new Set(window.__globals.concat(['__globals']));
    const names = Object.getOwnPropertyNames(window);
    return {added: names.filter((n) => !before.has(n) && n !== '__quorvelInternalBrowserBridgeAttached'),
            ours: names.filter((n) => /quorvel/i.test(n)),
            api: typeof window.quorvel, texts: window.__texts, urls: window.__seen};)");
  ASSERT_TRUE(sawAll.is_object()) << sawAll.dump();
  EXPECT_EQ(sawAll["api"], "undefined");
  // The scripts live in their own script world: not one name of theirs in the page's.
  EXPECT_EQ(sawAll["added"], Json::array()) << sawAll["added"].dump();
  EXPECT_EQ(sawAll["ours"], Json::array());
  EXPECT_EQ(sawAll["texts"].dump().find("pageinfo"), std::string::npos) << sawAll["texts"].dump();
  const std::string everything = sawAll.dump();
  EXPECT_EQ(everything.find(state_->token), std::string::npos);
  EXPECT_EQ(everything.find("InternalBrowserBridgeEvent"), std::string::npos);

  // Commands posted by the page itself, in every way it may post.
  auto tried = pageScript(fmt::format(R"(
    const to = {} + '/command', body = JSON.stringify({{action: 'close'}});
    const seen = [];
    for (const mode of ['cors', 'no-cors']) {{
      try {{ const r = await fetch(to, {{method: 'POST', mode, body}}); seen.push(mode + ' ' + r.type + ' ' + r.status); }}
      catch (e) {{ seen.push(mode + ' refused'); }}
    }}
    seen.push(String(navigator.sendBeacon(to, body)));
    return seen;)",
                                          dumpJson(Json(state_->controlURL))));
  EXPECT_EQ(tried, Json::array({"cors refused", "no-cors opaque 0", "true"})) << tried.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status()["url"], pages_->url("/spy?outra"));
  EXPECT_EQ(reply({{"action", "status"}})["ok"], true);
}

TEST_F(BrowserBridge, ToolbarRefusesOtherSchemesAndNavigatesToWebAddresses) {
  ASSERT_TRUE(show(pages_->url("/a"), "Página A"));
  const std::string typeAndOpen =
      "var bar = document.getElementById('quorvel-internal-browser-toolbar');"
      "if (!bar) return 'no toolbar';"
      "var field = bar.querySelector('input'); field.focus(); field.value = {};"
      "{}"
      "return 'ok';";
  ASSERT_TRUE(eventually([&] { return pageScript("window.__stay = 1; return !!document.getElementById("
                                                 "'quorvel-internal-browser-toolbar');") == true; }));
  auto done = pageScript(fmt::format(fmt::runtime(typeAndOpen), "'ftp://x'",
                                     "Array.from(bar.querySelectorAll('button')).filter(function (b) {"
                                     " return b.textContent === 'Abrir'; })[0].click();"));
  ASSERT_EQ(done, "ok");
  // The refusal shows in the page the address was typed into.
  EXPECT_TRUE(eventually([&] {
    return pageScript("var n = document.getElementById('__quorvel_internal_browser_notice');"
                      "return n ? n.textContent : '';") ==
           "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank";
  }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pageScript("return window.__stay === 1 && location.href;"), pages_->url("/a"));
  EXPECT_EQ(status()["url"], pages_->url("/a"));

  // Enter in the field opens a web address.
  done = pageScript(fmt::format(fmt::runtime(typeAndOpen), "'" + pages_->url("/b") + "'",
                                "field.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"));
  ASSERT_EQ(done, "ok");
  EXPECT_TRUE(eventually([&] { return status()["title"] == "Página B"; })) << status().dump();

  // An empty page gets the home panel below the toolbar.
  ASSERT_TRUE(show("about:blank", ""));
  EXPECT_TRUE(eventually([&] {
    return pageScript("var h = document.getElementById('quorvel-internal-browser-home');"
                      "return h ? h.querySelector('h1').textContent : '';") == "Navegador Interno";
  }));
}

// A remote app's window runs the same bridge without drawing anything into
// the page: no toolbar, no padding, no home panel; scripts and captures work.
TEST_F(BrowserBridge, RemoteAppDrawsNoToolbarYetAnswers) {
  Child remote({QUORVEL_EXE, "--open-remote-app", encodeLaunchValue(pages_->url("/a"))}, root_->dir() / "quorvel.log");
  auto s = e2e::launchStateOf(remote.pid());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return e2e::commandReply(*s, {{"action", "status"}})["status"]["title"] == "Página A"; }));
  ASSERT_TRUE(eventually([&] {
    return e2e::bridgeScriptOf(remote.pid(), "return window.__quorvelInternalBrowserBridgeAttached === true;") == true;
  }));
  EXPECT_EQ(e2e::bridgeScriptOf(remote.pid(),
                              "return [window.__quorvelNoToolbar === true,"
                              " !!document.getElementById('quorvel-internal-browser-toolbar'),"
                              " !!document.getElementById('quorvel-internal-browser-style'),"
                              " !!document.getElementById('quorvel-internal-browser-home'),"
                              " document.body.style.paddingTop, document.documentElement.style.scrollPaddingTop];"),
            Json::array({true, false, false, false, "", ""}));
  auto run = e2e::commandReply(*s, {{"action", "execute"}, {"script", "document.body.innerText"}, {"wait_ms", 0}});
  ASSERT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["execution"]["result_text"], "a");
  auto captured = e2e::commandReply(*s, {{"action", "capture"}, {"wait_ms", 0}});
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  EXPECT_EQ(captured["capture"]["source"], page("Página A", "a"));
  EXPECT_EQ(captured["capture"]["text"], "a");
  // Nor a home panel on an empty page.
  auto blank = e2e::commandReply(*s, {{"action", "navigate"}, {"url", "about:blank"}, {"wait_ms", 0}});
  ASSERT_EQ(blank["ok"], true) << blank.dump();
  ASSERT_TRUE(eventually([&] {
    return e2e::bridgeScriptOf(remote.pid(), "return location.href === 'about:blank' &&"
                                             " window.__quorvelInternalBrowserBridgeAttached === true;") == true;
  }));
  // The bridge's own report draws whatever it draws; it runs here at once
  // instead of at its next round.
  EXPECT_EQ(e2e::bridgeScriptOf(remote.pid(), "window[Symbol.for('quorvel.internalBrowser')].report(true);"
                                              " return [!!document.getElementById('quorvel-internal-browser-home'),"
                                              " !!document.getElementById('quorvel-internal-browser-toolbar')];"),
            Json::array({false, false}));
  remote.signal(SIGTERM);
  EXPECT_EQ(remote.waitExit(20s), 0);
}

}  // namespace
}  // namespace quorvel
