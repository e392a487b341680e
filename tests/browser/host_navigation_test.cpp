#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "browser/launch_state.h"
#include "browser/module.h"
#include "browser/runtime_host.h"
#include "core/launch/window_size.h"
#include "tests/browser/browser_test_shell.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

InternalBrowserWindowOptions optionsFor(std::string url) {
  InternalBrowserWindowOptions o;
  o.url = std::move(url);
  return o;
}

int count(const std::vector<std::string>& scripts, std::string_view part) {
  int n = 0;
  for (const auto& s : scripts) n += s.find(part) != std::string::npos;
  return n;
}

class Navigation : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(f.host->start()); }
  void ready() { f.host->handleFrontendReady(R"({"url":""})"); }
  HostFixture f;
};

TEST(InternalBrowserBootstrapURL, Rule) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"  ", true},
      {"quorvel://app", true},
      {" QUORVEL://APP/ ", true},
      {"quorvel://app/index.html", true},
      {"quorvel://app/index.html?x=1#y", true},
      {"quorvel://app/other.html", false},
      {"quorvel://apps/", false},
      {"about:blank", false},
      {"http://127.0.0.1/", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(isInternalBrowserBootstrapURL(url), want) << url;
}

TEST_F(Navigation, WaitsForTheWindowAndSaysWhy) {
  auto early = f.host->navigate(optionsFor("http://127.0.0.1:1/"), 150ms, 0ms);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "tempo esgotado aguardando a janela do Navegador Interno");

  // A blank address fails at once, window or not.
  const auto start = Clock::now();
  auto blank = f.host->navigate(optionsFor("   "), 10s, 0ms);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "url obrigatoria para navegar no Navegador Interno");
  EXPECT_LT(Clock::now() - start, 1s);  // far from the 10 s a wait would take

  // Status needs no readiness: before any report it shows the host's own title.
  auto s = f.host->status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->open);
  EXPECT_EQ(s->url, "");
  EXPECT_EQ(s->title, "Navegador Interno");
  EXPECT_EQ(s->windowState, "normal");
}

TEST_F(Navigation, StopEndsEveryWait) {
  auto beforeReady = std::async(std::launch::async, [&] { return f.host->open(optionsFor(""), 30s, 1s); });
  std::this_thread::sleep_for(50ms);
  HostFixture g;
  ASSERT_TRUE(g.host->start());
  g.host->handleFrontendReady("");
  auto stable = std::async(std::launch::async,
                           [&] { return g.host->navigate(optionsFor("http://127.0.0.1:1/"), 30s, 1200ms); });
  auto settle = std::async(std::launch::async, [&] { return g.host->reload(30s, 10s); });
  // Both are in their waits once the window has been told where to go (the
  // step itself: the bridge's toolbar, injected meanwhile, reloads too).
  ASSERT_TRUE(test::eventually([&] {
    return count(g.shell.scriptsNow(), "window.location.reload();") > 0 &&
           count(g.shell.scriptsNow(), "127.0.0.1:1/") > 0;
  }));
  const auto start = Clock::now();
  f.host->stop();
  g.host->stop();
  EXPECT_EQ(beforeReady.get().error().text(), "Navegador Interno finalizado");
  EXPECT_EQ(stable.get().error().text(), "Navegador Interno finalizado");
  // The best-effort wait ends quietly: the reload itself succeeds.
  const auto reloaded = settle.get();
  EXPECT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(Navigation, StablePageNeedsAReportAndQuiet) {
  ready();
  auto timedOut = f.host->navigate(optionsFor("http://127.0.0.1:1/slow"), 200ms, 1s);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "tempo esgotado aguardando o carregamento do Navegador Interno");
  // The navigation already started is not undone.
  EXPECT_EQ(f.host->currentURLSnapshot(), "http://127.0.0.1:1/slow");

  auto done = std::async(std::launch::async,
                         [&] { return f.host->navigate(optionsFor("http://127.0.0.1:1/a"), 5s, 150ms); });
  // The report of the new page comes once the navigation has gone out, as
  // in the window: a report before it would describe the page being left.
  const std::string going = R"(window.location.replace("http://127.0.0.1:1/a");)";
  for (int i = 0; i < 1000 && count(f.shell.scriptsNow(), going) == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count(f.shell.scriptsNow(), going), 1);
  const auto reportedAt = Clock::now();
  f.pageInfo("http://127.0.0.1:1/a", "A");
  auto s = done.get();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->url, "http://127.0.0.1:1/a");
  EXPECT_EQ(s->title, "A");
  // A page still loading gets the whole settle time of quiet.
  EXPECT_GE(Clock::now() - reportedAt, 150ms);
  EXPECT_LT(Clock::now() - reportedAt, 1500ms);
  EXPECT_EQ(count(f.shell.scriptsNow(), R"(window.location.replace("http://127.0.0.1:1/a");)"), 1);
}

// A page whose reports never stop cannot hold a command past its own limit.
TEST_F(Navigation, SettleIsBoundedByTheLimit) {
  ready();
  f.pageInfo("http://127.0.0.1:1/busy", "0");
  std::atomic<bool> done{false};
  std::thread chatter([&] {
    for (int i = 0; !done; ++i) {
      f.pageInfo("http://127.0.0.1:1/busy", std::to_string(i));
      std::this_thread::sleep_for(10ms);
    }
  });
  struct Step {
    const char* name;
    std::function<Result<InternalBrowserStatus>()> run;
  };
  const Step steps[] = {
      {"reload", [&] { return f.host->reload(300ms, 100ms); }},
      {"back", [&] { return f.host->goBack(300ms, 100ms); }},
      {"open", [&] { return f.host->open(optionsFor(""), 300ms, 100ms); }},
  };
  for (const auto& step : steps) {
    const auto start = Clock::now();
    auto s = step.run();
    EXPECT_TRUE(s) << step.name;
    EXPECT_LT(Clock::now() - start, 1s) << step.name;
  }
  done = true;
  chatter.join();
}

TEST_F(Navigation, HistoryStepsRunTheirScriptAndKeepTheAddress) {
  ready();
  f.pageInfo("http://127.0.0.1:1/a", "A");
  const std::pair<std::function<Result<InternalBrowserStatus>()>, std::string_view> steps[] = {
      {[&] { return f.host->reload(5s, 0ms); }, "window.location.reload();"},
      {[&] { return f.host->goBack(5s, 0ms); }, "history.back();"},
      {[&] { return f.host->goForward(5s, 0ms); }, "history.forward();"},
  };
  for (const auto& [run, script] : steps) {
    f.shell.clearCalls();
    const auto start = Clock::now();
    auto s = run();
    ASSERT_TRUE(s);
    EXPECT_LT(Clock::now() - start, 1s) << script;  // no settling asked for: far from the 5 s limit
    EXPECT_EQ(s->url, "http://127.0.0.1:1/a") << script;
    // Exactly that step, once; the bridge's toolbar carries the same calls inside.
    const auto scripts = f.shell.scriptsNow();
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), script), 1) << script;
  }
}

TEST_F(Navigation, OpenWithoutAddress) {
  ready();
  f.tasks.join();
  // On the placeholder: to about:blank, answered once the blank page has
  // reported itself (a navigation before then would replace it in the
  // history), whatever the wait asked for.
  const std::string leaving = R"(window.location.replace("about:blank");)";
  auto openFromPlaceholder = [&](const std::string& url) {
    f.shell.clearCalls();
    auto opened = std::async(std::launch::async, [&] { return f.host->open(optionsFor(url), 5s, 0ms); });
    EXPECT_TRUE(test::eventually([&] { return count(f.shell.scriptsNow(), leaving) > 0; }));
    EXPECT_NE(opened.wait_for(0ms), std::future_status::ready);
    f.pageInfo("about:blank", "");
    return opened.get();
  };
  ASSERT_TRUE(openFromPlaceholder(" "));
  EXPECT_EQ(count(f.shell.scriptsNow(), leaving), 1);
  EXPECT_EQ(f.host->currentURLSnapshot(), "about:blank");

  f.pageInfo("quorvel://app/index.html", "Quorvel");
  f.tasks.join();
  ASSERT_TRUE(openFromPlaceholder(""));
  // The statement itself: the bridge script, which a series may inject
  // meanwhile, names about:blank too.
  EXPECT_EQ(count(f.shell.scriptsNow(), leaving), 1);

  // A blank page that never reports ends the open at its limit.
  f.pageInfo("quorvel://app/index.html", "Quorvel");
  f.tasks.join();
  auto silent = f.host->open(optionsFor(""), 200ms, 0ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "tempo esgotado aguardando o carregamento do Navegador Interno");

  // On any other page: nowhere, the bridge attached again.
  f.pageInfo("http://127.0.0.1:1/a", "A");
  f.tasks.join();
  f.shell.clearCalls();
  auto s = f.host->open(optionsFor(""), 5s, 0ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url, "http://127.0.0.1:1/a");
  f.tasks.join();
  const auto scripts = f.shell.scriptsNow();
  EXPECT_EQ(count(scripts, "location.replace"), 0);
  EXPECT_EQ(count(scripts, "__quorvelInternalBrowserBridgeAttached"), 2);  // one series of two runs
}

// The page being left keeps reporting until it unloads: those reports do
// not answer for the page asked for.
TEST_F(Navigation, ReportsOfThePageBeingLeftDoNotAnswerForTheNewOne) {
  ready();
  f.tasks.join();
  f.pageInfo("quorvel://app/index.html", "Quorvel");
  for (const std::string verb : {"open", "navigate"}) {
    const std::string target = "http://127.0.0.1:1/" + verb;
    std::jthread page([&] {
      std::this_thread::sleep_for(20ms);
      f.pageInfo(verb == "open" ? "quorvel://app/index.html" : "http://127.0.0.1:1/open", "velha");
      std::this_thread::sleep_for(150ms);
      f.pageInfo(target, "Nova");
    });
    auto s = verb == "open" ? f.host->open(optionsFor(target), 5s, 100ms)
                            : f.host->navigate(optionsFor(target), 5s, 100ms);
    ASSERT_TRUE(s) << verb;
    EXPECT_EQ(s->url, target) << verb;
    EXPECT_EQ(s->title, "Nova") << verb;
  }
}

// Late words of earlier pages do not answer for the one asked for: the
// program's own page reporting itself only after the navigation away from it
// began, and a load failure the window numbers for an earlier navigation. A
// failure numbered for the navigation under way ends it at once.
TEST_F(Navigation, LateWordsOfEarlierPagesDoNotAnswer) {
  ready();
  f.tasks.join();
  auto failure = [&](std::string_view url, int navigation) {
    f.host->handleBridgeRaw(fmt::format(R"({{"kind":"loadFailed","url":"{}","error":"conexão recusada","navigation":{}}})",
                                        url, navigation));
  };
  const std::string a = "http://127.0.0.1:1/a", b = "http://127.0.0.1:1/b";
  {
    std::jthread page([&] {
      std::this_thread::sleep_for(20ms);
      f.host->handleBridgeRaw(
          R"({"kind":"pageinfo","url":"quorvel://app/index.html","title":"Quorvel","document":"d1","loaded":true})");
      std::this_thread::sleep_for(150ms);
      f.pageInfo(a, "A");
    });
    auto s = f.host->navigate(optionsFor(a), 5s, 100ms);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->url, a);
    EXPECT_EQ(s->title, "A");
  }
  {
    std::jthread page([&] {
      std::this_thread::sleep_for(20ms);
      failure(b, 1);
      std::this_thread::sleep_for(150ms);
      f.pageInfo(b, "B");
    });
    auto s = f.host->navigate(optionsFor(b), 5s, 100ms);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->url, b);
    EXPECT_EQ(s->title, "B");
  }
  {
    std::jthread page([&] {
      std::this_thread::sleep_for(20ms);
      failure(a, 3);
    });
    const auto start = Clock::now();
    auto s = f.host->navigate(optionsFor(a), 5s, 100ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "falha ao abrir " + a + " no Navegador Interno: conexão recusada");
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

TEST_F(Navigation, FirstReadyReportOnly) {
  f.host->handleFrontendReady(R"({"url":"http://127.0.0.1:1/start"})");
  f.host->handleFrontendReady(R"({"url":"http://127.0.0.1:1/other"})");
  f.host->handleFrontendReady("");
  f.tasks.join();
  const auto scripts = f.shell.scriptsNow();
  EXPECT_EQ(count(scripts, R"(window.location.replace("http://127.0.0.1:1/start");)"), 1);
  EXPECT_EQ(count(scripts, "127.0.0.1:1/other"), 0);
  // One series for the placeholder, one for the navigation.
  EXPECT_EQ(count(scripts, "__quorvelInternalBrowserBridgeAttached"), 4);
  EXPECT_TRUE(f.host->waitReady(10ms));
}

TEST(InternalBrowserReadyReport, NavigatesOnlyToAnAddressTheRuleAccepts) {
  for (std::string_view report : {R"j({"url":"javascript:alert(1)"})j", R"({"url":"file:///etc/passwd"})",
                                  R"({"url":""})", "not json", R"({"url":7})"}) {
    HostFixture f;
    ASSERT_TRUE(f.host->start());
    f.host->handleFrontendReady(report);
    f.tasks.join();
    EXPECT_EQ(count(f.shell.scriptsNow(), "location.replace"), 0) << report;
    EXPECT_TRUE(f.host->waitReady(10ms)) << report;
  }
}

TEST_F(Navigation, WindowOptionsInOrder) {
  struct Case {
    InternalBrowserWindowOptions options;
    bool maximisedBefore;
    std::vector<std::string> calls;
  };
  InternalBrowserWindowOptions halfPosition;
  halfPosition.windowState = "minimized";
  halfPosition.x = 10;
  halfPosition.hasX = true;
  halfPosition.width = 800;
  halfPosition.height = 600;
  halfPosition.hasWidth = halfPosition.hasHeight = true;
  InternalBrowserWindowOptions placed;
  placed.windowState = "maximized";
  placed.x = 10;
  placed.y = -20;
  placed.hasX = placed.hasY = true;
  placed.width = 800;
  placed.hasWidth = true;
  const std::string title = "setTitle " + generalWindowTitle() + " - Navegador Interno - Navegador Interno";
  const Case cases[] = {
      {halfPosition, false, {"show", "unminimise", "setSize 800x600", "minimise", title}},
      {placed, false, {"show", "unminimise", "setPosition 10,-20", "maximise", title}},
      {InternalBrowserWindowOptions{}, true, {"show", "unminimise", "unmaximise", title}},
      {InternalBrowserWindowOptions{}, false, {"show", "unminimise", title}},
  };
  for (const auto& c : cases) {
    f.shell.clearCalls();
    if (c.maximisedBefore) f.shell.maximise();
    f.shell.clearCalls();
    f.host->applyWindowOptions(c.options);
    EXPECT_EQ(f.shell.callsNow(), c.calls) << c.options.windowState;
  }
  f.shell.minimise();
  f.shell.position = {7, 8};
  auto s = f.host->status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->windowState, "minimized");
  EXPECT_EQ(s->x, 7);
  EXPECT_EQ(s->y, 8);
}

TEST(InternalBrowserHostWindow, WithoutWindow) {
  HostFixture f([](InternalBrowserHostDeps& d) { d.shell = [] { return nullptr; }; });
  ASSERT_TRUE(f.host->start());
  auto s = f.host->status();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Navegador Interno nao esta disponivel");
  EXPECT_TRUE(f.host->close());
  f.host->applyWindowOptions({});
}

// The front end may report ready before start-up has made the host: the
// report is kept and counts once the host runs.
TEST(InternalBrowserModule, KeepsAnEarlyReadyReport) {
  TempDir root;
  ScopedEnv appData{"APPDATA", root.path().string()};
  LockedShell shell;
  TestTasks tasks;
  Module m = browserModule({.shell = [&] { return &shell; },
                            .launchMode = [] { return LaunchMode::InternalBrowser; },
                            .pid = 99,
                            .startTask = [&](std::function<void()> t) { tasks.start(std::move(t)); }});
  auto call = [&](std::string_view name, std::string text) {
    for (const auto& op : m.operations)
      if (op.name == name) return op.call(Json::array({text}));
    return Result<OrderedJson>(fail("missing " + std::string(name)));
  };
  ASSERT_TRUE(call("InternalBrowserBridgeEvent", R"({"kind":"pageinfo","url":"x"})"));  // no host: nothing
  ASSERT_TRUE(call("InternalBrowserFrontendReady", R"({"url":"http://127.0.0.1:1/early"})"));

  auto bad = m.addressWindow.open("ftp://x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank");
  EXPECT_FALSE(std::filesystem::exists(internalBrowserLaunchStatePath()));

  auto shown = m.addressWindow.open(" example.com ");
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(*shown, "https://example.com");
  auto state = readInternalBrowserLaunchState();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->pid, 99);
  // Start-up's second half again (a repair): still the one host.
  ASSERT_TRUE(m.addressWindow.open("about:blank"));
  auto again = readInternalBrowserLaunchState();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->token, (*state)->token);

  const std::string port = (*state)->controlURL.substr((*state)->controlURL.rfind(':') + 1);
  auto r = test::rawSend(std::stoi(port), "POST", "/command", R"({"action":"navigate","url":"http://127.0.0.1:1/x","timeout_ms":300,"wait_ms":0})",
                         "X-Quorvel-Token: " + (*state)->token + "\r\n");
  EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
  // The kept report's navigation runs as a task of its own.
  const std::string early = R"(window.location.replace("http://127.0.0.1:1/early");)";
  for (auto end = Clock::now() + 5s; Clock::now() < end && count(shell.scriptsNow(), early) == 0;)
    std::this_thread::sleep_for(5ms);
  m.stop("");
  tasks.join();
  EXPECT_EQ(count(shell.scriptsNow(), early), 1);
  EXPECT_FALSE(std::filesystem::exists(internalBrowserLaunchStatePath()));
  // A report after the stop is dropped.
  EXPECT_TRUE(call("InternalBrowserFrontendReady", "{}"));
  tasks.join();
}

TEST(InternalBrowserModule, NoWindowNoHost) {
  TempDir root;
  ScopedEnv appData{"APPDATA", root.path().string()};
  Module m = browserModule({.shell = [] { return nullptr; }, .launchMode = {}, .pid = 5, .startTask = {}});
  auto r = m.addressWindow.open("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "contexto indisponivel para o Navegador Interno");
}

}  // namespace
}  // namespace quorvel
