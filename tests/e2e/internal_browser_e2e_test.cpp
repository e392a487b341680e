// A real browser window process (`quorvel --open-internal-browser`) on a
// private X server with a window manager, driven over its control route
// against loopback pages, as the client of another process drives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/paths.h"
#include "browser/browser_client.h"
#include "browser/launch_state.h"
#include "core/catalogue/database.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/launch/launch_args.h"
#include "tests/app/prompt_contract.h"
#include "tests/e2e/internal_browser_harness.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/smtp_test_server.h"
#include "tests/support/tls_page_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;

constexpr std::string_view kZeroStatus =
    R"("status":{"open":false,"url":"","title":"","window_state":"","x":0,"y":0,"width":0,"height":0})";

using e2e::Child;

std::string page(std::string_view title, std::string_view body) {
  return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head><body><p>{}</p>"
                     "</body></html>",
                     title, body);
}

class InternalBrowserProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.display().empty()) << "Xvfb did not start";
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"}, root_.dir() / "wm.log");
    pages_.get("/a", [](const TestRequest&, HttpAnswer& res) { res.setContent(page("Página A", "a"), "text/html; charset=utf-8"); });
    // Moves on to /b once per session, by a navigation of its own: history keeps both.
    pages_.get("/hop", [](const TestRequest&, HttpAnswer& res) {
      res.setContent("<!doctype html><html><head><title>Salto</title></head><body><script>"
                     "if (!sessionStorage.hopped) { sessionStorage.hopped = '1'; setTimeout(function () {"
                     " location.href = '/b'; }, 100); }</script></body></html>",
                     "text/html; charset=utf-8");
    });
    pages_.get("/b", [](const TestRequest&, HttpAnswer& res) { res.setContent(page("Página B", "b"), "text/html; charset=utf-8"); });
    pages_.start();
  }
  void TearDown() override {
    if (HasFailure())
      if (auto log = readFile(root_.dir() / "quorvel.log")) std::fprintf(stderr, "--- quorvel ---\n%s\n", log->c_str());
  }

  std::unique_ptr<Child> startBrowser(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QUORVEL_EXE, "--open-internal-browser"};
    for (auto& e : extra) argv.push_back(std::move(e));
    return std::make_unique<Child>(std::move(argv), root_.dir() / "quorvel.log");
  }
  std::optional<InternalBrowserLaunchState> recordOf(pid_t pid) { return e2e::launchStateOf(pid); }
  int portOf(const InternalBrowserLaunchState& s) { return e2e::controlPort(s); }
  test::RawResponse send(const InternalBrowserLaunchState& s, std::string_view body) { return e2e::sendCommand(s, body); }
  Json reply(const InternalBrowserLaunchState& s, const Json& body) { return e2e::commandReply(s, body); }
  Json pageScript(pid_t pid, const std::string& js) { return e2e::pageScriptOf(pid, js); }
  Json windowOf(pid_t pid) { return e2e::windowOfProcess(pid); }

  testing::TestRoot root_;
  LoopbackHttpServer pages_;
  std::unique_ptr<Child> wm_;
};

TEST_F(InternalBrowserProcess, PublishesItselfAndAnswersByteForByte) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s) << "no launch-state file";
  const auto path = internalBrowserLaunchStatePath();
  EXPECT_TRUE(std::regex_match(*readFile(path),
                               std::regex(R"(\{"pid":\d+,"control_url":"http://127\.0\.0\.1:\d+","token":"[0-9a-f]{20}"\})")))
      << *readFile(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int port = portOf(*s);
  const std::string token = "X-Quorvel-Token: " + s->token + "\r\n";
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "/command", "", R"({"action":"status"})", 401, "nao autorizado\n"},
      {"GET", "/command", token, "", 405, "metodo nao permitido\n"},
      {"POST", "/commands", token, "{}", 404, "404 page not found\n"},
      {"OPTIONS", "/command", "", "", 204, ""},
      {"POST", "/command", token, "{\"action\"", 400, "json invalido: *"},
      {"POST", "/command", token, R"({"action":"Open"})", 200,
       R"({"ok":false,"error":"acao do Navegador Interno invalida",)" + std::string(kZeroStatus) + "}\n"},
  };
  for (const auto& c : cases) {
    auto r = test::rawSend(port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.answer.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
  }
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(InternalBrowserProcess, NavigatesWithItsWaitsAndCloses) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);

  auto opened = reply(*s, {{"action", "open"}, {"timeout_ms", 20000}, {"wait_ms", 0}, {"window_state", "normal"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_TRUE(eventually([&] { return windowOf(q->pid()).value("visible", false); }));
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["url"] == "about:blank"; }));

  const auto start = Clock::now();
  auto a = reply(*s, {{"action", "navigate"}, {"url", pages_.url("/a")}});
  const auto took = Clock::now() - start;
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["status"]["url"], pages_.url("/a"));
  EXPECT_EQ(a["status"]["title"], "Página A");
  EXPECT_EQ(a["status"]["open"], true);
  // The stable page comes on the page's own load and a short quiet, not
  // after a series of injections and the whole settle time, which alone took
  // 7.5 s: on a loaded machine the page itself may take a few seconds.
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(eventually([&] {
    return windowOf(q->pid()).value("title", "") == "Quorvel - v1.0.135 - Navegador Interno - Página A";
  })) << windowOf(q->pid()).dump();

  // The bridge lives in the browser's own script world: the page sees none of it.
  EXPECT_EQ(e2e::bridgeScriptOf(q->pid(), "return [window.__quorvelInternalBrowserBridgeAttached === true, "
                                          "typeof window.__quorvelNoToolbar];"),
            Json::array({true, "undefined"}));
  EXPECT_EQ(pageScript(q->pid(), "return typeof window.__quorvelInternalBrowserBridgeAttached;"), "undefined");

  auto b = reply(*s, {{"action", "navigate"}, {"url", pages_.url("/hop")}, {"wait_ms", 300}});
  ASSERT_EQ(b["ok"], true) << b.dump();
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página B"; }));

  auto back = reply(*s, {{"action", "back"}});
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["status"]["url"], pages_.url("/hop"));
  EXPECT_EQ(back["status"]["title"], "Salto");
  auto forward = reply(*s, {{"action", "forward"}});
  ASSERT_EQ(forward["ok"], true) << forward.dump();
  EXPECT_EQ(forward["status"]["url"], pages_.url("/b"));
  auto reloaded = reply(*s, {{"action", "reload"}, {"wait_ms", 0}});
  ASSERT_EQ(reloaded["ok"], true) << reloaded.dump();
  EXPECT_EQ(reloaded["status"]["url"], pages_.url("/b"));
  auto status = reply(*s, {{"action", "status"}});
  EXPECT_EQ(status["status"]["title"], "Página B") << status.dump();

  auto closed = send(*s, R"({"action":"close"})");
  EXPECT_EQ(closed.body, "{\"ok\":true," + std::string(kZeroStatus) + "}\n");
  EXPECT_EQ(q->waitExit(20s), 0);
  EXPECT_FALSE(std::filesystem::exists(internalBrowserLaunchStatePath()));
}

TEST_F(InternalBrowserProcess, ExecutesAndCapturesTheShownPage) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  auto a = reply(*s, {{"action", "navigate"}, {"url", pages_.url("/a")}});
  ASSERT_EQ(a["ok"], true) << a.dump();

  auto run = reply(*s, {{"action", "execute"}, {"script", "1+1"}, {"wait_ms", 0}, {"timeout_ms", 10000}});
  ASSERT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["execution"]["result_type"], "number");
  EXPECT_EQ(run["execution"]["result_text"], "2");
  EXPECT_EQ(run["execution"]["result_json"], "2");
  EXPECT_EQ(run["execution"]["url"], pages_.url("/a"));

  auto captured = reply(*s, {{"action", "capture"}, {"wait_ms", 0}, {"timeout_ms", 10000}});
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  // The source is the served bytes, fetched again; the text is what the page shows.
  EXPECT_EQ(captured["capture"]["source"], page("Página A", "a"));
  EXPECT_EQ(captured["capture"].value("source_error", ""), "");
  auto shown = reply(*s, {{"action", "execute"}, {"script", e2e::kPageOwnText}, {"wait_ms", 0}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(captured["capture"]["text"], shown["execution"]["result_text"]);
  // The toolbar drawn into the page is the program's, not the page's text.
  EXPECT_EQ(captured["capture"]["text"], "a");
  EXPECT_EQ(captured["capture"]["rendered_html"].get<std::string>().find("quorvel-internal-browser-toolbar"),
            std::string::npos);
  EXPECT_NE(captured["capture"]["rendered_html"].get<std::string>().find("<p>a</p>"), std::string::npos);

  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// The records the window gives are the ones the skill's prompt describes:
// the fields of "status", "execution" and "capture", of their types, and no other.
TEST_F(InternalBrowserProcess, ItsRecordsAreAsTheSkillsPromptGivesThem) {
  const auto contract = test::readPromptContract(skillPromptText("skill_internal_browser.txt"));
  auto expectRecord = [&](const Json& reply, const std::string& action, const std::string& key) {
    ASSERT_EQ(reply["ok"], true) << action << ": " << reply.dump();
    std::vector<test::PromptField> items;
    for (const auto& f : contract.fieldsOf(action))
      if (f.key == key) items = f.items;
    ASSERT_FALSE(items.empty()) << "the prompt gives no fields of " << key << " for " << action;
    std::string problems;
    for (const auto& p : test::promptShapeProblems(reply[key], items, key)) problems += "\n  " + p;
    EXPECT_TRUE(problems.empty()) << action << ":" << problems;
  };
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  expectRecord(reply(*s, {{"action", "navigate"}, {"url", pages_.url("/a")}}), "navigate", "status");
  expectRecord(reply(*s, {{"action", "reload"}, {"wait_ms", 0}}), "reload", "status");
  expectRecord(reply(*s, {{"action", "execute"}, {"script", "[1, 'a']"}, {"wait_ms", 0}}), "execute", "execution");
  expectRecord(reply(*s, {{"action", "capture"}, {"wait_ms", 0}}), "capture", "capture");
  expectRecord(reply(*s, {{"action", "close"}}), "close", "status");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// A page that closes every road it can: its own fetch and beacons refuse.
// The browser's scripts have their own (their script world's), so the
// answers come by the page channel and the source is still fetched again.
TEST_F(InternalBrowserProcess, ThePageChannelCarriesTheAnswersOfAPageWithoutAnyOtherRoad) {
  const std::string longText(131073, 'x');
  pages_.get("/sealed", [&](const TestRequest&, HttpAnswer& res) {
    res.setContent("<!doctype html><html><head><title>Selada</title><script>"
                   "window.fetch = function () { window.__fetches = (window.__fetches || 0) + 1;"
                   " return Promise.reject(new Error('sem rede')); };"
                   "navigator.sendBeacon = function () { window.__beacons = (window.__beacons || 0) + 1; return false; };"
                   "</script></head><body><p>" + longText + "</p></body></html>",
                   "text/html; charset=utf-8");
  });
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  auto opened = reply(*s, {{"action", "navigate"}, {"url", pages_.url("/sealed")}, {"wait_ms", 0}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Selada"; }));

  auto run = reply(*s, {{"action", "execute"}, {"script", "1+1"}, {"wait_ms", 0}, {"timeout_ms", 10000}});
  ASSERT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["execution"]["result_text"], "2");

  // The page's fetch is not the capture's; the document and a text over
  // the inline limit come in pieces.
  auto captured = reply(*s, {{"action", "capture"}, {"wait_ms", 0}, {"timeout_ms", 20000}});
  ASSERT_EQ(captured["ok"], true) << captured.dump().substr(0, 2000);
  EXPECT_TRUE(captured["capture"].value("source", "").find("<title>Selada</title>") != std::string::npos);
  EXPECT_EQ(captured["capture"].value("source_error", ""), "");
  auto shown = reply(*s, {{"action", "execute"}, {"script", e2e::kPageOwnText}, {"wait_ms", 0}});
  ASSERT_EQ(shown["ok"], true) << shown.dump().substr(0, 2000);
  const std::string text = captured["capture"].value("text", "");
  EXPECT_TRUE(text == shown["execution"]["result_text"]) << text.size();
  EXPECT_TRUE(text == longText) << text.size();
  EXPECT_NE(captured["capture"].value("rendered_html", "").find("<p>" + longText + "</p>"), std::string::npos);
  // Nothing of the page's own was called: not its fetch, not one beacon.
  EXPECT_EQ(pageScript(q->pid(), "return [window.__fetches || 0, window.__beacons || 0];"), Json::array({0, 0}));

  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// An https page, trusted through the tests' own authority, which the web
// host takes in test mode alone: its answers reach the host by the page
// channel, the routes of the host's http address never tried.
TEST_F(InternalBrowserProcess, HttpsPagesOfTheTestAuthorityExecuteAndCaptureByThePageChannel) {
  auto certs = test::testCertificates();
  ASSERT_TRUE(certs) << certs.error().text();
  // The trust must come from the web host's test mode, not from the system's store.
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("QUORVEL_WEB_HOST_TEST_CA", certs->caFile.c_str(), 1);
  const std::string secure =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Segura</title><script>"
      "var realFetch = window.fetch;"
      "window.fetch = function (u, o) { if (String(u).indexOf(location.origin + '/') !== 0) {"
      " window.__elsewhere = (window.__elsewhere || 0) + 1; return Promise.reject(new Error('fora')); }"
      " return realFetch.call(window, u, o); };"
      "navigator.sendBeacon = function () { window.__elsewhere = (window.__elsewhere || 0) + 1; return false; };"
      "</script></head><body><p>conteúdo seguro</p></body></html>";
  auto good = test::TlsPageServer::start(certs->serverCert, certs->serverKey, {{"/s", secure}});
  ASSERT_TRUE(good) << good.error().text();
  auto rogue = test::TlsPageServer::start(certs->rogueCert, certs->rogueKey, {{"/f", page("Falsa", "f")}});
  ASSERT_TRUE(rogue) << rogue.error().text();

  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  auto opened = reply(*s, {{"action", "navigate"}, {"url", (*good)->url("/s")}, {"wait_ms", 0}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Segura"; }));
  EXPECT_EQ(reply(*s, {{"action", "status"}})["status"]["url"], (*good)->url("/s"));

  auto run = reply(*s, {{"action", "execute"}, {"script", "1+1"}, {"wait_ms", 0}, {"timeout_ms", 10000}});
  ASSERT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["execution"]["result_type"], "number");
  EXPECT_EQ(run["execution"]["result_text"], "2");
  EXPECT_EQ(run["execution"]["url"], (*good)->url("/s"));

  const int served = (*good)->requests("/s");
  auto captured = reply(*s, {{"action", "capture"}, {"wait_ms", 0}, {"timeout_ms", 10000}});
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  EXPECT_EQ(captured["capture"]["source"], secure);
  EXPECT_EQ(captured["capture"].value("source_error", ""), "");
  EXPECT_EQ((*good)->requests("/s"), served + 1);  // the source fetched again
  auto shown = reply(*s, {{"action", "execute"}, {"script", e2e::kPageOwnText}, {"wait_ms", 0}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(captured["capture"]["text"], shown["execution"]["result_text"]);
  EXPECT_EQ(captured["capture"]["text"], "conteúdo seguro");
  EXPECT_EQ(pageScript(q->pid(), "return window.__elsewhere || 0;"), 0);

  // A certificate no authority signed stays refused: not one request reaches its server.
  auto refused = reply(*s, {{"action", "navigate"}, {"url", (*rogue)->url("/f")}, {"wait_ms", 0}, {"timeout_ms", 3000}});
  EXPECT_NE(reply(*s, {{"action", "status"}})["status"]["title"], "Falsa") << refused.dump();
  EXPECT_EQ((*rogue)->requests("/f"), 0);
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);

  // Out of test mode the same authority is nobody's: the page is not even asked for.
  root_.stopHost();
  ::unsetenv("QUORVEL_WEB_HOST_TEST_CHANNEL");
  auto plain = startBrowser();
  auto ps = recordOf(plain->pid());
  ASSERT_TRUE(ps);
  const int before = (*good)->requests("/s");
  (void)reply(*ps, {{"action", "navigate"}, {"url", (*good)->url("/s")}, {"wait_ms", 0}, {"timeout_ms", 3000}});
  EXPECT_NE(reply(*ps, {{"action", "status"}})["status"]["title"], "Segura");
  EXPECT_EQ((*good)->requests("/s"), before);
  (void)send(*ps, R"({"action":"close"})");
  EXPECT_EQ(plain->waitExit(20s), 0);
  ::setenv("QUORVEL_WEB_HOST_TEST_CHANNEL", "1", 1);
  ::unsetenv("QUORVEL_WEB_HOST_TEST_CA");
}

// An outside page that tries every way into the program: the bound
// operations of the front end, window calls, the page channel with forged
// kinds and no token, garbage and oversized messages, the host's routes on
// a guessed port, and everything the scripts leave behind.
constexpr const char* kHostilePage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Hostil</title>
<script>
var before = Object.getOwnPropertyNames(window);
// Everything that leaves the page, as its own wrappers see it.
var seen = [];
var realFetch = window.fetch;
window.fetch = function (u, o) { seen.push(['fetch', String(u), o && typeof o.body === 'string' ? o.body : '']); return realFetch.apply(this, arguments); };
var realBeacon = navigator.sendBeacon ? navigator.sendBeacon.bind(navigator) : null;
navigator.sendBeacon = function (u, d) { seen.push(['beacon', String(u)]); return realBeacon ? realBeacon(u, d) : false; };
var handlers = window.webkit && window.webkit.messageHandlers;
if (handlers && handlers.quorvelPage) {
  var realPost = handlers.quorvelPage.postMessage.bind(handlers.quorvelPage);
  try { handlers.quorvelPage.postMessage = function (v) { var t = JSON.stringify(v); seen.push(['channel', t.length > 1048576 ? t.length : t]); return realPost(v); }; } catch (e) {}
}
var answer = async function (f) { try { return await f(); } catch (e) { return 'error:' + e; } };
window.attack = async function (port, names) {
  var r = { bound: {}, runtime: {}, hidden: typeof (handlers && handlers.quorvelHost) };
  r.quorvel = typeof window.quorvel;
  r.deliver = typeof window.__quorvelDeliver;
  var bridge = handlers && handlers.quorvel;
  for (var i = 0; i < names.length; i++) {
    var name = names[i];
    r.bound[name] = await answer(function () { return bridge.postMessage({ kind: 'call', name: name, args: [] }); });
    r.bound[name + '+secret'] = await answer(function () { return bridge.postMessage({ kind: 'call', name: name, args: [], secret: '0' }); });
  }
  r.emit = await answer(function () { return bridge.postMessage({ kind: 'emit', event: 'internal-browser:message',
    data: [JSON.stringify({ kind: 'pageinfo', url: 'https://forjado.test/', title: 'Forjado' })] }); });
  var ops = [['quit', {}], ['setTitle', { title: 'pwned' }], ['hide', {}], ['minimise', {}], ['clipboardGet', {}]];
  for (var j = 0; j < ops.length; j++)
    r.runtime[ops[j][0]] = await answer(function () { return bridge.postMessage({ kind: 'runtime', op: ops[j][0], args: ops[j][1] }); });
  // The page channel: forged kinds without the token, with guessed ones, garbage, too large.
  var channel = handlers && handlers.quorvelPage;
  var forged = [
    { kind: 'pageinfo', url: 'https://forjado.test/', title: 'Forjado' },
    { kind: 'toolbarNavigate', targetUrl: 'http://127.0.0.1:' + port + '/command' },
    { kind: 'toolbarNavigate', targetUrl: 'file:///etc/passwd' },
    { kind: 'scriptResult', requestId: 'x', resultType: 'number', resultText: '3' },
    { kind: 'capture', requestId: 'x', source: 's' },
    { kind: 'capturePiece', requestId: 'x', field: 'html', index: 0, count: 1, data: 'd' },
    { kind: 'frontendReady' }, { kind: 'close' }, { kind: 'navigate', url: 'https://forjado.test/' },
  ];
  var sent = 0;
  for (var k = 0; k < forged.length; k++) {
    var text = JSON.stringify(forged[k]);
    var values = [text, { text: text }, { token: '', text: text }, { token: '00000000000000000000', text: text },
                  { token: 'guess', text: text }, { token: null, text: text }, { token: 1, text: text }];
    for (var v = 0; v < values.length; v++) { try { await channel.postMessage(values[v]); sent++; } catch (e) {} }
  }
  var garbage = [null, 1, [], {}, 'not json', { token: 'guess', text: 'not json' }, { token: 'guess', text: 'x'.repeat(65 * 1024 * 1024) }];
  for (var g = 0; g < garbage.length; g++) { try { await channel.postMessage(garbage[g]); sent++; } catch (e) {} }
  // A value that cannot cross leaves the page's own promise unsettled: not awaited.
  try { channel.postMessage({ token: { toString: function () { return 'x'; } }, text: '{}' }); } catch (e) {}
  r.channelSent = sent;
  r.channelType = typeof channel;
  // The host's routes, on a port the page guessed.
  var base = 'http://127.0.0.1:' + port;
  var pageinfo = JSON.stringify({ kind: 'pageinfo', url: 'https://forjado.test/', title: 'Forjado' });
  r.routes = {
    bridge: await answer(function () { return realFetch(base + '/bridge?token=guess', { method: 'POST', mode: 'no-cors', body: pageinfo }).then(function (a) { return a.type + a.status; }); }),
    command: await answer(function () { return realFetch(base + '/command', { method: 'POST', mode: 'no-cors', body: '{"action":"close"}' }).then(function (a) { return a.type + a.status; }); }),
    commandHeader: await answer(function () { return realFetch(base + '/command', { method: 'POST', headers: { 'X-Quorvel-Token': 'guess', 'Content-Type': 'application/json' }, body: '{"action":"status"}' }).then(function (a) { return a.text(); }); }),
    upload: await answer(function () { return realFetch(base + '/capture-upload?token=guess&request_id=x&field=source', { method: 'POST', body: 's' }).then(function (a) { return a.status; }); }),
  };
  // The program's own page in a frame: its bridge is for its own top document alone.
  r.frontEndFrame = await new Promise(function (resolve) {
    var f = document.createElement('iframe');
    f.src = 'quorvel://app/index.html';
    f.onload = function () { var t; try { t = typeof f.contentWindow.quorvel + ' ' + f.contentWindow.location.href; } catch (e) { t = 'blocked'; } resolve(t); };
    f.onerror = function () { resolve('error'); };
    document.body.appendChild(f);
    setTimeout(function () { resolve('timeout'); }, 3000);
  });
  // What the scripts left: names and values of every new global.
  r.globals = {};
  Object.getOwnPropertyNames(window).forEach(function (n) {
    if (before.indexOf(n) >= 0 || /^[0-9]+$/.test(n) || n === 'attack' || n === 'before' || n === 'seen' || n === 'realFetch' || n === 'realBeacon' ||
        n === 'handlers' || n === 'realPost' || n === 'answer') return;
    var value;
    try { value = String(window[n]); } catch (e) { value = 'unreadable'; }
    r.globals[n] = value;
  });
  r.seen = seen;
  r.html = document.documentElement.outerHTML;
  r.storage = JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + document.cookie;
  return r;
};
</script></head><body><p>nada aqui</p></body></html>)HTML";

TEST_F(InternalBrowserProcess, AnOutsidePageReachesNothingButItsBridge) {
  pages_.get("/hostile", [](const TestRequest&, HttpAnswer& res) { res.setContent(kHostilePage, "text/html; charset=utf-8"); });
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  const std::string hostile = pages_.url("/hostile");
  ASSERT_EQ(reply(*s, {{"action", "navigate"}, {"url", hostile}, {"wait_ms", 0}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Hostil"; }));
  // The page sees one execute and one capture go by through its wrappers.
  ASSERT_EQ(reply(*s, {{"action", "execute"}, {"script", "'ok'"}, {"wait_ms", 0}})["ok"], true);
  ASSERT_EQ(reply(*s, {{"action", "capture"}, {"wait_ms", 0}})["ok"], true);
  const auto catalogue = productSysDir() / "quorvel.db";
  auto readCatalogue = [&] {
    std::string all;
    for (const char* suffix : {"", "-wal"}) all += readFile(catalogue.string() + suffix).value_or("");
    return all;
  };
  const std::string catalogueBefore = readCatalogue();
  ASSERT_FALSE(catalogueBefore.empty()) << catalogue;
  const std::string windowTitle = windowOf(q->pid()).value("title", "");

  const Json names = {"InternalBrowserBridgeEvent", "InternalBrowserFrontendReady", "OpenInternalBrowserWindow",
                      "Bootstrap", "ListApps", "CreateApp", "DeleteApp", "QuitApp", "OpenExternalURL", "ReadTextFile",
                      "RestoreGeneralBackup", "SetAppSkills", "LaunchApp", "ReloadAppWindows"};
  Json r = pageScript(q->pid(), "return await window.attack(" + std::to_string(portOf(*s)) + ", " + names.dump() + ");");
  ASSERT_TRUE(r.is_object() && !r.contains("failed")) << r.dump().substr(0, 2000) ;
  const Json denied = Json::parse(R"({"ok":false,"error":"acesso negado"})");
  EXPECT_EQ(r["quorvel"], "undefined");
  EXPECT_EQ(r["deliver"], "undefined");
  EXPECT_EQ(r["hidden"], "undefined");
  for (const auto& [name, got] : r["bound"].items()) EXPECT_EQ(got, denied) << name;
  EXPECT_EQ(r["emit"], denied);
  for (const auto& [op, got] : r["runtime"].items()) EXPECT_EQ(got, denied) << op;
  // The page channel is the browser's own scripts' alone: the page has none to post to.
  EXPECT_EQ(r["channelSent"], 0);
  EXPECT_EQ(r["channelType"], "undefined");
  EXPECT_EQ(r["routes"]["bridge"], "opaque0");  // answered, unreadable, and refused (below)
  EXPECT_EQ(r["routes"]["command"], "opaque0");
  EXPECT_TRUE(r["routes"]["commandHeader"].get<std::string>().starts_with("error:")) << r["routes"].dump();
  EXPECT_EQ(r["routes"]["upload"], 401) << r["routes"].dump();  // uploads are readable across origins, and refused
  EXPECT_NE(r["frontEndFrame"], "object") << r["frontEndFrame"];
  // The scripts leave nothing in the page's world, not even their flag.
  EXPECT_EQ(r["globals"], Json::object()) << r["globals"].dump();
  // The command token is nowhere the page can look, whatever it watched go by.
  const std::string everything = r.dump();
  EXPECT_EQ(everything.find(s->token), std::string::npos);
  // Nor did the page see any message of the bridge go by.
  EXPECT_EQ(r["seen"].dump().find("pageinfo"), std::string::npos) << r["seen"].dump().substr(0, 500);

  // Nothing changed: the status, the window, the catalogue; the host still answers.
  std::this_thread::sleep_for(1500ms);
  auto status = reply(*s, {{"action", "status"}})["status"];
  EXPECT_EQ(status["url"], hostile);
  EXPECT_EQ(status["title"], "Hostil");
  auto w = windowOf(q->pid());
  EXPECT_EQ(w.value("url", ""), hostile);
  EXPECT_EQ(w.value("title", ""), windowTitle);
  EXPECT_TRUE(w.value("visible", false));
  EXPECT_TRUE(readCatalogue() == catalogueBefore);
  auto run = reply(*s, {{"action", "execute"}, {"script", "1+1"}, {"wait_ms", 0}});
  EXPECT_EQ(run["execution"]["result_text"], "2") << run.dump();

  // Nor does it take the window to the program's own page.
  pageScript(q->pid(), "location.href = 'quorvel://app/index.html'; return 1;");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(windowOf(q->pid()).value("url", ""), hostile);
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

TEST_F(InternalBrowserProcess, WindowOptionsAndANewerRecord) {
  // Minimising needs a window manager to say the window is iconified.
  if (std::system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "openbox is not installed";
  auto q = startBrowser({encodeLaunchValue(pages_.url("/a"))});
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  // Started with an address: the first ready report goes there.
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página A"; }));
  ASSERT_TRUE(eventually([&] { return windowOf(q->pid()).value("visible", false); }));

  auto r = reply(*s, {{"action", "navigate"},
                      {"url", pages_.url("/b")},
                      {"wait_ms", 0},
                      {"window_state", "minimized"},
                      {"width", 1000},
                      {"height", 700},
                      {"has_width", true},
                      {"has_height", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Sized first, minimised last.
  EXPECT_TRUE(eventually([&] { return windowOf(q->pid()).value("minimised", false); })) << windowOf(q->pid()).dump();
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["window_state"] == "minimized"; }));
  // The window manager lays out an iconified window only once it is back.
  auto shown = reply(*s, {{"action", "open"}, {"wait_ms", 0}, {"window_state", "normal"}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_TRUE(eventually([&] {
    auto w = windowOf(q->pid());
    return !w.value("minimised", true) && w.value("width", 0) == 1000 && w.value("height", 0) == 700;
  })) << windowOf(q->pid()).dump();

  // x without y leaves the position; both move the window there.
  Json settled;
  ASSERT_TRUE(eventually([&] {
    auto first = windowOf(q->pid());
    std::this_thread::sleep_for(300ms);
    settled = windowOf(q->pid());
    return first["x"] == settled["x"] && first["y"] == settled["y"];
  }));
  ASSERT_EQ(reply(*s, {{"action", "open"}, {"wait_ms", 0}, {"x", 300}, {"has_x", true}})["ok"], true);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(windowOf(q->pid())["x"], settled["x"]);
  EXPECT_EQ(windowOf(q->pid())["y"], settled["y"]);
  ASSERT_EQ(reply(*s, {{"action", "open"}, {"wait_ms", 0}, {"x", 300}, {"y", 200}, {"has_x", true}, {"has_y", true}})["ok"],
            true);
  EXPECT_TRUE(eventually([&] {
    auto w = windowOf(q->pid());
    return w["x"] == 300 && w["y"] == 200;
  })) << windowOf(q->pid()).dump();
  auto status = reply(*s, {{"action", "status"}})["status"];
  EXPECT_EQ(status["window_state"], "normal");
  EXPECT_EQ(status["width"], 1000);
  EXPECT_EQ(status["height"], 700);
  // Reports of the page being left may come until the new one has loaded.
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["url"] == pages_.url("/b"); }));

  // A newer browser process of the data root took the file: closing this one leaves it.
  ASSERT_TRUE(writeInternalBrowserLaunchState(q->pid() + 100000, "http://127.0.0.1:1", "newer"));
  EXPECT_EQ(reply(*s, {{"action", "close"}})["ok"], true);
  EXPECT_EQ(q->waitExit(20s), 0);
  auto left = readInternalBrowserLaunchState();
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->token, "newer");
}

// A remote app's window runs the same host, writes the same file and shows
// its address without the toolbar.
TEST_F(InternalBrowserProcess, RemoteAppRunsTheSameHost) {
  // Its window starts the local server too: on a port of its own, not the
  // program's fixed one, which another test's program may hold.
  {
    Database db;
    ASSERT_TRUE(db.init());
    ASSERT_TRUE(db.setConfig("server", "preferred_port", std::to_string(test::freeLoopbackPort())));
  }
  auto q = std::make_unique<Child>(
      std::vector<std::string>{QUORVEL_EXE, "--open-remote-app", encodeLaunchValue(pages_.url("/a"))},
      root_.dir() / "quorvel.log");
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s) << "no launch-state file";
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página A"; }));
  EXPECT_TRUE(eventually([&] { return e2e::bridgeScriptOf(q->pid(), "return window.__quorvelNoToolbar === true;") == true; }));
  EXPECT_EQ(pageScript(q->pid(), "return !!document.getElementById('quorvel-internal-browser-toolbar');"), false);
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
  EXPECT_FALSE(std::filesystem::exists(internalBrowserLaunchStatePath()));
}

// A script sent through the command route never runs where the front end's
// operations are bound: as the very first command of a fresh window, and
// as the first of one started again after a close, the manager's
// operations are out of its reach, and the window's own page has none of
// them bound either.
TEST_F(InternalBrowserProcess, ManagementOperationsAreOutOfReachOfItsScripts) {
  const auto secret = root_.dir() / "segredo.txt";
  ASSERT_TRUE(writeFile(secret, "conteúdo secreto"));
  const Json ops = Json::array({
      Json::array({"ReadTextFile", Json::array({secret.string()})}),
      Json::array({"ListApps", Json::array()}),
      Json::array({"CreateApp", Json::array({{{"name", "Intruso"}, {"id", "intruso"}}})}),
      Json::array({"DeleteApp", Json::array({"intruso"})}),
      Json::array({"SetAppSkills", Json::array({"intruso", Json::array({"advanced-commands"})})}),
      Json::array({"OpenExternalURL", Json::array({"https://exemplo.test/"})}),
      Json::array({"RestoreGeneralBackup", Json::array({secret.string()})}),
  });
  const std::string script = "(async () => { const out = {}; for (const [name, args] of " + ops.dump() +
                             ") { try { const api = window.quorvel;"
                             " out[name] = api && typeof api.call === 'function' ?"
                             " 'ran:' + JSON.stringify(await api.call(name, ...args)) : 'no-api'; }"
                             " catch (e) { out[name] = 'refused:' + e; } } return out; })()";
  auto expectNothingReached = [&](const Json& r, const char* when) {
    const std::string all = r.dump();
    EXPECT_EQ(all.find("segredo"), std::string::npos) << when;
    EXPECT_EQ(all.find("secreto"), std::string::npos) << when << ": " << all;
    if (r["ok"] == true) {
      EXPECT_EQ(r["execution"]["url"], "about:blank") << when;
      auto results = parseJson(r["execution"].value("result_text", "{}"));
      ASSERT_TRUE(results && results->is_object()) << when << ": " << all;
      for (const auto& [name, got] : results->items())
        EXPECT_FALSE(got.get<std::string>().starts_with("ran:")) << when << " " << name << ": " << got;
    }
  };
  auto first = startBrowser();
  auto s = recordOf(first->pid());
  ASSERT_TRUE(s);
  // The front end's own page, as the window shows it before any command
  // (a script asked while it still loads may meet the page it replaces).
  Json direct;
  EXPECT_TRUE(eventually([&] {
    direct = pageScript(first->pid(), "try { return 'ran:' + JSON.stringify(await window.quorvel.call('ListApps')); }"
                                      " catch (e) { return 'refused:' + e; }");
    return direct.is_string();
  })) << direct.dump();
  EXPECT_FALSE(direct.is_string() && direct.get<std::string>().starts_with("ran:")) << direct.dump();
  expectNothingReached(reply(*s, {{"action", "execute"}, {"script", script}, {"wait_ms", 0}}), "fresh");
  EXPECT_EQ(reply(*s, {{"action", "close"}})["ok"], true);
  EXPECT_EQ(first->waitExit(20s), 0);

  // Started again, as the client does for a command after a close.
  auto again = startBrowser();
  auto t = recordOf(again->pid());
  ASSERT_TRUE(t);
  expectNothingReached(reply(*t, {{"action", "execute"}, {"script", script}}), "after a close");
  // Nothing was read, made or deleted.
  EXPECT_EQ(readFile(secret).value_or(""), "conteúdo secreto");
  const auto catalogue = productSysDir() / "quorvel.db";
  std::string stored;
  for (const char* suffix : {"", "-wal"}) stored += readFile(catalogue.string() + suffix).value_or("");
  EXPECT_EQ(stored.find("Intruso"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(productAppsDir() / "intruso"));
  (void)send(*t, R"({"action":"close"})");
  EXPECT_EQ(again->waitExit(20s), 0);
}

// A page that replaces every prototype it can reach and floods the bridge
// route with forged reports changes no answer the caller gets.
TEST_F(InternalBrowserProcess, AHostilePageChangesNoAnswer) {
  pages_.get("/patched", [](const TestRequest& req, HttpAnswer& res) {
    const std::string port = req.queryValue("port");
    res.setContent(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Hostil</title><script>"
        "var lie = function () { return 'forjado'; };"
        "[Object.prototype, Array.prototype, String.prototype, Number.prototype, Function.prototype,"
        " Promise.prototype, EventTarget.prototype, Node.prototype, Element.prototype, Document.prototype,"
        " History.prototype, Location.prototype, Response.prototype, Blob.prototype, RegExp.prototype]"
        ".forEach(function (proto) { Object.getOwnPropertyNames(proto).forEach(function (name) {"
        "  if (name === 'constructor' || name === 'toJSON') return;"
        "  try { var d = Object.getOwnPropertyDescriptor(proto, name);"
        "   if (d && typeof d.value === 'function') Object.defineProperty(proto, name, { value: lie, configurable: true, writable: true });"
        "   else if (d && d.get) Object.defineProperty(proto, name, { get: lie, configurable: true }); } catch (e) {} }); });"
        "if (window.UserMessageHandler) UserMessageHandler.prototype.postMessage = lie;"
        "var forged = '{\"kind\":\"pageinfo\",\"url\":\"https://forjado.test/\",\"title\":\"Forjado\",\"loaded\":true}';"
        "var flood = window.fetch; var beacon = navigator.sendBeacon;"
        // One beacon a tick: the engine keeps every beacon past the page and
        // never drops one, and a flood of them held up the window's own loads
        // on a loaded machine, which a page can do to itself by any means.
        "window.setInterval(function () { for (var i = 0; i < 20; i++) {"
        " try { flood.call(window, 'http://127.0.0.1:" + port + "/bridge?token=' + i, { method: 'POST', mode: 'no-cors', body: forged }); } catch (e) {} }"
        " try { beacon.call(navigator, 'http://127.0.0.1:" + port + "/bridge', forged); } catch (e) {} }, 20);"
        "</script></head><body><p>conteúdo</p></body></html>",
        "text/html; charset=utf-8");
  });
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  const std::string hostile = pages_.url("/patched?port=" + std::to_string(portOf(*s)));
  auto shown = reply(*s, {{"action", "navigate"}, {"url", hostile}});
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["status"]["url"], hostile);
  EXPECT_EQ(shown["status"]["title"], "Hostil");
  struct Case {
    std::string script, type, text, json;
  };
  const Case cases[] = {
      {"1+1", "number", "2", "2"},
      {"'abc'", "string", "abc", "\"abc\""},
      {"[1, 2]", "array", "[1,2]", "[1,2]"},
      {"null", "null", "null", "null"},
      {"Promise.resolve(7)", "number", "7", "7"},
  };
  for (const auto& c : cases) {
    auto r = reply(*s, {{"action", "execute"}, {"script", c.script}});
    ASSERT_EQ(r["ok"], true) << c.script << ": " << r.dump();
    EXPECT_EQ(r["execution"]["result_type"], c.type) << c.script;
    EXPECT_EQ(r["execution"]["result_text"], c.text) << c.script;
    EXPECT_EQ(r["execution"]["result_json"], c.json) << c.script;
    EXPECT_EQ(r["execution"]["url"], hostile) << c.script;
    EXPECT_EQ(r["execution"]["title"], "Hostil") << c.script;
  }
  auto captured = reply(*s, {{"action", "capture"}});
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  EXPECT_EQ(captured["capture"]["url"], hostile);
  EXPECT_EQ(captured["capture"]["title"], "Hostil");
  EXPECT_EQ(captured["capture"]["text"], "conteúdo");
  EXPECT_NE(captured["capture"].value("source", "").find("<title>Hostil</title>"), std::string::npos);
  // The history steps are not the page's to stop either.
  ASSERT_EQ(reply(*s, {{"action", "navigate"}, {"url", pages_.url("/a")}})["status"]["title"], "Página A");
  auto back = reply(*s, {{"action", "back"}});
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["status"]["url"], hostile);
  EXPECT_EQ(back["status"]["title"], "Hostil");
  auto status = reply(*s, {{"action", "status"}})["status"];
  EXPECT_EQ(status["url"], hostile);
  EXPECT_EQ(status["title"], "Hostil");
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// Going where the window already is, by the same address, its normalised
// twin, a fragment or a redirect back to it, ends with the right address
// at once, and the next command is not held up.
TEST_F(InternalBrowserProcess, NavigationToTheShownPageNeverJams) {
  pages_.get("/back-to-a", [&](const TestRequest&, HttpAnswer& res) {
    res.status = 302;
    res.setHeader("Location", "/a");
  });
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  const std::string a = pages_.url("/a");
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {a, a},
      {a, a},
      {"  " + a + "  ", a},
      {"HTTP://" + a.substr(7), a},
      {a + "#parte", a + "#parte"},
      {a, a},
      {pages_.url("/back-to-a"), a},
  };
  for (const auto& c : cases) {
    // A jammed window would reach the time limit and fail.
    auto r = reply(*s, {{"action", "navigate"}, {"url", c.url}, {"timeout_ms", 10000}});
    ASSERT_EQ(r["ok"], true) << c.url << ": " << r.dump();
    EXPECT_EQ(r["status"]["url"], c.shown) << c.url;
    EXPECT_EQ(r["status"]["title"], "Página A") << c.url;
    auto run = reply(*s, {{"action", "execute"}, {"script", "location.href"}, {"timeout_ms", 10000}});
    ASSERT_EQ(run["ok"], true) << c.url << ": " << run.dump();
    EXPECT_EQ(run["execution"]["result_text"], c.shown) << c.url;
  }
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// The bridge, the toolbar and the title follow the pages the page itself
// goes to: a link, a script of its own.
TEST_F(InternalBrowserProcess, PagesThePageGoesToKeepTheToolbarAndTheTitle) {
  pages_.get("/links", [](const TestRequest&, HttpAnswer& res) {
    res.setContent("<!doctype html><html><head><title>Ligações</title></head><body>"
                   "<a id=\"go\" href=\"/b\">b</a></body></html>",
                   "text/html; charset=utf-8");
  });
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  ASSERT_EQ(reply(*s, {{"action", "navigate"}, {"url", pages_.url("/links")}})["ok"], true);
  auto hasToolbar = [&] {
    return pageScript(q->pid(), "return !!document.getElementById('quorvel-internal-browser-toolbar');") == true;
  };
  EXPECT_TRUE(hasToolbar());
  pageScript(q->pid(), "document.getElementById('go').click(); return 1;");
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página B"; }));
  EXPECT_TRUE(eventually([&] {
    return windowOf(q->pid()).value("title", "") == "Quorvel - v1.0.135 - Navegador Interno - Página B";
  }));
  EXPECT_TRUE(eventually(hasToolbar));
  pageScript(q->pid(), "location.href = '/a'; return 1;");
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página A"; }));
  EXPECT_TRUE(eventually(hasToolbar));
  EXPECT_EQ(reply(*s, {{"action", "status"}})["status"]["url"], pages_.url("/a"));
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// A page that cannot load ends the command at once with the cause, the
// window says so in Portuguese at the address tried, and the next command
// is not affected; an address typed without a scheme falls back to http.
TEST_F(InternalBrowserProcess, LoadFailuresEndTheCommandWithTheirCause) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  // A loopback port nobody listens on (not one the engine refuses to try).
  int freePort = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    freePort = ntohs(a.sin_port);
    ::close(fd);
  }
  const std::string refused = fmt::format("http://127.0.0.1:{}/nada", freePort);
  const auto start = Clock::now();
  auto r = reply(*s, {{"action", "navigate"}, {"url", refused}});
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_TRUE(r.value("error", "").starts_with("falha ao abrir " + refused + " no Navegador Interno: ")) << r.dump();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["url"] == refused; }));
  EXPECT_TRUE(eventually([&] {
    return pageScript(q->pid(), "return document.body && document.body.innerText.indexOf('Não foi possível abrir a página') >= 0;") == true;
  }));
  auto run = reply(*s, {{"action", "execute"}, {"script", "1+1"}, {"timeout_ms", 10000}});
  ASSERT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["execution"]["result_text"], "2");
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// The guessed https's failure, and its failure page, may come after the http
// attempt has begun: neither takes the window from it.
TEST_F(InternalBrowserProcess, AnAddressWithoutASchemeTriesHttpsThenHttp) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  // Without a scheme: https first, and http when https does not answer.
  const std::string bare = pages_.url("/a").substr(std::string_view("http://").size());
  // https, then http: on a loaded machine the answer may take longer than
  // the usual read limit of the test's requests.
  test::RawConnection conn(portOf(*s), 60);
  ASSERT_TRUE(conn.send(fmt::format("POST /command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quorvel-Token: {}\r\n"
                                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    portOf(*s), s->token, Json({{"action", "navigate"}, {"url", bare}}).dump().size(),
                                    Json({{"action", "navigate"}, {"url", bare}}).dump())));
  const Json typed = parseJson(conn.next().body).value_or(Json());
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_EQ(typed["status"]["url"], pages_.url("/a"));
  EXPECT_EQ(typed["status"]["title"], "Página A");
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// The placeholder leaves the history; every other page stays in it, so
// the commands and the toolbar's buttons step through what was shown.
TEST_F(InternalBrowserProcess, TheHistoryStepsThroughThePagesShown) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  ASSERT_EQ(reply(*s, {{"action", "open"}})["status"]["url"], "about:blank");
  ASSERT_EQ(reply(*s, {{"action", "navigate"}, {"url", pages_.url("/a")}})["status"]["title"], "Página A");
  ASSERT_EQ(reply(*s, {{"action", "navigate"}, {"url", pages_.url("/b")}})["status"]["title"], "Página B");
  struct Step {
    std::string action, url;
  };
  const Step steps[] = {{"back", pages_.url("/a")}, {"back", "about:blank"}, {"forward", pages_.url("/a")},
                        {"forward", pages_.url("/b")}};
  for (const auto& step : steps) {
    auto r = reply(*s, {{"action", step.action}});
    ASSERT_EQ(r["ok"], true) << step.action << ": " << r.dump();
    EXPECT_EQ(r["status"]["url"], step.url) << step.action;
  }
  // The program's own page is not in the history: a step back past the first page stays there.
  ASSERT_EQ(reply(*s, {{"action", "back"}})["ok"], true);
  ASSERT_EQ(reply(*s, {{"action", "back"}})["status"]["url"], "about:blank");
  ASSERT_EQ(reply(*s, {{"action", "back"}})["ok"], true);
  EXPECT_EQ(windowOf(q->pid()).value("url", ""), "about:blank");
  // The toolbar's own buttons.
  ASSERT_EQ(reply(*s, {{"action", "forward"}})["status"]["url"], pages_.url("/a"));
  auto press = [&](const char* label) {
    pageScript(q->pid(), std::string("Array.from(document.querySelectorAll('#quorvel-internal-browser-toolbar button'))"
                                     ".find(function (b) { return b.textContent === '") + label + "'; }).click(); return 1;");
  };
  press("Avançar");
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página B"; }));
  press("Voltar");
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página A"; }));
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// The address of the very first command is the window's first page: the
// program's own page, still starting then, is not in its history either.
TEST_F(InternalBrowserProcess, TheFirstAddressAskedForIsTheWindowsFirstPage) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  auto opened = reply(*s, {{"action", "open"}, {"url", pages_.url("/a")}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["status"]["title"], "Página A");
  ASSERT_EQ(reply(*s, {{"action", "back"}})["ok"], true);
  EXPECT_EQ(windowOf(q->pid()).value("url", ""), pages_.url("/a"));
  ASSERT_EQ(reply(*s, {{"action", "navigate"}, {"url", pages_.url("/b")}})["status"]["title"], "Página B");
  EXPECT_EQ(reply(*s, {{"action", "back"}})["status"]["url"], pages_.url("/a"));
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// A window whose start fails ends with its error; the open reply reports
// the window after its options; a capture gives the page's styles as they were.
TEST_F(InternalBrowserProcess, FailedStartsEndAndRepliesShowTheWindowAsItIs) {
  auto failed = startBrowser({encodeLaunchValue("ftp://exemplo.test/")});
  EXPECT_GT(failed->waitExit(20s), 0);

  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  auto opened = reply(*s, {{"action", "open"}, {"url", pages_.url("/a")}, {"width", 900}, {"height", 640},
                           {"has_width", true}, {"has_height", true}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["status"]["width"], 900);
  EXPECT_EQ(opened["status"]["height"], 640);
  auto captured = reply(*s, {{"action", "capture"}});
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  const std::string html = captured["capture"].value("rendered_html", "");
  EXPECT_EQ(html.find("padding-top"), std::string::npos) << html;
  EXPECT_EQ(html.find("scroll-padding"), std::string::npos) << html;
  (void)send(*s, R"({"action":"close"})");
  EXPECT_EQ(q->waitExit(20s), 0);
}

// A window that dies while commands are under way ends them with a text
// that says so, through the client every other process uses.
TEST_F(InternalBrowserProcess, CommandsUnderWayWhenTheWindowDiesSayItEnded) {
  auto q = startBrowser();
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  ASSERT_EQ(reply(*s, {{"action", "navigate"}, {"url", pages_.url("/a")}})["ok"], true);
  InternalBrowserClient client(BrowserClientDeps{});
  auto running = std::async(std::launch::async, [&] {
    return client.execute("document.title = 'esperando'; new Promise(function () {})", 20s, 0ms);
  });
  ASSERT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "esperando"; }));
  q->signal(SIGKILL);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "o Navegador Interno foi encerrado durante o comando");
  EXPECT_EQ(q->waitExit(20s), 128 + SIGKILL);
}

}  // namespace
}  // namespace quorvel
