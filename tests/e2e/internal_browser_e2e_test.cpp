// A real browser window process (`quorvel --open-internal-browser`) on a
// private X server with a window manager, driven over its control route
// against loopback pages, as the client of another process drives it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/paths.h"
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
  // The stable page comes after the injection series and 1.2 s of quiet.
  EXPECT_GE(took, 6s);
  EXPECT_TRUE(eventually([&] {
    return windowOf(q->pid()).value("title", "") == "Quorvel - v1.0.135 - Navegador Interno - Página A";
  })) << windowOf(q->pid()).dump();

  // The page replaced drops out of the history; the page's own step stays in it.
  EXPECT_EQ(pageScript(q->pid(), "return [window.__quorvelInternalBrowserBridgeAttached === true, "
                                 "typeof window.__quorvelNoToolbar];"),
            Json::array({true, "undefined"}));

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
  auto q = std::make_unique<Child>(
      std::vector<std::string>{QUORVEL_EXE, "--open-remote-app", encodeLaunchValue(pages_.url("/a"))},
      root_.dir() / "quorvel.log");
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s) << "no launch-state file";
  EXPECT_TRUE(eventually([&] { return reply(*s, {{"action", "status"}})["status"]["title"] == "Página A"; }));
  EXPECT_TRUE(eventually([&] { return pageScript(q->pid(), "return window.__quorvelNoToolbar === true;") == true; }));
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
  EXPECT_FALSE(std::filesystem::exists(internalBrowserLaunchStatePath()));
}

}  // namespace
}  // namespace quorvel
