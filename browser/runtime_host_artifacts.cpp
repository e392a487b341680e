// The host's artifacts, calibration files, notices and menu actions: what the
// window's user and its callers take out of the shown page, and how the user
// hears of it.
#include <utility>

#include "base/identifier.h"
#include "browser/artifact_showing.h"
#include "browser/page_artifacts.h"
#include "browser/page_notices.h"
#include "browser/runtime_host.h"
#include "browser/text_viewer.h"
#include "browser/window_menus.h"
#include "platform/desktop_opener.h"
#include "platform/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Carries page content from the window to disk and the desktop, and messages back to the user. A
// menu action enters at runMenuAction and returns to the host through HostMenuTarget; an artifact
// is then captured, saved, copied to the clipboard and handed to showPageArtifact, which reaches
// the window and the desktop through HostShowcase. The toast and the dialog both run through
// runPageFunction, which picks the script world. Capture and save failures are returned to the
// caller, while clipboard and toast failures are dropped. Both adapters hold plain references to
// the host and live on the stack of the call that makes them.
constexpr auto kArtifactCaptureLimit = 20s;
constexpr auto kNoticeLimit = 8s;
constexpr auto kDialogLimit = 20s;

// Showing an artifact through this host's window and the desktop.
class HostShowcase : public ArtifactShowcase {
 public:
  // The callable must not be empty, since openFile calls it unchecked; exportPageArtifact fills in
  // the system viewer when the deps give none.
  HostShowcase(InternalBrowserHost& host, DesktopOpener& opener, std::function<Status(const fs::path&)> openAsText)
      : host_(host), opener_(opener), openAsText_(std::move(openAsText)) {}

  bool showsBootstrapPage() override { return isInternalBrowserBootstrapURL(host_.currentURLSnapshot()); }
  bool sendToFrontEnd(const InternalBrowserArtifactResult& artifact) override {
    return host_.emitInternalBrowserArtifact(artifact);
  }
  Status showInPage(std::string_view title, std::string_view content, std::string_view savedPath) override {
    return host_.presentArtifactModal(title, content, savedPath);
  }
  Status openFile(const fs::path& file, bool asText) override {
    if (asText) return openAsText_(file);
    return openArtifactFile(opener_, file.string());
  }
  Status revealFile(const fs::path& file) override { return opener_.revealFile(file); }
  void feedback(std::string_view text) override { host_.emitMenuFeedback(text); }

 private:
  InternalBrowserHost& host_;
  DesktopOpener& opener_;
  std::function<Status(const fs::path&)> openAsText_;
};

// What the menus drive: this host, with the answers they do not use dropped.
class HostMenuTarget : public BrowserMenuHost {
 public:
  explicit HostMenuTarget(InternalBrowserHost& host) : host_(host) {}
  Status goBack(std::chrono::milliseconds limit, std::chrono::milliseconds settle) override {
    return done(host_.goBack(limit, settle));
  }
  Status goForward(std::chrono::milliseconds limit, std::chrono::milliseconds settle) override {
    return done(host_.goForward(limit, settle));
  }
  Status reload(std::chrono::milliseconds limit, std::chrono::milliseconds settle) override {
    return done(host_.reload(limit, settle));
  }
  Status exportCalibration(std::chrono::milliseconds limit, std::chrono::milliseconds settle) override {
    return done(host_.exportCalibration(limit, settle));
  }
  Status exportPageArtifact(std::string_view kind) override { return host_.exportPageArtifact(kind); }

 private:
  // Keeps the error and drops the value, so a menu action still learns why a navigation or export
  // failed.
  template <class T>
  static Status done(const Result<T>& r) {
    if (!r) return fail(r.error());
    return ok();
  }
  InternalBrowserHost& host_;
};

}  // namespace

// Worked out at each call and not stored, so a window left open overnight does not keep saving
// into yesterday's folder.
fs::path InternalBrowserHost::artifactFolder() const { return todaysArtifactFolder(deps_.downloads); }

DesktopOpener& InternalBrowserHost::opener() const { return deps_.opener ? *deps_.opener : systemDesktopOpener(); }

// The body is that of an async function and must return its answer. The limit applies only to the
// execute path; runBrowserScript is called without one.
Result<std::string> InternalBrowserHost::runPageFunction(std::string_view body, Duration limit) {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (browserWorld_ && shell) {
    // In the browser's own script world: the page cannot reach what it draws.
    auto value = shell->runBrowserScript(std::string(body));
    if (!value) return fail(value.error());
    // A string is taken as it is, because dump would put quotes around it and presentArtifactModal
    // would no longer recognise "no-body". Null becomes an empty text, and a number such as 3
    // becomes "3".
    if (value->is_string()) return value->get<std::string>();
    return value->is_null() ? std::string() : value->dump();
  }
  // The line breaks around the body keep a closing line comment in it from swallowing the end of
  // the wrapper. A settle time of zero skips the wait for a quiet page.
  auto answer = execute("(async () => {\n" + std::string(body) + "\n})()", limit, 0ms);
  if (!answer) return fail(answer.error());
  return std::move(answer->resultText);
}

Result<InternalBrowserArtifactResult> InternalBrowserHost::capturePageArtifact(std::string_view kind) {
  // Capture and save both get the trimmed kind, so " html " is handled as "html".
  const auto wanted = trimSpace(kind);
  auto captured = captureTargeted(wanted, kArtifactCaptureLimit, 0ms);
  if (!captured) return fail(captured.error());
  auto saved = savePageArtifact(artifactFolder(), wanted, *captured);
  if (!saved) return fail(saved.error());
  // The file holds the artifact; a clipboard that refuses it loses nothing.
  if (WindowShell* shell = deps_.shell ? deps_.shell() : nullptr) (void)shell->clipboardSetText(saved->content);
  return saved;
}

Result<InternalBrowserCalibrationResult> InternalBrowserHost::exportCalibration(Duration limit, Duration settle) {
  auto captured = captureTargeted("calibration", limit, settle);
  if (!captured) return fail(captured.error());
  return saveAndShowCalibration(artifactFolder(), *captured, opener(),
                                [this](std::string_view text) { emitMenuFeedback(text); });
}

// The status covers capture and save only: once the file exists the result is ok, and what happens
// while showing it reaches the user through the showcase's feedback.
Status InternalBrowserHost::exportPageArtifact(std::string_view kind) {
  auto artifact = capturePageArtifact(kind);
  if (!artifact) return fail(artifact.error());
  // A copy, because it is moved into the showcase below and the next export needs the one in the
  // deps intact.
  auto openAsText = deps_.openAsText;
  if (!openAsText)
    openAsText = [](const fs::path& file) { return openInTextViewer(systemProcessLauncher(), file); };
  HostShowcase showcase(*this, opener(), std::move(openAsText));
  showPageArtifact(*artifact, showcase);
  return ok();
}

void InternalBrowserHost::presentTransientNotice(std::string_view message) {
  const auto text = trimSpace(message);
  // An empty address also counts as the front end's own page, so no script is sent while the
  // snapshot is empty.
  if (text.empty() || isInternalBrowserBootstrapURL(currentURLSnapshot())) return;
  (void)runPageFunction(transientNoticeScript(text), kNoticeLimit);
}

Status InternalBrowserHost::presentArtifactModal(std::string_view title, std::string_view content,
                                                 std::string_view savedPath) {
  auto script = artifactDialogScript(title, content, savedPath);
  if (!script) return fail(script.error());
  auto answer = runPageFunction(*script, kDialogLimit);
  if (!answer) return fail(answer.error());
  const auto said = trimSpace(*answer);
  // A script that returns nothing ends up here, since runPageFunction turns null into an empty
  // text; other than "no-body", any non-blank answer counts as shown.
  if (said.empty()) return fail("resposta vazia ao exibir conteúdo");
  // A page without a body drew nothing: the file is opened instead.
  if (said == "no-body") return fail("página sem corpo para exibir conteúdo");
  return ok();
}

// True means the event was emitted, not that the front end has shown the dialog.
bool InternalBrowserHost::emitInternalBrowserArtifact(const InternalBrowserArtifactResult& artifact) {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return false;
  auto payload = artifactEventPayload(artifact.kind, artifact.label, artifact.content, artifact.savedPath, !deps_.remoteApp);
  if (!payload) return false;
  shell->emit("internal-browser:artifact", Json::array({*payload}));
  return true;
}

// On an outside page both channels are used; on the front end's own page presentTransientNotice
// returns early, so the message appears once.
void InternalBrowserHost::emitMenuFeedback(std::string_view text) {
  const auto message = trimSpace(text);
  if (message.empty()) return;
  emitInternalBrowserNotice(message);
  presentTransientNotice(message);
}

void InternalBrowserHost::runMenuAction(std::string_view action) {
  HostMenuTarget target(*this);
  // The notice callback reaches the front end only, while feedback also draws the toast in the
  // page and may wait for it on the calling task.
  runBrowserMenuAction(action, &target,
                       {.notice = [this](std::string_view text) { emitInternalBrowserNotice(text); },
                        .feedback = [this](std::string_view text) { emitMenuFeedback(text); }});
}

}  // namespace quorvel
