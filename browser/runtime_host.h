#pragma once
// The host of a browser window process: it turns the process's one web-view
// window into a browser that other processes drive. It listens on a loopback
// port of its own with three routes (commands under a per-run token; page
// reports and capture uploads under a second, page-facing token), publishes
// its address and command token in the launch-state file, and learns what
// the window shows only from the reports of the bridge script it injects.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/executor.h"
#include "base/http_message.h"
#include "browser/bridge_inbox.h"
#include "browser/page_requests.h"
#include "browser/control_protocol.h"
#include "platform/window_shell.h"

namespace quorvel {

class DesktopOpener;
class HttpEngine;

struct InternalBrowserHostDeps {
  // The window; null until the window framework is up (and the host then
  // leaves the window alone).
  std::function<WindowShell*()> shell;
  std::int64_t pid = 0;
  // "remote-app" windows show a remote app: no toolbar in its pages.
  bool remoteApp = false;
  // Runs a task of its own (first navigation, injection series, close).
  std::function<void(std::function<void()>)> startTask;
  // The injection series, for a window without a script world of the
  // browser's own: how many runs, how far apart.
  int injectionRuns = 36;
  std::chrono::milliseconds injectionInterval{180};
  // How long after "close" the window is asked to quit.
  std::chrono::milliseconds closeDelay{120};
  // The folder the artifacts' dated folders go in; unset: the user's download folder.
  std::function<std::filesystem::path()> downloads;
  // Files and folders handed to the desktop; null: the system's.
  DesktopOpener* opener = nullptr;
  // A saved page document opened as text; unset: the desktop's text viewer.
  std::function<Status(const std::filesystem::path&)> openAsText;
};

class InternalBrowserHost : public std::enable_shared_from_this<InternalBrowserHost> {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  explicit InternalBrowserHost(InternalBrowserHostDeps deps);
  ~InternalBrowserHost();
  InternalBrowserHost(const InternalBrowserHost&) = delete;
  InternalBrowserHost& operator=(const InternalBrowserHost&) = delete;

  // Listens, serves, subscribes, writes the launch-state file and titles the
  // window (its menu bar came with the window); a failure after listening
  // stops it again.
  Status start();
  // Only the first call acts, also among concurrent ones; every wait ends.
  void stop();

  const std::string& controlURL() const { return controlURL_; }
  const std::string& token() const { return token_; }
  const std::string& bridgeToken() const { return bridgeToken_; }

  // Page side.
  void handleFrontendReady(std::string_view text);
  void handleBridgeRaw(std::string_view text);
  // An upload for a capture under way; fields of no awaited request are dropped.
  Status storePendingCaptureField(std::string_view requestID, std::string_view field, std::string value);

  // The actions.
  Result<InternalBrowserStatus> open(const InternalBrowserWindowOptions& options, Duration limit, Duration settle);
  Result<InternalBrowserStatus> navigate(const InternalBrowserWindowOptions& options, Duration limit,
                                         Duration settle);
  Result<InternalBrowserStatus> reload(Duration limit, Duration settle);
  Result<InternalBrowserStatus> goBack(Duration limit, Duration settle);
  Result<InternalBrowserStatus> goForward(Duration limit, Duration settle);
  Status close();
  Result<InternalBrowserStatus> status();
  // Scripts and captures in the shown page: the settle wait first (when a
  // settle time is given), then a fresh wait of the whole limit for the answer.
  Result<InternalBrowserScriptResult> execute(std::string_view script, Duration limit, Duration settle);
  Result<InternalBrowserCaptureResult> capture(Duration limit, Duration settle);
  // By kind ("source", "html", "text", "calibration"); a blank kind fails at once.
  Result<InternalBrowserCaptureResult> captureTargeted(std::string_view kind, Duration limit, Duration settle);
  // Runs one command as the control route does, whatever the transport.
  InternalBrowserRemoteResponse runCommand(const InternalBrowserRemoteRequest& request);

  // The one handler of the control server.
  void handleControl(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel);

  // A front-end notice of this window; a blank message shows nothing.
  void emitInternalBrowserNotice(std::string_view message);

  // What the page holds, taken out of the window. An artifact ("source",
  // "html", "text") is captured, saved in today's folder and put on the
  // clipboard; the calibration files are saved and shown in the file manager.
  Result<InternalBrowserArtifactResult> capturePageArtifact(std::string_view kind);
  Result<InternalBrowserCalibrationResult> exportCalibration(Duration limit, Duration settle);
  // The menus' artifact: captured and saved as above, then shown to the user.
  Status exportPageArtifact(std::string_view kind);
  // The toast inside the shown page (not on the front end's own page, whose
  // notice line shows it); its answer and failure are ignored.
  void presentTransientNotice(std::string_view message);
  // The dialog inside the shown page; an error when it did not answer.
  Status presentArtifactModal(std::string_view title, std::string_view content, std::string_view savedPath);
  // The front end's dialog, only in mode "internal-browser"; false when not sent.
  bool emitInternalBrowserArtifact(const InternalBrowserArtifactResult& artifact);
  // Progress and failure of the menus: the front end's notice and the in-page one.
  void emitMenuFeedback(std::string_view text);
  // One entry of the window's menus, on the calling task.
  void runMenuAction(std::string_view action);

  void applyWindowOptions(const InternalBrowserWindowOptions& options);
  // Until the window shows the options (at most a short while).
  void awaitWindowOptions(const InternalBrowserWindowOptions& options);
  void applyWindowTitle();
  std::string currentURLSnapshot();

  // The waits.
  Status waitReady(Duration limit);
  // Ready for a navigation to an address: at once where the bridge comes
  // with every page, else once the placeholder is.
  Status waitForWindow(Duration limit);
  void markReady();
  // A navigation's own wait (`forNavigation`) fails at once when its page
  // cannot load; any other finds the failure page shown.
  Status waitForStablePage(Duration limit, Duration settle, bool forNavigation = false);
  // Never fails; ends after `settle` without a page report, at the stop, or
  // at `bound` at the latest, so that a page that never goes quiet cannot
  // hold the command past its own limit.
  void waitForSettleBestEffort(Duration settle, Duration bound);

 private:
  enum class Woken { Signal, Timeout, Stopped };

  PageRequestDeps pageRequestDeps();
  // Runs the body of an async function in the page and gives its text answer.
  Result<std::string> runPageFunction(std::string_view body, Duration limit);
  std::filesystem::path artifactFolder() const;
  DesktopOpener& opener() const;
  // `forward` names the direction of a step in the history; none, a reload.
  Result<InternalBrowserStatus> historyStep(std::string_view script, std::optional<bool> forward, Duration limit,
                                            Duration settle);
  // Until the first report of the page a navigation went to (or its failure).
  Status waitForFirstReport(Clock::time_point deadline);
  // Goes to `url` and, with a settle time, waits for it; an address typed
  // without a scheme that fails over https is tried again over http.
  // `meanwhile` runs once the navigation has started (or at once when there is none).
  Result<InternalBrowserStatus> goTo(const std::string& url, bool schemeGuessed, Duration limit, Duration settle,
                                     const std::function<void()>& meanwhile = {});
  // `abandoned`: the address given up for this one (a guessed https), whose
  // late failure page must not stand for it.
  void navigateToURL(const std::string& url, std::string_view abandoned = {});
  // The number of the navigation it begins.
  std::uint64_t beginPendingNavigation(std::string_view url, std::string_view abandoned = {});
  // Leaves the program's own page for about:blank first: no script of a
  // caller ever runs where the front end's operations are bound.
  Status ensureOutsidePage(Duration limit);
  // The bridge's and the navigation's scripts: in the browser's own script
  // world when the window has it (an outside page only), else in the page.
  void execJS(const std::string& script);
  // `navigation` numbers it for the window, `target` is where it leads.
  void execNavigationJS(const std::string& script, bool inPage, std::uint64_t navigation, const std::string& target);
  // With the lock: the page counts as stable for `settle`.
  bool settledLocked(Clock::time_point now, Duration settle) const;
  std::optional<Clock::time_point> settlesAtLocked(Duration settle) const;
  // The head of every injected script, with this host's page-facing addresses.
  std::string sendHelper() const;
  void scheduleBridgeInjection();
  void drainPageInfoSignals();
  void signalPageInfo();
  Woken waitSignal(Clock::time_point until);
  bool stopped() const;
  void runTask(std::function<void()> task);

  void serveCommand(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel);
  // The page-facing routes' common steps; false once answered.
  bool admitPageRoute(const HttpRequest& req, HttpAnswer& res);
  void serveBridge(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel);
  void serveUpload(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel);

  InternalBrowserHostDeps deps_;

  // Held by an open or a navigate from the moment it sends the window
  // somewhere until it has its answer: two callers (an app's menu and its
  // skill) must not send the window two places at once.
  std::timed_mutex moving_;

  // The page state, held only for short reads and writes.
  std::mutex mu_;
  std::string currentURL_;
  std::string currentTitle_;
  std::optional<Clock::time_point> lastInfoAt_;
  // The address of the last page that reported itself, and while a
  // navigation elsewhere is under way, that page's address: it keeps
  // reporting until it unloads, and those reports do not answer for the new.
  std::string reportedURL_;
  std::string leavingURL_;
  // The document of the last report and whether it had loaded; the
  // document being left while a navigation is under way (its later reports,
  // at its own address, do not answer for the new page); and the failure
  // of the navigation under way.
  std::string pageDocument_;
  bool pageLoaded_ = false;
  std::string leavingDocument_;
  std::optional<std::string> navigationFailure_;
  std::string pendingTarget_;
  // A guessed https given up for http: a late report of it does not
  // answer for the http page.
  std::string abandonedURL_;
  std::string failedURL_;
  // The number of the navigation under way: a load failure the window
  // reports for an earlier one says nothing of it.
  std::uint64_t navigationSerial_ = 0;
  // The window runs the bridge at the start of every document, in the
  // browser's own script world; without it the injection series does.
  bool browserWorld_ = false;
  // The awaited answers and uploaded capture fields; it locks itself.
  BridgeInbox inbox_;

  // The signals: the one-slot page report, ready and stop.
  mutable std::mutex signalMu_;
  std::condition_variable signalCv_;
  bool pageInfo_ = false;
  bool ready_ = false;
  bool stopped_ = false;

  std::once_flag bootstrapOnce_;
  std::atomic<bool> readyTaken_{false};

  std::unique_ptr<HttpEngine> server_;
  std::string controlURL_;
  // The Host values the routes answer to.
  std::string ownHost_, ownLocalHost_;
  std::string token_;
  std::string bridgeToken_;
  std::optional<std::uint64_t> messageSubscription_, readySubscription_;
  std::atomic<bool> stopping_{false};
  // The host's own tasks when the deps give no runner; last, so it is
  // stopped (and its running tasks briefly waited for) before the rest goes.
  std::unique_ptr<Executor> ownTasks_;
};

// The front end's notice line of the window; a blank message or no window shows nothing.
void sendInternalBrowserNotice(WindowShell* shell, std::string_view message);

// The front end's own page in this window: "", or the embedded front end's
// address with nothing, "/" or "/index.html..." after it.
bool isInternalBrowserBootstrapURL(std::string_view url);

// 20 lower-case hexadecimal digits of 10 bytes of the system's cryptographic
// random source; an error when the source fails (never a guessable token).
Result<std::string> newInternalBrowserToken();

}  // namespace quorvel
