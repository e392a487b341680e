// The rendered capture against hidden views that play a page: when it counts
// as settled, how each wait ends, and what the view is asked.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "skills/web_get/web_get_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What the played page does once it is given an address.
struct PagePlay {
  // Times count from navigate(), not from the entry before: {0ms, ""}, {300ms, "Pronto"} posts at
  // 0 and at 300 ms. Keep them rising, as an entry earlier than its predecessor is posted at once.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> titles = {};  // page info at each moment
  std::chrono::milliseconds tick{0};  // > 0: page info at this pace until the view closes
  // false: the script runs without error but no snapshot is posted, so the capture's own wait has
  // to end.
  bool answersSnapshot = true;
  std::string snapshotError = {};
  // Where the played host is stuck (a page of many megabytes being
  // gathered) until the test opens the latch.
  std::shared_ptr<test::Latch> stuckCreate = {}, stuckNavigate = {}, stuckSnapshot = {};
};

std::string pageInfo(const std::string& url, const std::string& title) {
  return Json{{"kind", "pageinfo"}, {"url", url}, {"title", title}}.dump();
}

// navigate() starts a thread that posts page reports through options_.onMessage, while runScript()
// posts the snapshot on its caller's thread, so onMessage can be entered from two threads. close()
// ends the player and counts once, whether called directly or by the destructor.
class PlayedView final : public HiddenWebView {
 public:
  PlayedView(HiddenViewOptions options, PagePlay play, std::atomic<int>& closes)
      : options_(std::move(options)), play_(std::move(play)), closes_(closes) {}
  ~PlayedView() override { (void)close(); }

  Status navigate(const std::string& url) override {
    // Blocks the caller itself before any report is posted, like a host that has not got round to
    // the load.
    if (play_.stuckNavigate) play_.stuckNavigate->wait();
    url_ = url;
    // Runs apart from the caller, so navigate() returns at once and reports arrive while the
    // capture waits.
    player_ = std::jthread([this](std::stop_token stop) {
      const auto start = Clock::now();
      // Sleeps in 5 ms slices so that a stop request is noticed soon; false means the view is
      // closing and nothing more may be posted.
      auto sleepUntil = [&](Clock::time_point t) {
        while (!stop.stop_requested() && Clock::now() < t) std::this_thread::sleep_for(5ms);
        return !stop.stop_requested();
      };
      // Two messages that are no page report come first. In the "never loads" case they are all
      // that arrives, and they must not count as a load.
      options_.onMessage("not json");
      options_.onMessage(R"({"kind":"other","url":"x"})");
      for (const auto& [at, title] : play_.titles) {
        if (!sleepUntil(start + at)) return;
        options_.onMessage(pageInfo(url_, title));
      }
      // Tick i is due at start + tick * (i + 1), a fixed timetable: at 50 ms, a thread held back
      // for 200 ms posts the missed ticks at once instead of shifting the later ones.
      for (int i = 0; play_.tick.count() > 0 && sleepUntil(start + play_.tick * (i + 1)); ++i)
        options_.onMessage(pageInfo(url_, "tique " + std::to_string(i)));
    });
    return ok();
  }
  Result<Json> runScript(const std::string& js) override {
    std::smatch m;
    // The reply must carry the id of the request, so it is read out of the script's text, up to
    // the next quote. A script without one fails the call.
    if (!std::regex_search(js, m, std::regex(R"re(captureId = "([^"]+)")re"))) return fail("script sem id de captura");
    if (play_.stuckSnapshot) play_.stuckSnapshot->wait();
    if (!play_.answersSnapshot) return Json();
    // An answer for someone else first: it must not be taken for this one.
    options_.onMessage(Json{{"kind", "snapshot"}, {"captureId", "outro"}, {"title", "errado"}}.dump());
    Json snapshot{{"kind", "snapshot"}, {"captureId", m[1].str()}};
    if (!play_.snapshotError.empty()) {
      snapshot["error"] = play_.snapshotError;
    } else {
      // The added fragment tells the address reported by the snapshot from the one navigated to.
      snapshot["url"] = url_ + "#final";
      snapshot["title"] = "Pronto";
      snapshot["text"] = "conteúdo";
      snapshot["html"] = "<html><body>conteúdo</body></html>";
    }
    options_.onMessage(snapshot.dump());
    return Json();
  }
  Status close() override {
    // The first caller closes; the destructor's later call finds true and leaves closes_ alone, so
    // a view is counted once.
    if (closed_.exchange(true)) return ok();
    // Assigning an empty jthread requests a stop and joins the old thread, so once closes_ grows
    // the player posts nothing more. For the same reason close() must not be called from inside a
    // report, where the player would join itself.
    player_ = std::jthread();
    ++closes_;
    return ok();
  }

 private:
  HiddenViewOptions options_;
  PagePlay play_;
  std::atomic<int>& closes_;
  std::string url_;
  std::jthread player_;
  std::atomic<bool> closed_{false};
};

// Hands out views that all play the same page and keeps the options of each in made, so
// made.size() is the number that closes has to reach.
class PlayedViews final : public HiddenViews {
 public:
  explicit PlayedViews(PagePlay play, int failingCreates = 0) : play_(std::move(play)), failing_(failingCreates) {}
  Result<std::unique_ptr<HiddenWebView>> create(const HiddenViewOptions& options) override {
    ++creates;
    if (play_.stuckCreate) play_.stuckCreate->wait();
    // A negative count refuses forever, otherwise the first failing_ calls are refused: with 2,
    // calls 1 and 2 fail and call 3 yields a view.
    if (failing_ < 0 || creates <= failing_) return fail("host de janelas indisponível", ErrorKind::Closed);
    // Captures may create views at the same time. The lock guards made and is taken after the
    // latch, so a stuck create does not hold it.
    std::lock_guard l(mu_);
    made.push_back(options);
    return std::unique_ptr<HiddenWebView>(new PlayedView(options, play_, closes));
  }
  std::atomic<int> creates{0}, closes{0};
  std::vector<HiddenViewOptions> made;

 private:
  std::mutex mu_;
  PagePlay play_;
  int failing_;
};

TEST(WebGetCapture, SettleLimitFollowsTheTimeLeft) {
  // The time left, kept between 0 and 18 s: 30 s gives 18 s, 17999 ms stays as it is, and a
  // deadline 3 s in the past gives 0 instead of a negative wait.
  const std::pair<Clock::duration, std::chrono::milliseconds> cases[] = {
      {30s, 18s}, {5s, 5s}, {17999ms, 17999ms}, {18s, 18s}, {0s, 0s}, {-3s, 0s},
  };
  for (auto [left, want] : cases) EXPECT_EQ(webGetSettleLimit(left), want) << left.count();
}

TEST(WebGetCapture, EndsAsThePageAndTheHostBehave) {
  struct Case {
    std::string name = {};
    PagePlay play = {};
    int failingCreates = 0;
    WebGetCaptureOptions options = {};
    std::chrono::milliseconds deadlineIn = 10s;
    std::chrono::milliseconds settle = 200ms;
    std::string wantError = {};  // "": the snapshot
    // Bounds on the whole call: the lower one shows that a wait was really sat out, the upper one
    // that it ended well before the default deadline of 10 s.
    std::chrono::milliseconds atLeast = 0ms, atMost = 3s;
  };
  // Three attempts 10 ms apart: two refusals still leave one try, and a host that keeps refusing
  // is given up quickly.
  const WebGetCaptureOptions quickHost{.hostAttempts = 3, .hostRetry = 10ms, .snapshotWait = 6s, .settleBound = 18s};
  // In the first case the last title comes at 300 ms and 500 ms of quiet must follow, 800 ms in
  // all; 780 leaves a little slack. Counting the quiet from the first, empty title would end it
  // near 500 ms and fail.
  const Case cases[] = {
      {.name = "filled by script after 300 ms",
       .play = {.titles = {{0ms, ""}, {300ms, "Pronto"}}},
       .settle = 500ms,
       .atLeast = 780ms},
      {.name = "host reached on the third try",
       .play = {.titles = {{0ms, "x"}}},
       .failingCreates = 2,
       .options = quickHost},
      // Ticks far more often than the quiet time: a busy machine that holds
      // the ticking thread back must not make the page look quiet.
      {.name = "never quiet",
       .play = {.tick = 50ms},
       .deadlineIn = 2000ms,
       .settle = 800ms,
       .wantError = "tempo esgotado aguardando estabilização da página",
       .atLeast = 1800ms},
      {.name = "never loads",
       .play = {},
       .deadlineIn = 1200ms,
       .wantError = "tempo esgotado aguardando carregamento da página",
       .atLeast = 1000ms},
      {.name = "snapshot throws",
       .play = {.titles = {{0ms, "x"}}, .snapshotError = "boom"},
       .wantError = "falha na captura do navegador oculto: boom"},
      {.name = "snapshot never comes",
       .play = {.titles = {{0ms, "x"}}, .answersSnapshot = false},
       .options = {.snapshotWait = 300ms},
       .wantError = "tempo esgotado ao capturar a página no navegador oculto",
       .atLeast = 300ms},
      {.name = "no host",
       .play = {},
       .failingCreates = -1,
       .options = quickHost,
       .wantError = "janela principal do Quorvel não encontrada para o navegador oculto"},
      {.name = "deadline before the host",
       .play = {},
       .failingCreates = -1,
       .deadlineIn = 0ms,
       .wantError = "tempo esgotado aguardando o navegador oculto"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    PlayedViews views(c.play, c.failingCreates);
    Executor worker("webget-test", 2);
    // The deadline is built on this same instant, so took can be compared directly with
    // deadlineIn.
    const auto start = Clock::now();
    auto r = captureWebGetWithWebView(views, worker, dir.path() / "perfil", start + c.deadlineIn, "https://x.test/a",
                                      c.settle, c.options);
    const auto took = Clock::now() - start;
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // This title comes from the snapshot: the host case reports its page as "x" and still ends
      // with "Pronto".
      EXPECT_EQ(r->title, "Pronto") << c.name;
      EXPECT_EQ(r->finalURL, "https://x.test/a#final");
      EXPECT_EQ(r->text, "conteúdo");
      EXPECT_EQ(r->renderedHTML, "<html><body>conteúdo</body></html>");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.wantError) << c.name;
    }
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LE(took, c.atMost) << c.name;
    // The worker is stopped before the counts are compared, so nothing it still had to do can
    // change them.
    EXPECT_TRUE(worker.stop(10s));
    EXPECT_EQ(views.closes, static_cast<int>(views.made.size())) << c.name << ": every view made is closed";
  }
}

// However long the host takes over a page (one of sixty million characters
// takes many seconds to gather and post), the capture ends at the job's
// deadline, and the view is closed once the host's call returns.
TEST(WebGetCapture, EndsAtTheDeadlineWhateverTheHostIsStuckOn) {
  struct Case {
    std::string name;
    PagePlay play;
    std::string wantError;
  };
  // One latch per case. Copies of a PagePlay share it through the pointer, so opening the one in
  // the table frees the view that waits on its copy.
  auto gate = [] { return std::make_shared<test::Latch>(); };
  const Case cases[] = {
      {"reaching the host", {.stuckCreate = gate()}, "tempo esgotado aguardando o navegador oculto"},
      {"starting the load", {.stuckNavigate = gate()}, "tempo esgotado aguardando carregamento da página"},
      {"gathering the snapshot", {.titles = {{0ms, "x"}}, .stuckSnapshot = gate()},
       "tempo esgotado ao capturar a página no navegador oculto"},
      {"posting the snapshot", {.titles = {{0ms, "x"}}, .answersSnapshot = false},
       "tempo esgotado ao capturar a página no navegador oculto"},
  };
  const auto limit = 1500ms;
  for (const auto& c : cases) {
    TempDir dir;
    PlayedViews views(c.play);
    Executor worker("webget-test", 2);
    const auto start = Clock::now();
    // The 6 s snapshot wait outlasts the 1.5 s deadline on purpose: only the deadline can end the
    // snapshot cases in time.
    auto r = captureWebGetWithWebView(views, worker, dir.path() / "perfil", start + limit, "https://x.test/a", 100ms,
                                      {.snapshotWait = 6s});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.wantError) << c.name;
    EXPECT_GE(took, limit) << c.name;
    EXPECT_LT(took, 2 * limit) << c.name << ": at the deadline, not a whole further limit";
    // Opened after the timing checks, so that the host stays stuck for the whole capture, and
    // before stop(), which could not finish work blocked on a latch.
    for (const auto& g : {c.play.stuckCreate, c.play.stuckNavigate, c.play.stuckSnapshot})
      if (g) g->open();
    // The capture has already returned by now, so the closing happens elsewhere and has to be
    // polled for.
    EXPECT_TRUE(test::eventually([&] { return views.closes == static_cast<int>(views.made.size()); }))
        << c.name << ": the view is closed once the host answers";
    EXPECT_TRUE(worker.stop(10s)) << c.name;
  }
}

TEST(WebGetCapture, TwoAtOnceShareThePrivateProfile) {
  TempDir dir;
  const fs::path profile = dir.path() / "cache" / "quorvel-webget";
  PlayedViews views({.titles = {{0ms, ""}, {200ms, "Pronto"}}});
  Executor worker("webget-test", 2);
  // Both start as errors, so a capture that never wrote its result fails the test with a message
  // of its own.
  Result<WebGetRendered> results[2] = {fail("não rodou"), fail("não rodou")};
  {
    // The threads join at the end of this block, before results is read.
    std::jthread a([&] {
      results[0] = captureWebGetWithWebView(views, worker, profile, Clock::now() + 10s, "https://a.test/", 300ms);
    });
    std::jthread b([&] {
      results[1] = captureWebGetWithWebView(views, worker, profile, Clock::now() + 10s, "https://b.test/", 300ms);
    });
  }
  ASSERT_TRUE(results[0]) << results[0].error().text();
  ASSERT_TRUE(results[1]) << results[1].error().text();
  // Each capture must get its own address back; with views, worker and profile shared, a mixed-up
  // answer would show here.
  EXPECT_EQ(results[0]->finalURL, "https://a.test/#final");
  EXPECT_EQ(results[1]->finalURL, "https://b.test/#final");
  ASSERT_EQ(views.made.size(), 2u);
  EXPECT_EQ(views.made[0].profileDir, profile);
  EXPECT_EQ(views.made[1].profileDir, profile);
  EXPECT_EQ(views.made[0].documentStartScript, webGetBridgeScript());
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  // The folder did not exist, nor did its parent "cache"; the capture makes it, open to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Loosens the existing profile to 0755. The next capture must bring it back to 0700 rather than
  // accept the folder as found.
  fs::permissions(profile, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  ASSERT_TRUE(captureWebGetWithWebView(views, worker, profile, Clock::now() + 10s, "https://c.test/", 300ms));
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A regular file stands where the parent folder would be, so creating the profile below it fails
  // whatever rights the test runs with.
  fs::path blocked = dir.path() / "arquivo";
  std::ofstream(blocked) << "não é pasta";
  auto refused =
      captureWebGetWithWebView(views, worker, blocked / "quorvel-webget", Clock::now() + 10s, "https://c.test/", 300ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("falha ao preparar perfil do navegador oculto: ")) << refused.error().text();
}

TEST(WebGetCapture, ProfileLivesInTheUsersCache) {
  TempDir dir;
  {
    // An absolute XDG_CACHE_HOME decides the place; the block ends this setting before HOME is
    // tried.
    ScopedEnv xdg("XDG_CACHE_HOME", (dir.path() / "c").string());
    EXPECT_EQ(webGetProfileDir().value(), dir.path() / "c" / "quorvel-webget");
  }
  ScopedEnv home("HOME", dir.path().string());
  // Unset and relative are treated alike, falling back to .cache under HOME. A relative value
  // would make the place depend on the working directory.
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relativo")}) {
    ScopedEnv unset("XDG_CACHE_HOME", xdg);
    EXPECT_EQ(webGetProfileDir().value(), dir.path() / ".cache" / "quorvel-webget");
  }
}

TEST(WebGetCapture, SnapshotScriptCarriesTheIdAsAString) {
  // Put in raw, the quote would end the string literal and the tag would end a script element. The
  // quote gets a backslash, and the angle brackets become unicode escapes that read back as the
  // same characters.
  std::string js = webGetSnapshotScript("ab\"</script>");
  EXPECT_NE(js.find(R"(var captureId = "ab\"\u003c/script\u003e";)"), std::string::npos) << js;
}

}  // namespace
}  // namespace quorvel
