// The in-page notice and artifact dialog in a real browser: page texts shown
// as text (a page whose text is markup shows that markup, runs nothing), one
// toast and one dialog at a time, and the ways the dialog closes.
#include "browser/page_notices.h"

#include <atomic>
#include <filesystem>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/headless_browser.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Holds two ways to run code, an image whose load fails and a script, each setting window.__ran to
// its own number. The closing textarea tag would let both escape the dialog's text box if the text
// were ever inserted as markup.
constexpr std::string_view kHostile = "<img src=x onerror=\"window.__ran=1\"></textarea><script>window.__ran=2</script>";

// Builds a page that runs the generated scripts on itself and posts its findings to /report. They
// are inlined in a script element, so the closing script tag inside kHostile would cut the page's
// own code short unless the builders escape it. The body is removed last because the earlier steps
// draw in it.
std::string testPage() {
  // Doubled braces come out of fmt as single ones; {0} to {3} become the bodies of async
  // functions, so what each script returns is what the page awaits and records.
  return fmt::format(R"(<!doctype html><html><head><title>p</title></head><body><p>página</p><script>
async function notice() {{ {0} }}
async function hostileDialog() {{ {1} }}
async function plainDialog() {{ {2} }}
async function noticeWithoutBody() {{ {3} }}
function key(name) {{ document.dispatchEvent(new KeyboardEvent("keydown", {{key: name, bubbles: true}})); }}
(async () => {{
  const r = {{}};
  r.notice = await notice();
  r.noticeAgain = await notice();
  const toasts = document.querySelectorAll("#__quorvel_internal_browser_notice");
  r.toasts = toasts.length;
  r.toastText = toasts[0] ? toasts[0].textContent : null;
  r.dialog = await hostileDialog();
  r.dialogAgain = await hostileDialog();
  const dialogs = document.querySelectorAll("#__quorvel_internal_browser_artifact");
  r.dialogs = dialogs.length;
  const d = dialogs[0];
  r.heading = d.querySelector("h2").textContent;
  r.path = d.querySelector(".qv-path").textContent;
  r.value = d.querySelector("textarea").value;
  r.readOnly = d.querySelector("textarea").readOnly;
  r.focused = document.activeElement === d.querySelector("textarea");
  r.buttons = [...d.querySelectorAll("button")].map((b) => b.textContent);
  r.images = document.images.length;
  r.scripts = document.scripts.length;
  key("Enter");
  r.afterEnter = document.querySelectorAll("#__quorvel_internal_browser_artifact").length;
  key("Escape");
  r.afterEscape = document.querySelectorAll("#__quorvel_internal_browser_artifact").length;
  await plainDialog();
  const p = document.getElementById("__quorvel_internal_browser_artifact");
  r.plainHeading = p.querySelector("h2").textContent;
  r.plainPath = p.querySelectorAll(".qv-path").length;
  p.querySelectorAll("button")[1].click();
  r.afterClose = document.querySelectorAll("#__quorvel_internal_browser_artifact").length;
  await plainDialog();
  const q = document.getElementById("__quorvel_internal_browser_artifact");
  q.querySelector(".qv-card").click();
  r.afterCardClick = document.querySelectorAll("#__quorvel_internal_browser_artifact").length;
  q.click();
  r.afterBackdrop = document.querySelectorAll("#__quorvel_internal_browser_artifact").length;
  await new Promise((done) => setTimeout(done, 300));
  r.ran = window.__ran || 0;
  document.documentElement.removeChild(document.body);
  r.withoutBody = await noticeWithoutBody();
  await fetch("/report", {{method: "POST", body: JSON.stringify(r)}});
}})();
</script></body></html>)",
                     transientNoticeScript(kHostile),
                     artifactDialogScript("  ", kHostile, " /home/ana/Downloads/quorvel-2026-01-05/page_text.txt ").value_or(""),
                     artifactDialogScript("", "conteúdo", "").value_or(""), transientNoticeScript("sem corpo"));
}

TEST(PageNotices, BlankDialogContentIsRefusedBeforeAnyScript) {
  // Label and path are both usable here, so the whitespace content alone causes the refusal.
  auto script = artifactDialogScript("Texto da página", " \n\t ", "/d/f");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().text(), "conteúdo vazio para exibição");
}

TEST(PageNoticesInABrowser, PageTextIsShownAsTextAndTheDialogCloses) {
  if (!fs::exists(test::kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  LoopbackHttpServer site;
  std::atomic<bool> reported{false};
  std::string report;
  const std::string page = testPage();
  site.get("/", [&](const TestRequest&, HttpAnswer& res) { res.setContent(page, "text/html; charset=utf-8"); });
  site.post("/report", [&](const TestRequest& req, HttpAnswer& res) {
    report = req.body;
    // Set only after the body is stored: the test reads report once it sees this flag, so the
    // reverse order could let it read a half-written string.
    reported = true;
    res.setContent("ok", "text/plain");
  });
  site.start();
  TempDir profile;
  {
    // The inner block ends the browser before the server is stopped and before its profile folder
    // is deleted.
    test::HeadlessBrowser browser(site.url("/"), profile.path());
    ASSERT_TRUE(browser.started());
    // The report is the page's last step, so an exception anywhere in its script also ends up
    // here, as a timeout.
    ASSERT_TRUE(test::waitFor([&] { return reported.load(); }, std::chrono::minutes(1)));
  }
  site.stop();
  auto r = parseJson(report);
  ASSERT_TRUE(r) << report;
  EXPECT_EQ((*r)["notice"], "ok");
  EXPECT_EQ((*r)["noticeAgain"], "ok");
  EXPECT_EQ((*r)["toasts"], 1);
  EXPECT_EQ((*r)["toastText"], kHostile);
  EXPECT_EQ((*r)["dialog"], "ok");
  EXPECT_EQ((*r)["dialogs"], 1) << "a dialog drawn before is replaced";
  // The label passed was only spaces, so the default heading is used; the plain dialog's empty
  // label gets the same one.
  EXPECT_EQ((*r)["heading"], "Conteúdo da página");
  // The path was passed with a space at each end, and both are trimmed.
  EXPECT_EQ((*r)["path"], "Salvo em: /home/ana/Downloads/quorvel-2026-01-05/page_text.txt");
  EXPECT_EQ((*r)["value"], kHostile);
  EXPECT_EQ((*r)["readOnly"], true);
  EXPECT_EQ((*r)["focused"], true);
  // The order matters as well as the names: the page closes the plain dialog by clicking the
  // button at index 1, "Fechar".
  EXPECT_EQ((*r)["buttons"], Json::array({"Copiar conteúdo", "Fechar"}));
  EXPECT_EQ((*r)["images"], 0) << "the page's markup was never parsed";
  // The one script is the test page's own.
  EXPECT_EQ((*r)["scripts"], 1);
  EXPECT_EQ((*r)["afterEnter"], 1);
  EXPECT_EQ((*r)["afterEscape"], 0);
  EXPECT_EQ((*r)["plainHeading"], "Conteúdo da página");
  // An empty path leaves the line out altogether, with no bare "Salvo em:".
  EXPECT_EQ((*r)["plainPath"], 0);
  EXPECT_EQ((*r)["afterClose"], 0);
  EXPECT_EQ((*r)["afterCardClick"], 1) << "a click on the card keeps it";
  EXPECT_EQ((*r)["afterBackdrop"], 0);
  // Read after a 300 ms pause, because an image's error handler would fire some time after the
  // insertion.
  EXPECT_EQ((*r)["ran"], 0);
  // Without a body the script must return this word and not throw, since a throw would keep the
  // report from being sent.
  EXPECT_EQ((*r)["withoutBody"], "no-body");
}

}  // namespace
}  // namespace quorvel
