/*
 * Runs a complete host over loopback HTTP and through its own methods, and judges it by its
 * replies and by what the fixture's shell recorded. Commands carry the host's token; page messages
 * and uploads carry the bridge token. The tests play the page: they report an address, find the
 * request id in a recorded script and answer under it. Joining the fixture's tasks waits for
 * background work, so it comes before a check of what that work did, and after stop() where only
 * the stop ends it.
 */
#include "browser/runtime_host.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "base/file_io.h"
#include "browser/launch_state.h"
#include "core/launch/window_size.h"
#include "tests/browser/browser_test_shell.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The status sent with a failed command and with the reply to close. Bodies are compared as text,
// so the order of the keys counts.
constexpr std::string_view kZeroStatus =
    R"("status":{"open":false,"url":"","title":"","window_state":"","x":0,"y":0,"width":0,"height":0})";

// The window title while no page title is known; a page's title is appended after " - ".
std::string baseTitle() { return generalWindowTitle() + " - Navegador Interno"; }

TEST(InternalBrowserHostStart, PublishesItselfAndStopsOnce) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  EXPECT_TRUE(std::regex_match(f.host->controlURL(), std::regex(R"(http://127\.0\.0\.1:\d+)"))) << f.host->controlURL();
  // Both tokens are 20 lower-case hex digits. They must differ, because every page gets the bridge
  // token and could otherwise give commands with it.
  EXPECT_TRUE(std::regex_match(f.host->token(), std::regex("[0-9a-f]{20}")));
  EXPECT_TRUE(std::regex_match(f.host->bridgeToken(), std::regex("[0-9a-f]{20}")));
  EXPECT_NE(f.host->token(), f.host->bridgeToken());
  // The window's page channel carries the page-facing token, never the command one.
  using Channel = std::pair<std::string, std::string>;
  EXPECT_EQ(f.shell.pageChannelsNow(), (std::vector<Channel>{{"internal-browser:message", f.host->bridgeToken()}}));

  const auto path = internalBrowserLaunchStatePath();
  // The exact bytes of the record: the pid is the fixture's 4242, and the token is the command
  // one, with which another process can reach this host.
  EXPECT_EQ(*readFile(path), fmt::format(R"({{"pid":4242,"control_url":"{}","token":"{}"}})", f.host->controlURL(),
                                         f.host->token()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The record holds the command token, so only its owner may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.shell.titleNow(), baseTitle());

  // Many stops at once: one acts, none waits on another.
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { f.host->stop(); });
  for (auto& t : stoppers) t.join();
  // All eight calls have returned by now, so the record and the listener must both be gone.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(test::loopbackListening(f.port()));

  // A newer process wrote its record meanwhile: a late stop leaves it.
  ASSERT_TRUE(writeInternalBrowserLaunchState(4242, "http://127.0.0.1:9", "newer"));
  f.host->stop();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(InternalBrowserHostStart, LeavesANewerProcessRecord) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  // Overwritten while the host still runs, so this is its first stop, and that stop must see that
  // the record is no longer its own.
  ASSERT_TRUE(writeInternalBrowserLaunchState(777, "http://127.0.0.1:9", "newer"));
  f.host->stop();
  auto left = readInternalBrowserLaunchState();
  // Two layers: whether the read worked, and whether there was a record at all.
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->pid, 777);
}

TEST(InternalBrowserHostStart, FailsWhenTheRecordCannotBeWritten) {
  HostFixture f;
  // "sys" is a file: nothing can be written below it.
  std::filesystem::create_directories(f.root.path() / "quorvel");
  ASSERT_TRUE(writeFile(f.root.path() / "quorvel" / "sys", "x"));
  EXPECT_FALSE(f.host->start());
  // A start that fails must not leave its server listening.
  EXPECT_FALSE(test::loopbackListening(f.port()));
}

// One raw request and the reply it must get. The headers are ready-made header lines, each with
// its own line end.
struct RouteCase {
  std::string method, target, headers, body;
  int status;
  std::string answer;  // the exact body; "*" at the end: a prefix
  bool crossOrigin;    // Access-Control-Allow-Origin "*" present
};

TEST(InternalBrowserControlServer, AnswersByteForByte) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  const std::string token = "X-Quorvel-Token: " + f.host->token() + "\r\n";
  // Blanks around the header's value are ignored; the "/" row below is accepted with this one.
  const std::string spacedToken = "X-Quorvel-Token:   " + f.host->token() + "  \r\n";
  // The page-facing token in the command header, which must be refused.
  const std::string bridgeAsCommand = "X-Quorvel-Token: " + f.host->bridgeToken() + "\r\n";
  // Already opens the query, so further parameters are joined to it with an ampersand.
  const std::string bq = "?token=" + f.host->bridgeToken();
  // The rows fix the order of the checks: a wrong method gets 405 even with a good token, and
  // OPTIONS needs no token. The command token counts only in its header, not in the query. Action
  // names are exact, so "Open" and " open" fail, but as a 200 with ok false; upload field names
  // ignore case. Text after the first JSON value is ignored. The blank-padded body is 1048578
  // bytes, two over the limit of 1 MiB. A bridge message that cannot be parsed still gets 204.
  const RouteCase cases[] = {
      {"OPTIONS", "/command", "", "", 204, "", false},
      {"GET", "/command", token, "", 405, "metodo nao permitido\n", false},
      {"POST", "/commands", token, R"({"action":"status"})", 404, "404 page not found\n", false},
      {"GET", "/x/bridge", "", "", 404, "404 page not found\n", false},
      {"POST", "/command", "", R"({"action":"status"})", 401, "nao autorizado\n", false},
      {"POST", "/command?token=" + f.host->token(), "", R"({"action":"status"})", 401, "nao autorizado\n", false},
      {"POST", "/command", bridgeAsCommand, R"({"action":"status"})", 401, "nao autorizado\n", false},
      {"POST", "/command", token, "{\"action\":", 400, "json invalido: *", false},
      {"POST", "/command", token, "", 400, "json invalido: *", false},
      {"POST", "/command", token, R"({"action":["status"]})", 400, "json invalido: *", false},
      {"POST", "/command", token, std::string(1 << 20, ' ') + "{}", 400, "json invalido: *", false},
      {"POST", "/command", token, R"({"action":"Open"})", 200,
       std::string(R"({"ok":false,"error":"acao do Navegador Interno invalida",)") + std::string(kZeroStatus) + "}\n",
       false},
      {"POST", "/command", token, R"({"action":" open"})", 200,
       std::string(R"({"ok":false,"error":"acao do Navegador Interno invalida",)") + std::string(kZeroStatus) + "}\n",
       false},
      {"POST", "/", spacedToken, R"({"action":"status"} and more)", 200,
       R"({"ok":true,"status":{"open":true,"url":"","title":"Navegador Interno","window_state":"normal","x":0,"y":0,"width":1140,"height":660}})"
       "\n",
       false},
      {"OPTIONS", "/bridge", "", "", 204, "", true},
      {"GET", "/bridge" + bq, "", "", 405, "metodo nao permitido\n", true},
      {"POST", "/bridge", "", "{}", 401, "nao autorizado\n", true},
      {"POST", "/bridge?token=" + f.host->token(), "", "{}", 401, "nao autorizado\n", true},
      {"POST", "/bridge" + bq, token, "not json at all", 204, "", true},
      {"OPTIONS", "/capture-upload", "", "", 204, "", true},
      {"PUT", "/capture-upload" + bq, "", "", 405, "metodo nao permitido\n", true},
      {"POST", "/capture-upload?request_id=a&field=html", token, "x", 401, "nao autorizado\n", true},
      {"POST", "/capture-upload" + bq + "&field=html", "", "x", 400, "request_id e field sao obrigatorios\n", true},
      {"POST", "/capture-upload" + bq + "&request_id=%20&field=html", "", "x", 400,
       "request_id e field sao obrigatorios\n", true},
      {"POST", "/capture-upload" + bq + "&request_id=a&field=body", "", "x", 400, "campo de captura invalido\n", true},
      {"POST", "/capture-upload" + bq + "&request_id=a&field=HTML", "", "x", 200, "ok", true},
  };
  for (const auto& c : cases) {
    const auto r = test::rawSend(f.port(), c.method, c.target, c.body, c.headers);
    // Cut short for the failure output, as one of the bodies is over 1 MiB.
    const std::string where = c.method + " " + c.target.substr(0, 60) + " " + c.body.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << where;
    if (c.answer.ends_with("*")) {
      // Only the part before the star is fixed; the JSON reader's own wording follows it.
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << where << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer) << where;
    }
    // The command route must not carry this header, or a page of another origin could read its
    // replies.
    EXPECT_EQ(r.header("access-control-allow-origin"), c.crossOrigin ? "*" : "") << where;
    if (c.crossOrigin) {
      EXPECT_EQ(r.header("access-control-allow-methods"), "POST, OPTIONS") << where;
      EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type") << where;
    }
    // The upload route's 200 is the plain text "ok"; the other 200 replies are JSON. A 204 has no
    // body, so its content type is not checked.
    const bool json = c.status == 200 && c.target.find("capture") == std::string::npos;
    if (json || !c.answer.empty()) {
      EXPECT_EQ(r.header("content-type"), json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8")
          << where;
    }
  }
}

// Each route's body limit, told by the length alone: one byte more is refused
// before any of it is read.
TEST(InternalBrowserControlServer, BodyLimits) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  const std::string bq = "?token=" + f.host->bridgeToken();
  const std::string token = "X-Quorvel-Token: " + f.host->token() + "\r\n";
  // The limits are 1 MiB for commands, 64 MiB for page messages and 128 MiB for uploads, each
  // passed here by one byte, as 1048577 for a command.
  const std::tuple<std::string, std::string, size_t, std::string> cases[] = {
      {"/command", token, (size_t{1} << 20) + 1, "json invalido: http: request body too large\n"},
      {"/bridge" + bq, "", (size_t{64} << 20) + 1, "falha ao ler payload: http: request body too large\n"},
      {"/capture-upload" + bq + "&request_id=a&field=text", "", (size_t{128} << 20) + 1,
       "falha ao ler payload: http: request body too large\n"},
  };
  for (const auto& [target, headers, length, answer] : cases) {
    test::RawConnection conn(f.port(), 5);
    // Only the head is sent. A route that waited for the body would have nothing to answer with.
    ASSERT_TRUE(conn.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n",
                                      target, f.port(), headers, length)));
    auto r = conn.next();
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, answer) << target;
  }
  // A command of exactly the limit is read.
  std::string body = R"({"action":"status","script":")";
  // The opening text is 29 bytes and the closing quote and brace are 2, so 1048545 fillers bring
  // the body to exactly 1048576.
  body += std::string((size_t{1} << 20) - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), size_t{1} << 20);
  auto r = f.command(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos);
}

// A page of another site that reaches loopback through a name of its own
// (DNS rebinding) is answered on no route; the host's own names on all.
TEST(InternalBrowserControlServer, OnlyItsOwnHostNamesAreAnswered) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  const std::string port = std::to_string(f.port());
  const std::string routes[] = {"/command", "/bridge?token=" + f.host->bridgeToken(),
                                "/capture-upload?token=" + f.host->bridgeToken() + "&request_id=a&field=text"};
  // The number is the status that refuses the host, or 0 where it must be let through. The port
  // has to match too, so the bare address and port 1 are refused, while the case of the name does
  // not matter. The empty entry sends no Host header at all.
  const std::pair<std::string, int> hosts[] = {
      {"127.0.0.1:" + port, 0},      {"localhost:" + port, 0},       {"LOCALHOST:" + port, 0},
      {"rebind.example:" + port, 403}, {"127.0.0.1", 403},           {"127.0.0.1:1", 403},
      {"", 403},
  };
  for (const auto& route : routes)
    for (const auto& [host, refused] : hosts) {
      test::RawConnection conn(f.port(), 5);
      ASSERT_TRUE(conn.send(fmt::format("POST {} HTTP/1.1\r\n{}X-Quorvel-Token: {}\r\nContent-Length: 2\r\n"
                                        "Connection: close\r\n\r\n{{}}",
                                        route, host.empty() ? "" : "Host: " + host + "\r\n", f.host->token())));
      auto r = conn.next();
      if (refused) {
        EXPECT_EQ(r.status, refused) << route << " " << host;
        EXPECT_EQ(r.body, "host não permitido\n") << route << " " << host;
      } else {
        // What the route then makes of the token and the two-byte body is left open; only the host
        // check is under test.
        EXPECT_NE(r.status, 403) << route << " " << host;
      }
    }
}

// A wrong token is answered before any of the body is waited for.
TEST(InternalBrowserControlServer, TokenBeforeBody) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  test::RawConnection conn(f.port(), 3);
  // The announced length is also far over the command limit of 1 MiB, so a 401 and not a 400 shows
  // that the token is checked before the length as well.
  ASSERT_TRUE(conn.send(fmt::format(
      "POST /command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quorvel-Token: wrong\r\nContent-Length: 100000000\r\n\r\n",
      f.port())));
  const auto start = Clock::now();
  auto r = conn.next();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "nao autorizado\n");
  EXPECT_LT(Clock::now() - start, 2s);
}

// Commands wait for as long as their action takes; the page-facing routes,
// which those commands need, are served meanwhile.
TEST(InternalBrowserControlServer, LongCommandsStarveNothing) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  std::vector<std::future<test::RawResponse>> held;
  // Each command blocks until its reply, so each needs a thread of its own. The async policy
  // forces that; a deferred call would not even be sent before get().
  for (int i = 0; i < 10; ++i)
    held.push_back(std::async(std::launch::async, [&f] {
      return f.command(R"({"action":"navigate","url":"http://127.0.0.1:1/","timeout_ms":60000})");
    }));
  // Time for the ten commands to reach the host and occupy it before the page routes are tried.
  std::this_thread::sleep_for(300ms);

  const auto start = Clock::now();
  // Twenty reports numbered 0 to 19. The last one counts, which is why the status below must show
  // /19.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(f.bridge(fmt::format(R"({{"kind":"pageinfo","url":"http://127.0.0.1:1/{}","title":"t"}})", i)).status,
              204);
  EXPECT_EQ(test::rawSend(f.port(), "POST", "/capture-upload?token=" + f.host->bridgeToken() +
                                                "&request_id=r&field=text", "abc").status,
            200);
  auto status = f.command(R"({"action":"status"})");
  EXPECT_NE(status.body.find(R"("url":"http://127.0.0.1:1/19")"), std::string::npos) << status.body;
  // Starved, these would wait for the held commands' full minute.
  EXPECT_LT(Clock::now() - start, 10s);
  // A wait of zero only looks: all ten commands must still be pending, or the calls above were not
  // competing with anything.
  for (auto& h : held) ASSERT_EQ(h.wait_for(0s), std::future_status::timeout);

  // The stop has to release the held commands. It comes before the futures go out of scope, since
  // the destructor of an async future waits for its thread.
  f.host->stop();
  for (auto& h : held) {
    ASSERT_EQ(h.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(h.get().body,
              R"({"ok":false,"error":"Navegador Interno finalizado",)" + std::string(kZeroStatus) + "}\n");
  }
}

TEST(InternalBrowserControlServer, CloseAnswersAtOnceAndQuitsLater) {
  // The delay leaves room to see the reply while the window has not yet been told to quit.
  HostFixture f([](InternalBrowserHostDeps& d) { d.closeDelay = 150ms; });
  ASSERT_TRUE(f.host->start());
  auto r = f.command(R"({"action":"close"})");
  EXPECT_EQ(r.body, "{\"ok\":true," + std::string(kZeroStatus) + "}\n");
  EXPECT_EQ(f.shell.quits(), 0);
  // The delayed quit is one of these tasks, so after the join it has happened, and exactly once.
  f.tasks.join();
  EXPECT_EQ(f.shell.quits(), 1);
}

TEST(InternalBrowserBridge, PageReportsChangeStatusAndTitle) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  // The blanks around the address and the title are trimmed before they are stored.
  EXPECT_EQ(f.bridge(R"({"kind":"pageinfo","url":" http://127.0.0.1:1/a ","title":" Página A "})").status, 204);
  auto s = f.host->status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url, "http://127.0.0.1:1/a");
  EXPECT_EQ(s->title, "Página A");
  EXPECT_EQ(f.shell.titleNow(), baseTitle() + " - Página A");

  // Garbage, other kinds and wrong shapes change nothing.
  for (std::string_view junk : {"", "   ", "[1,2]", "{\"kind\":\"pageinfo\",\"url\":5}", "{\"kind\":\"PageInfo\"}",
                                "{\"kind\":\"pageinfo\"", "null"}) {
    EXPECT_EQ(f.bridge(junk).status, 204) << junk;
    EXPECT_EQ(f.host->status()->url, "http://127.0.0.1:1/a") << junk;
  }
  // An empty report empties both: the title is then the window's own.
  f.pageInfo("", "");
  EXPECT_EQ(f.shell.titleNow(), baseTitle());
}

TEST(InternalBrowserBridge, SeriesRunsTheBridgeAndStopsAtTheStop) {
  HostFixture f([](InternalBrowserHostDeps& d) {
    // Three runs, so the series ends by itself and the join below returns without a stop.
    d.injectionRuns = 3;
    d.remoteApp = true;
  });
  ASSERT_TRUE(f.host->start());
  f.host->handleFrontendReady("");
  f.tasks.join();
  auto scripts = f.shell.scriptsNow();
  ASSERT_EQ(scripts.size(), 3u);
  for (const auto& js : scripts) {
    EXPECT_NE(js.find("__quorvelInternalBrowserBridgeAttached"), std::string::npos);
    EXPECT_NE(js.find("window.__quorvelNoToolbar = true;"), std::string::npos);
    // The page gets the page-facing token only.
    EXPECT_NE(js.find(f.host->bridgeToken()), std::string::npos);
    EXPECT_EQ(js.find(f.host->token()), std::string::npos);
  }

  HostFixture g([](InternalBrowserHostDeps& d) {
    // A full series would take about 20 s (1000 runs at 20 ms). After 100 ms about five have run,
    // so the bounds of 1 s and 50 scripts hold only if the stop cuts it short.
    d.injectionRuns = 1000;
    d.injectionInterval = 20ms;
  });
  ASSERT_TRUE(g.host->start());
  g.host->handleFrontendReady("");
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  g.host->stop();
  g.tasks.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_LT(g.shell.scriptsNow().size(), 50u);
  // This host is not a remote app, so its bridge script does not switch the toolbar off.
  EXPECT_EQ(g.shell.scriptsNow().front().find("window.__quorvelNoToolbar = true;"), std::string::npos);
}

TEST(InternalBrowserBridge, ToolbarNavigatesOrShowsTheRefusal) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  f.host->handleFrontendReady("");
  // The bridge runs are finished and cleared first, so scripts recorded later come from the
  // navigation.
  f.tasks.join();
  f.shell.clearCalls();

  f.host->handleBridgeRaw(R"({"kind":"toolbarNavigate","targetUrl":" ftp://x "})");
  f.host->handleBridgeRaw(R"({"kind":"toolbarNavigate","targetUrl":"   "})");
  auto emitted = f.shell.emittedNow();
  // Two messages but one notice: the ftp address is refused aloud, while the blank one is dropped
  // without a word.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "internal-browser:notice");
  ASSERT_TRUE(emitted[0].second.is_array() && emitted[0].second.size() == 1u);
  EXPECT_EQ(emitted[0].second[0].get<std::string>(),
            "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank");
  f.tasks.join();
  EXPECT_TRUE(f.shell.scriptsNow().empty());

  // An address without a scheme is completed; the navigation ends at the stop.
  f.host->handleBridgeRaw(R"({"kind":"toolbarNavigate","targetUrl":"example.org"})");
  // Waits up to about a second (200 times 5 ms) for the address to be taken up. A stop before that
  // could end the navigation before it ran its script.
  for (int i = 0; i < 200 && f.host->currentURLSnapshot().empty(); ++i) std::this_thread::sleep_for(5ms);
  // No page reports here, so the navigation would go on waiting. The stop ends it, and only then
  // is the join quick.
  f.host->stop();
  f.tasks.join();
  auto scripts = f.shell.scriptsNow();
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.front(), R"(window.location.replace("https://example.org");)");
}

// The request id of the newest script that carries one, waiting for it.
std::string awaitRequestId(LockedShell& shell, std::size_t seen) {
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  static const std::regex kId(R"re(var requestId = "([0-9a-f]{20})";)re");
  // Gives up after about two seconds (400 times 5 ms) and returns an empty id, which callers must
  // check.
  for (int i = 0; i < 400; ++i) {
    auto scripts = shell.scriptsNow();
    // Takes the first match from this index on. A caller with earlier requests passes the script
    // count from before its new one, or it would get an old id back.
    for (std::size_t k = seen; k < scripts.size(); ++k) {
      std::smatch m;
      if (std::regex_search(scripts[k], m, kId)) return m[1];
    }
    std::this_thread::sleep_for(5ms);
  }
  return "";
}

TEST(InternalBrowserPageRequests, ExecuteAndCaptureAnswerByRequestId) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  // Puts the window on an outside page, so the script can run there without a step to about:blank.
  f.pageInfo("http://127.0.0.1:1/a", "A");

  // The command returns only once the page has answered, so it runs on another thread while this
  // one plays the page.
  auto run = std::async(std::launch::async, [&] {
    return f.command(R"({"action":"execute","script":"1+1","timeout_ms":5000,"wait_ms":0})");
  });
  const std::string id = awaitRequestId(f.shell, 0);
  ASSERT_FALSE(id.empty());
  // An answer for another id is not taken for this one.
  f.host->handleBridgeRaw(R"({"kind":"scriptResult","requestId":"0000","resultType":"string"})");
  f.host->handleBridgeRaw(fmt::format(
      R"({{"kind":"scriptResult","requestId":"{}","url":"http://127.0.0.1:1/a","resultType":"number","resultText":"2","resultJson":"2"}})",
      id));
  auto reply = decodeRemoteResponse(run.get().body);
  ASSERT_TRUE(reply && reply->ok && reply->execution);
  EXPECT_EQ(reply->execution->resultType, "number");
  EXPECT_EQ(reply->execution->resultText, "2");
  EXPECT_EQ(reply->execution->url, "http://127.0.0.1:1/a");

  // The source comes by the upload route and is merged into the message.
  const std::size_t seen = f.shell.scriptsNow().size();
  auto cap = std::async(std::launch::async, [&] {
    return f.command(R"({"action":"capture","timeout_ms":5000,"wait_ms":0})");
  });
  const std::string capId = awaitRequestId(f.shell, seen);
  ASSERT_FALSE(capId.empty());
  ASSERT_NE(capId, id);
  // The upload goes first: the message ends the wait, and a field that came after it would be
  // missing from the result.
  EXPECT_EQ(test::rawSend(f.port(), "POST",
                          "/capture-upload?token=" + f.host->bridgeToken() + "&request_id=" + capId + "&field=source",
                          "<p>served</p>")
                .status,
            200);
  // The message has no source of its own, so the source in the reply must be the uploaded one.
  f.host->handleBridgeRaw(fmt::format(R"({{"kind":"capture","requestId":"{}","text":"served"}})", capId));
  const std::string capBody = cap.get().body;
  auto capReply = decodeRemoteResponse(capBody);
  ASSERT_TRUE(capReply && capReply->ok && capReply->capture) << capBody;
  EXPECT_EQ(capReply->capture->source, "<p>served</p>");
  EXPECT_EQ(capReply->capture->text, "served");
}

TEST(InternalBrowserPageRequests, FailuresAndTimeOuts) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  // A blank kind fails before any wait, even a long settle on a page never ready.
  const auto start = Clock::now();
  // No page has reported yet, so with a valid kind this call could spend its settle time waiting;
  // the blank kind must be refused first.
  auto blank = f.host->captureTargeted("  ", 5s, 5s);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "tipo de captura obrigatório");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(f.shell.scriptsNow().empty());

  f.pageInfo("http://127.0.0.1:1/a", "A");
  // Nobody answers this request, so its limit of 100 ms has to end it.
  auto quiet = f.host->execute("new Promise(function () {})", 100ms, 0ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(), "tempo esgotado ao executar JavaScript no Navegador Interno");

  const std::size_t seen = f.shell.scriptsNow().size();
  auto thrown = std::async(std::launch::async, [&] { return f.host->execute("boom()", 5s, 0ms); });
  const std::string id = awaitRequestId(f.shell, seen);
  ASSERT_FALSE(id.empty());
  // An answer that carries an error ends the wait like any other, and its text is appended to the
  // fixed prefix.
  f.host->handleBridgeRaw(fmt::format(R"({{"kind":"scriptResult","requestId":"{}","error":"boom is not defined"}})", id));
  auto r = thrown.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "falha ao executar JavaScript no Navegador Interno: boom is not defined");

  // The stop ends a waiting capture at once.
  const std::size_t before = f.shell.scriptsNow().size();
  auto waiting = std::async(std::launch::async, [&] { return f.host->capture(20s, 0ms); });
  // Once the script is out, the capture is under way, so the stop meets a running request and not
  // one that has yet to begin.
  ASSERT_FALSE(awaitRequestId(f.shell, before).empty());
  const auto stopAt = Clock::now();
  f.host->stop();
  // It had a limit of 20 s, so coming back within a second is the work of the stop.
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(Clock::now() - stopAt, 1s);
}

// No script of a caller runs in the program's own page: the window leaves
// it for about:blank first, and runs the script only once that has reported.
TEST(InternalBrowserPageRequests, TheProgramsOwnPageIsLeftBeforeAnyScript) {
  // The two ways of being on the program's own page: nothing reported yet, and a report of its own
  // address.
  for (const std::string shown : {"", "quorvel://app/index.html"}) {
    HostFixture f;
    ASSERT_TRUE(f.host->start());
    f.host->handleFrontendReady("");
    if (!shown.empty()) f.pageInfo(shown, "Quorvel");
    auto run = std::async(std::launch::async, [&] { return f.host->execute("1+1", 5s, 0ms); });
    // The step away comes first, and nothing else until the blank page is there.
    const std::string away = "window.location.replace(\"about:blank\");";
    auto hasAway = [&] { return std::ranges::count(f.shell.scriptsNow(), away) > 0; };
    for (int i = 0; i < 400 && !hasAway(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(hasAway()) << shown;
    // The blank page has not reported at this point, so a script with a request id would have run
    // in the program's page.
    for (const auto& script : f.shell.scriptsNow())
      EXPECT_EQ(script.find("var requestId"), std::string::npos) << shown;
    // This report releases the request; only after it may the caller's script appear.
    f.pageInfo("about:blank", "");
    const std::string id = awaitRequestId(f.shell, 0);
    ASSERT_FALSE(id.empty()) << shown;
    f.host->handleBridgeRaw(fmt::format(
        R"({{"kind":"scriptResult","requestId":"{}","url":"about:blank","resultType":"number","resultText":"2","resultJson":"2"}})", id));
    auto r = run.get();
    ASSERT_TRUE(r) << shown;
    EXPECT_EQ(r->url, "about:blank");
  }
}

TEST(InternalBrowserUpload, ChecksRequestAndField) {
  HostFixture f;
  ASSERT_TRUE(f.host->start());
  // An id of blanks counts as missing, and it is checked with a field name that is otherwise
  // valid.
  EXPECT_EQ(f.host->storePendingCaptureField(" ", "html", "x").error().text(), "request_id obrigatorio");
  EXPECT_EQ(f.host->storePendingCaptureField("a", "body", "x").error().text(), "campo de captura invalido");
  // The field name is trimmed and its case ignored, so " Text " is stored as text. The id need not
  // belong to a request in progress.
  EXPECT_TRUE(f.host->storePendingCaptureField("a", " Text ", "x"));
}

}  // namespace
}  // namespace quorvel
