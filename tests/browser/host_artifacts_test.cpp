// The host's artifacts, calibration files and menu actions against a fake
// page that answers every script the host runs in it.
#include <atomic>
#include <regex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "browser/module.h"
#include "browser/page_artifacts.h"
#include "browser/runtime_host.h"
#include "platform/desktop_opener.h"
#include "tests/browser/browser_test_shell.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the part of a page outside the front end: captures give it as their address, and tests
// announce it with pageInfo when the host should believe it is showing.
constexpr std::string_view kPage = "http://127.0.0.1:1/a";

// Answers captures with `capture` and every other script with `answer`.
// The script an execute request carries, decoded from its JSON literal.
std::optional<std::string> scriptTextOf(const std::string& script) {
  constexpr std::string_view kMark = "var scriptText = ";
  const auto at = script.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  // Starts just past the opening quote. The loop then steps over a backslash together with the
  // character after it, so an escaped quote inside the text does not end the literal early.
  std::size_t end = at + kMark.size() + 1;
  while (end < script.size() && script[end] != '"') end += script[end] == '\\' ? 2 : 1;
  // Cuts the literal out with both its quotes, as the parser needs them. The mark is 17 characters
  // long, so with it at 0 and "ok" as the literal, end stops at 20 and the length is 20 + 1 - 0 -
  // 17 = 4. A literal that is never closed fails to parse and gives nullopt.
  auto decoded = parseJson(std::string_view(script).substr(at + kMark.size(), end + 1 - at - kMark.size()));
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->get<std::string>();
}

// Plays the page from a thread of its own, since a host command blocks the test's thread until its
// script is answered. The worker polls the shell for new scripts and feeds replies to the host's
// bridge. mu_ guards the prepared answers and the record of scripts, which both threads use.
class FakePage {
 public:
  explicit FakePage(HostFixture& f) : f_(f), worker_([this](std::stop_token stop) { run(stop); }) {}
  ~FakePage() { worker_.request_stop(); }

  // Call this before the command whose capture it should answer; a capture script is answered with
  // whatever is set when the worker reaches it.
  void set(InternalBrowserCaptureResult c, std::string answer = "ok") {
    std::lock_guard l(mu_);
    capture_ = std::move(c);
    answer_ = std::move(answer);
  }
  // The scripts run in the page (captures aside) that carried `text` as a JSON literal.
  int scriptsWith(std::string_view text) {
    // The literal keeps its quotes, so the search matches a whole JSON string and not a piece of a
    // longer one. It also shows that the text entered the script encoded, not pasted in raw. A
    // script counts once, however often it holds the literal.
    const std::string literal = dumpJson(Json(std::string(text)));
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : ran_)
      if (s.find(literal) != std::string::npos) ++n;
    return n;
  }

 private:
  void run(std::stop_token stop) {
    static const std::regex kId(R"re(var requestId = "([0-9a-f]{20})";)re");
    // Remembers how many scripts were handled in earlier rounds, so none is answered twice. This
    // relies on the shell's list only growing: after a clearing, new scripts would go unanswered
    // until the list passed the old count.
    std::size_t seen = 0;
    while (!stop.stop_requested()) {
      auto scripts = f_.shell.scriptsNow();
      for (; seen < scripts.size(); ++seen) {
        std::smatch m;
        // A script without a request id expects no reply and is passed over.
        if (!std::regex_search(scripts[seen], m, kId)) continue;
        // Held until the reply has been handed over, so nothing that handleBridgeRaw calls on this
        // thread may come back to set() or scriptsWith().
        std::lock_guard l(mu_);
        Json reply{{"requestId", m[1].str()}, {"url", capture_.url}, {"title", capture_.title}};
        if (scripts[seen].find("var wants") != std::string::npos) {
          reply["kind"] = "capture";
          reply["source"] = capture_.source;
          reply["sourceError"] = capture_.sourceError;
          reply["html"] = capture_.renderedHtml;
          reply["text"] = capture_.text;
        } else {
          // Recorded before the reply goes out, so a test that resumes on that reply already finds
          // the script counted.
          if (auto text = scriptTextOf(scripts[seen])) ran_.push_back(std::move(*text));
          reply["kind"] = "scriptResult";
          reply["resultType"] = "string";
          reply["resultText"] = answer_;
        }
        f_.host->handleBridgeRaw(reply.dump());
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  HostFixture& f_;
  std::mutex mu_;
  InternalBrowserCaptureResult capture_;
  std::string answer_ = "ok";
  std::vector<std::string> ran_;
  // Must stay the last member: the thread starts once everything run() uses is built, and on
  // destruction it is joined before any of that goes away.
  std::jthread worker_;
};

// Stands in for the desktop: it opens nothing, writes down each call in order and succeeds or
// fails as its flags say.
class RecordingOpener : public DesktopOpener {
 public:
  // Read without the lock, so change them only while no command is running. opens decides for
  // addresses and paths, reveals for showing a file in its folder.
  bool opens = true, reveals = true;
  Status openUrl(std::string_view url) override { return note("url " + std::string(url), opens); }
  Status openPath(const fs::path& p) override { return note("open " + p.string(), opens); }
  Status revealFile(const fs::path& p) override { return note("reveal " + p.string(), reveals); }
  std::vector<std::string> callsNow() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  Status note(std::string call, bool works) {
    std::lock_guard l(mu_);
    // Noted before the flag is looked at, so failed attempts show up in callsNow() as well.
    calls_.push_back(std::move(call));
    if (!works) return fail("sem programa");
    return ok();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A host on the fake page, saving into a download folder of the test's own.
struct ArtifactHost {
  explicit ArtifactHost(bool remoteApp = false)
      : f([this, remoteApp](InternalBrowserHostDeps& d) {
          d.remoteApp = remoteApp;
          // Reads the member when the host asks for it, not now: the folder is only set in the
          // constructor's body, because its path lies under the fixture's own root.
          d.downloads = [this] { return downloads; };
          d.opener = &opener;
          // The "as-text:" prefix sends this route through the same recorder and still keeps it
          // apart from a plain open, with the order of calls preserved.
          d.openAsText = [this](const fs::path& file) { return opener.openPath("as-text:" + file.string()); };
        }) {
    downloads = f.root.path() / "Baixados";
    // Kept in a flag because a fatal gtest assertion cannot be used in a constructor; each test
    // asserts it before going on.
    started = f.host->start().has_value();
  }
  fs::path folder() const { return todaysArtifactFolder([this] { return downloads; }); }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    // The shell keeps emitted events in order, each with its arguments as an array; the notice
    // text is the first argument.
    for (const auto& [event, data] : f.shell.emittedNow())
      if (event == "internal-browser:notice") out.push_back(data.at(0).get<std::string>());
    return out;
  }
  std::vector<std::string> artifactEvents() {
    std::vector<std::string> out;
    // The first argument is the artifact's payload as JSON text, so tests can compare it as one
    // string.
    for (const auto& [event, data] : f.shell.emittedNow())
      if (event == "internal-browser:artifact") out.push_back(data.at(0).get<std::string>());
    return out;
  }

  fs::path downloads;
  RecordingOpener opener;
  HostFixture f;
  bool started = false;
  // Declared after the fixture because its thread calls into the host; it is therefore destroyed,
  // and its thread joined, before the host is.
  FakePage page{f};
};

// Takes the source error last so that it can be left out, while in the record it sits between
// source and rendered document.
InternalBrowserCaptureResult captured(std::string source, std::string html, std::string text,
                                      std::string sourceError = "") {
  return {.url = std::string(kPage),
          .title = "A",
          .source = std::move(source),
          .sourceError = std::move(sourceError),
          .renderedHtml = std::move(html),
          .text = std::move(text)};
}

TEST(HostArtifacts, TheCommandRouteSavesCopiesAndAnswersTheArtifact) {
  struct Case {
    std::string kind;
    InternalBrowserCaptureResult capture;
    std::string error;                   // empty: saved
    std::string label = {}, file = {}, content = {};
  };
  // The kind is trimmed, so " html " works, but content is saved as it came, blanks and line break
  // included. A text of blanks alone counts as empty. When the source is missing, the page's own
  // error, here "Failed to fetch", becomes the reply's error.
  const Case cases[] = {
      {" html ", captured("<p>s</p>", "<html><p>r</p></html>", "r"), "", "Código-fonte compilado",
       "page_rendered.html", "<html><p>r</p></html>"},
      {"source", captured("  <p>s</p>\n", "", ""), "", "Código-fonte", "page_source.txt", "  <p>s</p>\n"},
      {"source", captured("", "<html></html>", "x", "Failed to fetch"), "Failed to fetch"},
      {"text", captured("<p></p>", "<html></html>", " \n "), "texto da página vazio"},
      // The capture runs, then the kind is refused.
      {"calibration", captured("<p>s</p>", "<html></html>", "s"), "artefato inválido"},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps the empty clipboard and the missing folder meaningful in the
    // failing ones.
    ArtifactHost h;
    ASSERT_TRUE(h.started);
    h.page.set(c.capture);
    auto reply = decodeRemoteResponse(
        h.f.command(Json{{"action", "export-artifact"}, {"artifact_kind", c.kind}, {"wait_ms", 0}}.dump()).body);
    ASSERT_TRUE(reply) << c.kind;
    if (!c.error.empty()) {
      EXPECT_FALSE(reply->ok) << c.kind;
      EXPECT_EQ(reply->error, c.error) << c.kind;
      // A refused artifact leaves no trace: not even the day's folder is made, and the clipboard
      // stays empty.
      EXPECT_FALSE(fs::exists(h.folder())) << c.kind;
      EXPECT_EQ(h.f.shell.clipboardNow(), "") << c.kind;
      continue;
    }
    // Both parts are needed before the artifact is read below: an ok reply may still carry no
    // artifact record.
    ASSERT_TRUE(reply->ok && reply->artifact) << c.kind << " " << reply->error;
    const fs::path saved = h.folder() / c.file;
    EXPECT_EQ(reply->artifact->label, c.label);
    EXPECT_EQ(reply->artifact->savedPath, saved.string());
    EXPECT_EQ(reply->artifact->content, c.content);
    EXPECT_EQ(reply->artifact->url, kPage);
    EXPECT_EQ(*readFile(saved), c.content);
    EXPECT_EQ(h.f.shell.clipboardNow(), c.content);
    // The command route shows nothing.
    EXPECT_TRUE(h.artifactEvents().empty());
    EXPECT_TRUE(h.opener.callsNow().empty());
  }
}

TEST(HostArtifacts, TheMenuShowsTheArtifactWhereThePageIsElseOpensTheFile) {
  // Page text that is itself markup. It has to reach the payload and the dialog script as a JSON
  // string, character for character.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  struct Case {
    std::string what;
    bool remoteApp;
    std::string shown;  // the page shown; empty: the front end's own
    std::string action, file;
    InternalBrowserCaptureResult capture;
    bool event, dialog;
    std::vector<std::string> opened;  // "open" or "as-text"
    std::string notice;               // after the label; empty: none
  };
  // One row for each way of showing: an event to the front end, the saved file opened because a
  // remote app gets no such event, a dialog inside an outside page, and a document of over 300000
  // characters opened as text instead of put in a dialog. The last one's notice speaks of opening
  // and saving but not of copying.
  const Case cases[] = {
      {"front end's page", false, "", "export-text", "page_text.txt", captured("", "", hostile), true, false, {}, ""},
      {"front end's page of a remote app", true, "", "export-text", "page_text.txt", captured("", "", "t"), false,
       false, {"open"}, " aberto, copiado e salvo em "},
      {"outside page", false, std::string(kPage), "export-text", "page_text.txt", captured("", "", hostile), false,
       true, {}, ""},
      {"long rendered document", false, std::string(kPage), "export-html", "page_rendered.html",
       captured("", "<html>" + std::string(300000, 'x') + "</html>", ""), false, false, {"as-text"},
       " aberto e salvo em "},
  };
  for (const auto& c : cases) {
    ArtifactHost h(c.remoteApp);
    ASSERT_TRUE(h.started);
    // Without a page report the host takes the front end's own page to be showing, which is what
    // the empty value stands for.
    if (!c.shown.empty()) h.f.pageInfo(c.shown, "A");
    h.page.set(c.capture);
    h.f.host->runMenuAction(c.action);
    const fs::path saved = h.folder() / c.file;
    // Checked without waiting, because runMenuAction returns only when the action has finished.
    ASSERT_TRUE(fs::exists(saved)) << c.what;

    auto events = h.artifactEvents();
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.what;
    if (c.event) {
      // Keeps keys in the order they are inserted, so the dumped text can be compared exactly with
      // the event's.
      OrderedJson payload;
      payload["kind"] = "text";
      payload["title"] = "Texto da página";
      payload["content"] = hostile;
      payload["saved_path"] = saved.string();
      EXPECT_EQ(events[0], dumpJson(payload)) << c.what;
    }
    // This label occurs as a literal of its own in the dialog's script, so counting it tells
    // whether the dialog was shown.
    EXPECT_EQ(h.page.scriptsWith("Salvo em: "), c.dialog ? 1 : 0) << c.what;
    if (c.dialog) {
      EXPECT_EQ(h.page.scriptsWith(hostile), 1) << c.what;
    }

    std::vector<std::string> opened;
    // Turns each route into the line the recorder writes: "open" becomes "open <path>", "as-text"
    // becomes "open as-text:<path>".
    for (const auto& o : c.opened) opened.push_back(o == "open" ? "open " + saved.string() : "open as-text:" + saved.string());
    EXPECT_EQ(h.opener.callsNow(), opened) << c.what;

    const std::string label = c.action == "export-html" ? "Código-fonte compilado" : "Texto da página";
    const std::string progress =
        c.action == "export-html" ? "Obtendo código-fonte compilado da página..." : "Obtendo texto da página...";
    // The progress notice comes first, before the capture's outcome is known. A closing notice
    // follows only when a file was opened; the event and the dialog speak for themselves.
    std::vector<std::string> notices{progress};
    if (!c.notice.empty()) notices.push_back(label + c.notice + saved.string());
    EXPECT_EQ(h.notices(), notices) << c.what;
    // Inside the page as well, except on the front end's own page.
    for (const auto& n : notices) EXPECT_EQ(h.page.scriptsWith(n), c.shown.empty() ? 0 : 1) << c.what << ": " << n;
  }
}

TEST(HostArtifacts, AFailedMenuActionIsReportedInBothPlaces) {
  ArtifactHost h;
  ASSERT_TRUE(h.started);
  h.f.pageInfo(kPage, "A");
  // An empty text makes the export fail after the capture has been answered, so the progress
  // notice is already out when the failure is reported.
  h.page.set(captured("<p></p>", "<html></html>", ""));
  h.f.host->runMenuAction("export-text");
  const std::vector<std::string> notices{"Obtendo texto da página...", "Falha: texto da página vazio"};
  EXPECT_EQ(h.notices(), notices);
  for (const auto& n : notices) EXPECT_EQ(h.page.scriptsWith(n), 1) << n;
  EXPECT_FALSE(fs::exists(h.folder()));
}

TEST(HostArtifacts, CalibrationSavesBothFilesAndRevealsTheSource) {
  ArtifactHost h;
  ASSERT_TRUE(h.started);
  h.f.pageInfo(kPage, "A");
  // No source came back: the rendered document stands in for it.
  h.page.set(captured("", "<html><p>r</p></html>", "r"));
  auto reply = decodeRemoteResponse(h.f.command(R"({"action":"calibration","wait_ms":0})").body);
  // The message looks at the reply before reading its error, since the decoding itself may have
  // failed.
  ASSERT_TRUE(reply && reply->ok && reply->calibration) << (reply ? reply->error : "");
  const fs::path folder = h.folder();
  EXPECT_EQ(reply->calibration->folder, folder.string());
  EXPECT_EQ(*readFile(folder / "sys_source.txt"), "<html><p>r</p></html>");
  EXPECT_EQ(*readFile(folder / "sys_text.txt"), "r");
  // Only the source file is revealed, though two were saved, and no fallback to opening is
  // recorded once revealing works.
  EXPECT_EQ(h.opener.callsNow(), std::vector<std::string>{"reveal " + (folder / "sys_source.txt").string()});
  // The command route gives the closing notice alone; the progress notice below comes from the
  // menu.
  EXPECT_EQ(h.notices(), std::vector<std::string>{"Dados para calibração salvos em " + folder.string()});

  // From the menu, when nothing can show them, the failure names the folder.
  h.opener.opens = h.opener.reveals = false;
  h.f.host->runMenuAction("calibration");
  auto notices = h.notices();
  // Notices add up over the test: one from the command, then the menu's progress and its failure.
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1], "Gerando dados para calibração...");
  EXPECT_EQ(notices[2], "Falha: dados para calibração salvos em " + folder.string() + ", mas falhou ao abrir o gerenciador de arquivos");
}

// The menu can be built and clicked without a host. An entry that needs one must then emit a
// notice and leave the window alone, not run a script or crash.
TEST(BrowserWindowMenu, BeforeTheHostStartsAnEntryOnlySaysItIsNotReady) {
  LockedShell shell;
  BrowserDeps deps;
  deps.shell = [&shell] { return &shell; };
  deps.launchMode = [] { return LaunchMode::RemoteApp; };
  Module m = browserModule(std::move(deps));
  // The menu is a callable that could be unset, and calling an empty one would throw.
  ASSERT_TRUE(m.addressWindow.menu);
  AppMenu bar = m.addressWindow.menu();
  ASSERT_EQ(bar.size(), 2u);
  // Pins the position by its label, so a reordered menu fails here and not by clicking some other
  // entry.
  ASSERT_EQ(bar[0].items.at(2).label, "Recarregar");
  bar[0].items[2].action();
  bar[1].items.at(2).action();
  const std::vector<std::pair<std::string, Json>> notice{
      {"internal-browser:notice", Json::array({"Navegador Interno ainda não está pronto."})}};
  auto emitted = shell.emittedNow();
  // One notice for each of the two clicks, with the same wording for both menus.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0], notice[0]);
  EXPECT_EQ(emitted[1], notice[0]);
  EXPECT_TRUE(shell.scriptsNow().empty());
  // Stopping must also work for a module whose host was never started.
  m.stop("");
}

}  // namespace
}  // namespace quorvel
