// The browser window's menus and artifacts in a real browser process on a
// private X server: entries chosen through the web host's test channel, the
// saved files, the clipboard and what the page shows.
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/json.h"
#include "browser/launch_state.h"
#include "browser/page_artifacts.h"
#include "core/launch/launch_args.h"
#include "tests/e2e/browser_launch_record.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// A window process of the program, its output appended to a log; killed at the end.
class BrowserWindowProcess {
 public:
  BrowserWindowProcess(std::vector<std::string> args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    args.insert(args.begin(), QUORVEL_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUORVEL_EXE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BrowserWindowProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class BrowserMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.display().empty()) << "Xvfb did not start";
    // The user's download folder, as the desktop names it, inside the test's root.
    downloads_ = root_.dir() / "Baixados";
    fs::create_directories(root_.dir() / "config");
    ASSERT_TRUE(writeFile(root_.dir() / "config" / "user-dirs.dirs",
                          fmt::format("XDG_DOWNLOAD_DIR=\"{}\"\n", downloads_.string())));
    ::setenv("XDG_CONFIG_HOME", (root_.dir() / "config").c_str(), 1);
    auto serve = [this](std::string path, std::string title, std::string body) {
      pages_.get(path, [title, body](const TestRequest&, HttpAnswer& res) {
        res.setContent(fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head>"
                                   "<body>{}</body></html>",
                                   title, body),
                       "text/html; charset=utf-8");
      });
    };
    serve("/a", "Página A", "<p>conteúdo a</p>");
    serve("/empty", "Vazia", "");
    // The page's text is markup: shown, it must stay text.
    serve("/markup", "Marcação", "<p>&lt;img src=x onerror=\"window.__ran=1\"&gt;</p>");
    pages_.start();
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    if (HasFailure())
      if (auto log = readFile(root_.dir() / "quorvel.log")) std::fprintf(stderr, "--- quorvel ---\n%s\n", log->c_str());
  }

  std::unique_ptr<BrowserWindowProcess> start(std::vector<std::string> args) {
    return std::make_unique<BrowserWindowProcess>(std::move(args), root_.dir() / "quorvel.log");
  }
  std::optional<InternalBrowserLaunchState> recordOf(pid_t pid) { return testing::launchRecordOf(pid); }
  Json command(const InternalBrowserLaunchState& s, const Json& body) {
    const int port = std::stoi(s.controlURL.substr(s.controlURL.rfind(':') + 1));
    auto r = test::rawSend(port, "POST", "/command", body.dump(),
                           "Content-Type: application/json\r\nX-Quorvel-Token: " + s.token + "\r\n");
    auto parsed = parseJson(r.body);
    return parsed ? *parsed : Json{{"raw", r.raw}};
  }
  // A page shown and quiet, as a caller's navigate leaves it.
  void show(const InternalBrowserLaunchState& s, std::string_view path) {
    auto shown = command(s, {{"action", "navigate"}, {"url", pages_.url(std::string(path))}});
    ASSERT_EQ(shown["ok"], true) << shown.dump();
  }
  Json choose(pid_t pid, std::string_view entry) {
    testing::HostChannel channel;
    return channel.value("testActivateMenu", {{"pid", pid}, {"path", std::string(entry)}});
  }
  Json inPage(pid_t pid, const std::string& js) {
    testing::HostChannel channel;
    return channel.value("testRunScript", {{"pid", pid}, {"js", js}});
  }
  // What the window's page shows in its artifact dialog: heading, path line, text.
  Json dialogOf(pid_t pid) {
    return inPage(pid, R"(const d = document.getElementById("__quorvel_internal_browser_artifact");
      if (!d) return null;
      return [d.querySelector("h2").textContent, (d.querySelector(".qv-path") || {}).textContent || "",
              d.querySelector("textarea").value, d.querySelectorAll("img").length, window.__ran === undefined];)");
  }
  fs::path todaysFolder() const {
    return todaysArtifactFolder([this] { return downloads_; });
  }

  testing::TestRoot root_;
  LoopbackHttpServer pages_;
  fs::path downloads_;
};

std::string clipboardText() {
  std::string out;
  if (FILE* p = ::popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

TEST_F(BrowserMenus, ExportedRenderedPageIsSavedInTodaysFolderAndOnTheClipboard) {
  if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  auto q = start({"--open-internal-browser"});
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s) << "no launch-state file";
  show(*s, "/a");

  auto r = command(*s, {{"action", "export-artifact"}, {"artifact_kind", "html"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const auto& artifact = r["artifact"];
  const fs::path saved = todaysFolder() / "page_rendered.html";
  EXPECT_EQ(artifact["kind"], "html");
  EXPECT_EQ(artifact["label"], "Código-fonte compilado");
  EXPECT_EQ(artifact["saved_path"], saved.string());
  EXPECT_EQ(artifact["title"], "Página A");
  const std::string rendered = artifact["content"];
  EXPECT_NE(rendered.find("<p>conteúdo a</p>"), std::string::npos) << rendered;
  EXPECT_EQ(readFile(saved).value_or(""), rendered);
  EXPECT_TRUE(eventually([&] { return clipboardText() == rendered; }, 10s)) << clipboardText();

  // The same entry of the menu shows it in a dialog inside the page.
  ASSERT_EQ(choose(q->pid(), "Sistema/Ver código-fonte compilado"), true);
  Json dialog;
  EXPECT_TRUE(eventually([&] { return !(dialog = dialogOf(q->pid())).is_null(); }, 20s));
  ASSERT_TRUE(dialog.is_array()) << dialog.dump();
  EXPECT_EQ(dialog[0], "Código-fonte compilado");
  EXPECT_EQ(dialog[1], "Salvo em: " + saved.string());
  EXPECT_NE(dialog[2].get<std::string>().find("<p>conteúdo a</p>"), std::string::npos);
  // The progress notice was on the page while it was taken: the document leaves it out.
  EXPECT_EQ(dialog[2].get<std::string>().find("__quorvel_internal_browser_notice"), std::string::npos);
}

TEST_F(BrowserMenus, PageTextThatIsMarkupIsShownAsTextAndRunsNothing) {
  auto q = start({"--open-internal-browser"});
  auto s = recordOf(q->pid());
  ASSERT_TRUE(s);
  show(*s, "/markup");
  ASSERT_EQ(choose(q->pid(), "Sistema/Ver texto da página"), true);
  Json dialog;
  EXPECT_TRUE(eventually([&] { return !(dialog = dialogOf(q->pid())).is_null(); }, 20s));
  ASSERT_TRUE(dialog.is_array()) << dialog.dump();
  EXPECT_EQ(dialog[0], "Texto da página");
  // The page's own text, without the toolbar drawn into it.
  const std::string markup = "<img src=x onerror=\"window.__ran=1\">";
  EXPECT_EQ(dialog[2], markup);
  EXPECT_EQ(dialog[3], 0);
  EXPECT_EQ(dialog[4], true);
  EXPECT_EQ(trimSpace(readFile(todaysFolder() / "page_text.txt").value_or("")), markup);
}

// In both modes: a remote app's window carries the same menus from its
// start, and the toolbar drawn into an internal-browser page is not its text.
TEST_F(BrowserMenus, PageTextOfAnEmptyPageReportsTheFailureInThePage) {
  for (const char* mode : {"--open-remote-app", "--open-internal-browser"}) {
    SCOPED_TRACE(mode);
    auto q = start({mode, encodeLaunchValue(pages_.url("/empty"))});
    auto s = recordOf(q->pid());
    ASSERT_TRUE(s);
    EXPECT_TRUE(eventually([&] { return command(*s, {{"action", "status"}})["status"]["title"] == "Vazia"; }));
    ASSERT_EQ(choose(q->pid(), "Sistema/Ver texto da página"), true);
    Json toast;
    EXPECT_TRUE(eventually(
        [&] {
          toast = inPage(q->pid(), R"(const t = document.getElementById("__quorvel_internal_browser_notice");
                                     return t ? t.textContent : "";)");
          return toast == "Falha: texto da página vazio";
        },
        20s))
        << toast.dump();
    EXPECT_FALSE(fs::exists(todaysFolder() / "page_text.txt"));
  }
}

}  // namespace
}  // namespace quorvel
