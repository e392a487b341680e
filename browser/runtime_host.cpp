#include "browser/runtime_host.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/http_engine.h"
#include "base/identifier.h"
#include "base/random_text.h"
#include "browser/bridge_scripts.h"
#include "browser/launch_state.h"
#include "browser/page_notices.h"
#include "browser/page_scripts.h"
#include "core/launch/window_size.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInitialTitle = "Navegador Interno";
constexpr std::string_view kFrontEndAddress = "quorvel://app";
constexpr std::string_view kStopped = "Navegador Interno finalizado";
constexpr std::string_view kNoWindow = "Navegador Interno nao esta disponivel";

constexpr size_t kCommandBodyLimit = 1 << 20;
constexpr size_t kUploadBodyLimit = size_t{128} << 20;
constexpr auto kFirstNavigationLimit = 20s;
constexpr auto kToolbarNavigationLimit = 20s;
constexpr auto kToolbarNavigationSettle = 1200ms;
constexpr auto kPollStep = 500ms;
// A page that has loaded is settled after this much quiet, whatever longer
// settle time was asked for: its own load event already said it is there.
constexpr auto kLoadedQuiet = 100ms;
constexpr auto kWindowOptionsWait = 1s;
constexpr auto kFirstReportWait = 3s;
constexpr auto kGuessedSchemeWait = 3s;
constexpr std::string_view kNotOutside =
    "o Navegador Interno só executa scripts em páginas http://, https:// ou about:blank";

bool isOutsideURL(std::string_view url) {
  const std::string u = lowerASCII(trimSpace(url));
  return u.starts_with("http://") || u.starts_with("https://") || u == "about:blank";
}

void answerText(HttpAnswer& res, int status, std::string_view text) {
  res.status = status;
  res.setContent(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void answerEmpty(HttpAnswer& res, int status) {
  res.status = status;
  res.body.clear();
}

void setPageCrossOrigin(HttpAnswer& res) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type");
}

// The first argument of a front-end event as text.
std::optional<std::string> firstArgument(const Json& data) {
  if (!data.is_array() || data.empty()) return std::nullopt;
  const Json& a = data.front();
  if (a.is_string()) return a.get<std::string>();
  return a.dump();
}

std::string trimmedText(std::string_view s) { return std::string(trimSpace(s)); }

InternalBrowserWindowOptions normalWindowFor(std::string url) {
  InternalBrowserWindowOptions o;
  o.url = std::move(url);
  o.windowState = "normal";
  return o;
}

}  // namespace

bool isInternalBrowserBootstrapURL(std::string_view url) {
  const std::string u = lowerASCII(trimSpace(url));
  if (u.empty()) return true;
  if (!std::string_view(u).starts_with(kFrontEndAddress)) return false;
  const std::string_view rest = std::string_view(u).substr(kFrontEndAddress.size());
  return rest.empty() || rest == "/" || rest.starts_with("/index.html");
}

Result<std::string> newInternalBrowserToken() {
  auto token = randomHex(10);
  if (!token) return fail(token.error().wrap("fonte aleatoria indisponivel"));
  return token;
}

InternalBrowserHost::InternalBrowserHost(InternalBrowserHostDeps deps) : deps_(std::move(deps)) {
  if (!deps_.startTask) ownTasks_ = std::make_unique<Executor>("browser-tasks", 16);
}

InternalBrowserHost::~InternalBrowserHost() { stop(); }

// --- start and stop

Status InternalBrowserHost::start() {
  auto listener = listenLoopback(0);
  if (!listener) return fail(listener.error());
  const int port = boundPort(listener->get());
  controlURL_ = fmt::format("http://127.0.0.1:{}", port);
  ownHost_ = fmt::format("127.0.0.1:{}", port);
  ownLocalHost_ = fmt::format("localhost:{}", port);
  auto token = newInternalBrowserToken();
  if (!token) return fail(token.error());
  auto bridgeToken = newInternalBrowserToken();
  if (!bridgeToken) return fail(bridgeToken.error());
  token_ = std::move(*token);
  bridgeToken_ = std::move(*bridgeToken);

  HttpEngineOptions options;
  options.threads = 1;
  // Only this user's own programs may even reach the routes.
  options.ownUserOnly = true;
  std::weak_ptr<InternalBrowserHost> weak = weak_from_this();
  auto engine = HttpEngine::start(std::move(*listener), options,
                                  [weak](const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
                                    if (auto self = weak.lock()) return self->handleControl(req, res, channel);
                                    answerText(res, 503, "Navegador Interno finalizado");
                                  });
  if (!engine) return fail(engine.error());
  server_ = std::move(*engine);

  if (WindowShell* shell = deps_.shell ? deps_.shell() : nullptr) {
    messageSubscription_ = shell->on("internal-browser:message", [weak](const Json& data) {
      auto self = weak.lock();
      if (!self) return;
      // Read where it lies: a piece of a capture is a quarter of a MiB.
      if (data.is_array() && !data.empty() && data.front().is_string())
        return self->handleBridgeRaw(data.front().get_ref<const std::string&>());
      if (auto text = firstArgument(data)) self->handleBridgeRaw(*text);
    });
    readySubscription_ = shell->on("internal-browser:frontend-ready", [weak](const Json& data) {
      if (auto self = weak.lock()) self->handleFrontendReady(firstArgument(data).value_or(""));
    });
    // The page channel is the main road of every page, https ones too; the
    // routes stay for a window without it.
    if (shell->openPageChannel("internal-browser:message", bridgeToken_))
      browserWorld_ = shell->setBrowserScript(pageBridgeScript(sendHelper(), deps_.remoteApp)).has_value();
  }

  if (auto s = writeInternalBrowserLaunchState(deps_.pid, controlURL_, token_); !s) {
    stop();
    return s;
  }
  {
    std::lock_guard lock(mu_);
    currentTitle_ = std::string(kInitialTitle);
  }
  if (WindowShell* shell = deps_.shell ? deps_.shell() : nullptr)
    shell->setTitle(generalWindowTitle() + " - " + std::string(kInitialTitle));
  return ok();
}

void InternalBrowserHost::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(signalMu_);
    stopped_ = true;
  }
  signalCv_.notify_all();
  inbox_.close();
  if (WindowShell* shell = deps_.shell ? deps_.shell() : nullptr) {
    if (messageSubscription_) shell->off(*messageSubscription_);
    if (readySubscription_) shell->off(*readySubscription_);
  }
  messageSubscription_.reset();
  readySubscription_.reset();
  // Every wait has ended, so the commands under way answer at once; the
  // engine closes its listener.
  if (server_) server_->stop();
  if (!controlURL_.empty() && !token_.empty()) (void)clearInternalBrowserLaunchState(deps_.pid);
}

bool InternalBrowserHost::stopped() const {
  std::lock_guard lock(signalMu_);
  return stopped_;
}

void InternalBrowserHost::runTask(std::function<void()> task) {
  if (deps_.startTask) deps_.startTask(std::move(task));
  else ownTasks_->post(std::move(task));
}

// --- signals

void InternalBrowserHost::signalPageInfo() {
  {
    std::lock_guard lock(signalMu_);
    pageInfo_ = true;
  }
  signalCv_.notify_all();
}

void InternalBrowserHost::drainPageInfoSignals() {
  std::lock_guard lock(signalMu_);
  pageInfo_ = false;
}

InternalBrowserHost::Woken InternalBrowserHost::waitSignal(Clock::time_point until) {
  std::unique_lock lock(signalMu_);
  signalCv_.wait_until(lock, until, [&] { return stopped_ || pageInfo_; });
  if (stopped_) return Woken::Stopped;
  if (pageInfo_) {
    // One report wakes one waiter.
    pageInfo_ = false;
    return Woken::Signal;
  }
  return Woken::Timeout;
}

void InternalBrowserHost::markReady() {
  {
    std::lock_guard lock(signalMu_);
    ready_ = true;
  }
  signalCv_.notify_all();
}

Status InternalBrowserHost::waitForWindow(Duration limit) {
  // The bridge comes with every page's first script: an address asked for
  // before the placeholder has shown is the window's first page, and nothing
  // of the placeholder is waited for.
  if (!browserWorld_) return waitReady(limit);
  if (stopped()) return fail(std::string(kStopped));
  markReady();
  return ok();
}

Status InternalBrowserHost::waitReady(Duration limit) {
  if (limit <= 0ms) limit = 20s;
  std::unique_lock lock(signalMu_);
  signalCv_.wait_for(lock, limit, [&] { return stopped_ || ready_; });
  if (stopped_) return fail(std::string(kStopped));
  if (ready_) return ok();
  return fail("tempo esgotado aguardando a janela do Navegador Interno", ErrorKind::Timeout);
}

bool InternalBrowserHost::settledLocked(Clock::time_point now, Duration settle) const {
  auto at = settlesAtLocked(settle);
  return at && now >= *at;
}

std::optional<InternalBrowserHost::Clock::time_point> InternalBrowserHost::settlesAtLocked(Duration settle) const {
  if (currentURL_.empty() || !lastInfoAt_) return std::nullopt;
  // A page that has loaded needs only a short quiet; one still loading the whole settle time.
  return *lastInfoAt_ + (pageLoaded_ ? std::min(settle, Duration(kLoadedQuiet)) : settle);
}

namespace {
Error navigationFailed(const std::string& url, const std::string& cause) {
  return Error(fmt::format("falha ao abrir {} no Navegador Interno: {}", url, cause), ErrorKind::Refused);
}
}  // namespace

Status InternalBrowserHost::waitForStablePage(Duration limit, Duration settle, bool forNavigation) {
  if (settle <= 0ms) return ok();
  if (auto s = waitReady(limit); !s) return s;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    auto wake = std::min(deadline, now + kPollStep);
    {
      std::lock_guard lock(mu_);
      // The navigation that failed hears of it, once; later commands find
      // the window on its failure page.
      if (navigationFailure_ && forNavigation) {
        auto failed = navigationFailed(failedURL_, *navigationFailure_);
        navigationFailure_.reset();
        return fail(std::move(failed));
      }
      if (settledLocked(now, settle)) return ok();
      // A page already quiet is looked at again as soon as it has been quiet long enough.
      if (auto at = settlesAtLocked(settle)) wake = std::min(wake, *at);
    }
    if (now >= deadline) return fail("tempo esgotado aguardando o carregamento do Navegador Interno", ErrorKind::Timeout);
    if (waitSignal(wake) == Woken::Stopped) return fail(std::string(kStopped));
  }
}

void InternalBrowserHost::waitForSettleBestEffort(Duration settle, Duration bound) {
  if (settle <= 0ms) return;
  const auto hardEnd = Clock::now() + std::max(bound, Duration(0));
  // Without any report the wait ends after the settle time (a loaded
  // machine may take a while to step: a few seconds at least); after one,
  // once the page has settled as above.
  auto quietEnd = Clock::now() + std::max(settle, Duration(kFirstReportWait));
  for (;;) {
    const auto now = Clock::now();
    auto wake = std::min(quietEnd, hardEnd);
    {
      std::lock_guard lock(mu_);
      if (navigationFailure_ || settledLocked(now, settle)) return;
      if (auto at = settlesAtLocked(settle)) wake = std::min(wake, *at);
    }
    if (now >= quietEnd || now >= hardEnd) return;
    switch (waitSignal(wake)) {
      case Woken::Stopped: return;
      case Woken::Signal: quietEnd = Clock::now() + settle; break;
      case Woken::Timeout: break;
    }
  }
}

// --- page side

void InternalBrowserHost::handleFrontendReady(std::string_view text) {
  std::call_once(bootstrapOnce_, [this] {
    // The placeholder loaded before the window had the bridge's script.
    if (browserWorld_) execJS(pageBridgeScript(sendHelper(), deps_.remoteApp));
    else scheduleBridgeInjection();
  });
  if (readyTaken_.exchange(true)) return;
  markReady();
  auto report = decodePageMessage(text);
  if (!report) return;
  // The report comes from the front end, yet its address still passes the
  // rule: no other scheme is ever put into the window's location.
  auto url = normalizeInternalBrowserURL(report->url, true);
  if (!url || url->empty()) return;
  runTask([self = shared_from_this(), url = std::move(*url)] {
    (void)self->navigate(normalWindowFor(url), kFirstNavigationLimit, 0ms);
  });
}

void InternalBrowserHost::handleBridgeRaw(std::string_view text) {
  BridgeOutcome outcome = inbox_.handle(text);
  switch (outcome.kind) {
    case BridgeOutcome::Kind::PageInfo: {
      bool retitle = false;
      {
        std::lock_guard lock(mu_);
        // The given-up https answering late does not stand for the http page
        // (the window itself goes on to the http load).
        if (!abandonedURL_.empty() && outcome.url == abandonedURL_) return;
      }
      {
        std::lock_guard lock(mu_);
        // The page being left keeps reporting until it unloads: while it
        // stays at its own address it does not answer for the new one.
        if (!outcome.document.empty() ? outcome.document == leavingDocument_ && outcome.url == leavingURL_
                                      : !leavingURL_.empty() && outcome.url == leavingURL_)
          return;
        // Nor is the program's own page when its first report comes only
        // after a navigation away from it began: no page may lead there, so
        // its document is the one being left, not known as such yet.
        if (!lastInfoAt_ && !pendingTarget_.empty() && leavingDocument_.empty() && !outcome.document.empty() &&
            !isInternalBrowserBootstrapURL(pendingTarget_) && isInternalBrowserBootstrapURL(outcome.url))
          return;
        // A blank document the engine passes through on its way elsewhere
        // (a failure page being made, a new load) is not the page asked for.
        if (!lastInfoAt_ && !pendingTarget_.empty() && pendingTarget_ != "about:blank" && outcome.url == "about:blank")
          return;
        // A report that changes nothing neither restarts the quiet nor retitles.
        if (lastInfoAt_ && outcome.document == pageDocument_ && outcome.url == currentURL_ &&
            outcome.title == currentTitle_ && outcome.loaded == pageLoaded_)
          return;
        leavingURL_.clear();
        leavingDocument_.clear();
        retitle = outcome.title != currentTitle_;
        reportedURL_ = outcome.url;
        currentURL_ = std::move(outcome.url);
        currentTitle_ = std::move(outcome.title);
        pageDocument_ = std::move(outcome.document);
        pageLoaded_ = outcome.loaded;
        lastInfoAt_ = Clock::now();
      }
      if (retitle) applyWindowTitle();
      signalPageInfo();
      return;
    }
    case BridgeOutcome::Kind::LoadFailed: {
      {
        std::lock_guard lock(mu_);
        // A failure the window reports for an earlier navigation (it was on
        // its way as this one began) says nothing of this one.
        if (outcome.navigation && *outcome.navigation != navigationSerial_) return;
        if (!abandonedURL_.empty() && outcome.url == abandonedURL_) return;
        // A late word on the page being left (its failure page, loaded
        // again) says nothing of the navigation under way.
        // A navigation to an address hears only of that address; a reload
        // or a step in the history of any.
        if (!pendingTarget_.empty() && outcome.url != pendingTarget_) return;
        failedURL_ = outcome.url;
        navigationFailure_ = outcome.notice;
        // The window shows the failure at that address now, loaded.
        currentURL_ = outcome.url;
        lastInfoAt_ = Clock::now();
        pageLoaded_ = true;
      }
      signalPageInfo();
      return;
    }
    case BridgeOutcome::Kind::Navigate:
      runTask([self = shared_from_this(), url = std::move(outcome.url)] {
        (void)self->navigate(normalWindowFor(url), kToolbarNavigationLimit, kToolbarNavigationSettle);
      });
      return;
    case BridgeOutcome::Kind::Notice:
      emitInternalBrowserNotice(outcome.notice);
      // The front end is not on screen while another page is: the refusal
      // shows in the page whose toolbar it came from.
      if (!isInternalBrowserBootstrapURL(currentURLSnapshot()))
        execJS("(async function () {\n" + transientNoticeScript(outcome.notice) + "\n})();");
      return;
    case BridgeOutcome::Kind::Ignored:
    case BridgeOutcome::Kind::Answered:
    case BridgeOutcome::Kind::Held:
      return;
  }
}

Status InternalBrowserHost::storePendingCaptureField(std::string_view requestID, std::string_view field,
                                                     std::string value) {
  return inbox_.storeUpload(requestID, field, std::move(value));
}

void InternalBrowserHost::emitInternalBrowserNotice(std::string_view message) {
  sendInternalBrowserNotice(deps_.shell ? deps_.shell() : nullptr, message);
}

void sendInternalBrowserNotice(WindowShell* shell, std::string_view message) {
  const std::string text = trimmedText(message);
  if (!shell || text.empty()) return;
  shell->emit("internal-browser:notice", Json::array({text}));
}

// --- navigation and window

void InternalBrowserHost::execJS(const std::string& script) {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell || trimSpace(script).empty()) return;
  if (browserWorld_) shell->execBrowserScript(script);
  else shell->execScript(script);
}

void InternalBrowserHost::execNavigationJS(const std::string& script, bool inPage, std::uint64_t navigation,
                                           const std::string& target) {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return;
  shell->execNavigationScript(script, navigation, target, browserWorld_ && !inPage);
}

void InternalBrowserHost::scheduleBridgeInjection() {
  runTask([self = shared_from_this()] {
    for (int run = 0; run < self->deps_.injectionRuns; ++run) {
      if (self->stopped()) return;
      self->execJS(pageBridgeScript(self->sendHelper(), self->deps_.remoteApp));
      std::unique_lock lock(self->signalMu_);
      if (self->signalCv_.wait_for(lock, self->deps_.injectionInterval, [&] { return self->stopped_; })) return;
    }
  });
}

std::string InternalBrowserHost::sendHelper() const {
  return pageSendHelperScript({.controlURL = controlURL_, .bridgeToken = bridgeToken_});
}

std::uint64_t InternalBrowserHost::beginPendingNavigation(std::string_view url, std::string_view abandoned) {
  std::lock_guard lock(mu_);
  const auto target = trimSpace(url);
  abandonedURL_ = std::string(abandoned);
  if (browserWorld_) {
    // Every document the window goes to is a new one: only the one left
    // is passed over, and only while it stays where it was.
    leavingURL_ = reportedURL_;
    leavingDocument_ = pageDocument_;
  } else {
    leavingURL_ = !target.empty() && target != reportedURL_ ? reportedURL_ : std::string();
  }
  if (!target.empty()) currentURL_ = std::string(target);
  pendingTarget_ = std::string(target);
  lastInfoAt_.reset();
  pageLoaded_ = false;
  navigationFailure_.reset();
  failedURL_.clear();
  return ++navigationSerial_;
}

void InternalBrowserHost::navigateToURL(const std::string& url, std::string_view abandoned) {
  // The front end's placeholder drops out of the history; every other page
  // stays in it. What the window last showed decides, not a navigation
  // still under way.
  std::string shown;
  {
    std::lock_guard lock(mu_);
    shown = reportedURL_;
  }
  // Before any report the window can only be on its placeholder, or not
  // yet on any page.
  const bool fromPlaceholder = isInternalBrowserBootstrapURL(shown) || (browserWorld_ && shown.empty());
  const std::uint64_t navigation = beginPendingNavigation(url, abandoned);
  // In the page's own world, whatever it is: no page can replace location's
  // methods, and the program's own page has no script world of the browser.
  // Elsewhere the window loads the address itself, as its address bar does.
  const std::string js = fromPlaceholder ? replaceLocationJS(url) : browserWorld_ ? std::string() : assignLocationJS(url);
  execNavigationJS(js, true, navigation, url);
  if (!browserWorld_) scheduleBridgeInjection();
}

std::string InternalBrowserHost::currentURLSnapshot() {
  std::lock_guard lock(mu_);
  return trimmedText(currentURL_);
}

void InternalBrowserHost::applyWindowTitle() {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return;
  std::string title = generalWindowTitle() + " - " + std::string(kInitialTitle);
  std::string page;
  {
    std::lock_guard lock(mu_);
    page = trimmedText(currentTitle_);
  }
  if (!page.empty()) title += " - " + page;
  shell->setTitle(title);
}

void InternalBrowserHost::applyWindowOptions(const InternalBrowserWindowOptions& o) {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return;
  shell->show();
  shell->unminimise();
  if (o.hasWidth && o.hasHeight) shell->setSize(o.width, o.height);
  if (o.hasX && o.hasY) shell->setPosition(o.x, o.y);
  if (o.windowState == "maximized") {
    shell->maximise();
  } else if (o.windowState == "minimized") {
    shell->minimise();
  } else if (auto maximised = shell->isMaximised(); maximised && *maximised) {
    shell->unmaximise();
  }
  applyWindowTitle();
}

void InternalBrowserHost::awaitWindowOptions(const InternalBrowserWindowOptions& o) {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return;
  // The window framework applies them on its own time: the reply reports
  // the window once it has, or as it is after a short while (a window
  // manager may refuse a size or a place).
  auto applied = [&] {
    auto maximised = shell->isMaximised();
    auto minimised = shell->isMinimised();
    if (!maximised || !minimised) return true;
    if (o.windowState == "maximized" && !*maximised) return false;
    if (o.windowState == "minimized" && !*minimised) return false;
    if (o.windowState == "normal" && (*maximised || *minimised)) return false;
    if (o.hasWidth && o.hasHeight && o.windowState == "normal") {
      auto size = shell->getSize();
      if (size && (size->width != o.width || size->height != o.height)) return false;
    }
    if (o.hasX && o.hasY && o.windowState == "normal") {
      auto position = shell->getPosition();
      if (position && (position->x != o.x || position->y != o.y)) return false;
    }
    return true;
  };
  const auto until = Clock::now() + kWindowOptionsWait;
  while (!applied() && Clock::now() < until) {
    std::unique_lock lock(signalMu_);
    if (signalCv_.wait_for(lock, 20ms, [&] { return stopped_; })) return;
  }
}

// --- actions

Result<InternalBrowserStatus> InternalBrowserHost::open(const InternalBrowserWindowOptions& options, Duration limit,
                                                        Duration settle) {
  const auto deadline = Clock::now() + limit;
  const std::string url = trimmedText(options.url);
  if (auto s = url.empty() ? waitReady(limit) : waitForWindow(limit); !s) return fail(s.error());
  // The window takes its options while its page loads.
  auto applyOptions = [&] {
    applyWindowOptions(options);
    awaitWindowOptions(options);
  };
  if (!url.empty()) return goTo(url, !url.contains("://"), limit, settle, applyOptions);
  applyOptions();
  std::string shown;
  {
    std::lock_guard lock(mu_);
    shown = currentURL_;
  }
  if (isInternalBrowserBootstrapURL(shown)) {
    drainPageInfoSignals();
    navigateToURL("about:blank");
    // The blank page reports itself before open answers, whatever the wait
    // asked for: a navigation sent while the window still shows the
    // placeholder replaces it in the history, and the blank page with it.
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (auto s = waitForStablePage(std::max(left, Duration(1ms)), kLoadedQuiet); !s) return fail(s.error());
  } else if (!browserWorld_) {
    scheduleBridgeInjection();
  } else {
    // The bridge is there already: it says where the page is now.
    execJS(pageBridgeScript(sendHelper(), deps_.remoteApp));
  }
  waitForSettleBestEffort(settle, std::chrono::duration_cast<Duration>(deadline - Clock::now()));
  return status();
}

Result<InternalBrowserStatus> InternalBrowserHost::navigate(const InternalBrowserWindowOptions& options,
                                                            Duration limit, Duration settle) {
  const std::string url = trimmedText(options.url);
  if (url.empty()) return fail("url obrigatoria para navegar no Navegador Interno", ErrorKind::Invalid);
  if (auto s = waitForWindow(limit); !s) return fail(s.error());
  return goTo(url, !url.contains("://"), limit, settle, [&] { applyWindowOptions(options); });
}

Result<InternalBrowserStatus> InternalBrowserHost::goTo(const std::string& given, bool schemeGuessed, Duration limit,
                                                        Duration settle, const std::function<void()>& meanwhile) {
  auto alongside = [&] {
    if (meanwhile) meanwhile();
  };
  // No other scheme ever goes into the window's location, whoever asks.
  auto url = normalizeInternalBrowserURL(given, false);
  if (!url) {
    alongside();
    return fail(url.error());
  }
  bool alreadyThere = false;
  {
    // Where the window already is (or is loading already), it stays: going there again
    // would only reload it (or, for an address with a fragment, do nothing
    // the page reports).
    std::lock_guard lock(mu_);
    // A failure page stands at the address it failed at: going there again tries again.
    alreadyThere = browserWorld_ && lastInfoAt_ && !pageDocument_.empty() && currentURL_ == *url && !navigationFailure_ &&
                   failedURL_ != *url;
  }
  if (alreadyThere) {
    alongside();
    // Another command's navigation may still be loading it: this one's settle
    // time waits for it as it is.
    if (settle > 0ms)
      if (auto stable = waitForStablePage(limit, settle, true); !stable) return fail(stable.error());
    return status();
  }
  drainPageInfoSignals();
  navigateToURL(*url);
  alongside();
  if (settle <= 0ms) return status();
  const bool guessedHttps = schemeGuessed && url->starts_with("https://");
  // A guessed https gets a few seconds to answer, as an address bar gives
  // it: a server that speaks only http may never finish the handshake.
  auto stable = waitForStablePage(guessedHttps ? std::min(limit, Duration(kGuessedSchemeWait)) : limit, settle, true);
  if (!stable && guessedHttps &&
      (stable.error().kind() == ErrorKind::Refused || stable.error().kind() == ErrorKind::Timeout)) {
    // As an address bar does: a name typed alone that https does not answer is tried over http.
    const std::string plain = "http://" + url->substr(std::string_view("https://").size());
    drainPageInfoSignals();
    navigateToURL(plain, *url);
    stable = waitForStablePage(limit, settle, true);
  }
  if (!stable) return fail(stable.error());
  return status();
}

Status InternalBrowserHost::waitForFirstReport(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (lastInfoAt_ || navigationFailure_) return ok();
    }
    const auto now = Clock::now();
    if (now >= deadline) return fail("tempo esgotado aguardando o carregamento do Navegador Interno", ErrorKind::Timeout);
    if (waitSignal(std::min(deadline, now + kPollStep)) == Woken::Stopped) return fail(std::string(kStopped));
  }
}

Result<InternalBrowserStatus> InternalBrowserHost::historyStep(std::string_view script, std::optional<bool> forward,
                                                               Duration limit, Duration settle) {
  const auto deadline = Clock::now() + limit;
  if (auto s = waitReady(limit); !s) return fail(s.error());
  // A step with nowhere to go leaves the page as it is, and no page reports;
  // one that leads somewhere answers only once that page has reported (on a
  // loaded machine the step may take longer than any quiet time).
  bool leads = !forward.has_value();
  if (WindowShell* shell = deps_.shell ? deps_.shell() : nullptr; shell && forward) {
    auto can = shell->canStepHistory(*forward);
    if (can && !*can) return status();
    leads = can.has_value();
  }
  drainPageInfoSignals();
  // A page may replace its own history's methods: the step runs in the
  // browser's script world, except on the program's own page, which has none.
  const bool onPlaceholder = isInternalBrowserBootstrapURL(currentURLSnapshot());
  const std::uint64_t navigation = beginPendingNavigation("");
  execNavigationJS(std::string(script), onPlaceholder, navigation, "");
  if (!browserWorld_) scheduleBridgeInjection();
  if (leads && settle > 0ms) {
    // A stop ends this wait as it ends the settle's: the step was made.
    if (auto s = waitForFirstReport(deadline); !s && !stopped()) return fail(s.error());
  }
  waitForSettleBestEffort(settle, std::chrono::duration_cast<Duration>(deadline - Clock::now()));
  {
    std::lock_guard lock(mu_);
    if (navigationFailure_) {
      auto failed = navigationFailed(failedURL_, *navigationFailure_);
      navigationFailure_.reset();
      return fail(std::move(failed));
    }
  }
  return status();
}

Result<InternalBrowserStatus> InternalBrowserHost::reload(Duration limit, Duration settle) {
  return historyStep("window.location.reload();", std::nullopt, limit, settle);
}

Result<InternalBrowserStatus> InternalBrowserHost::goBack(Duration limit, Duration settle) {
  return historyStep("history.back();", false, limit, settle);
}

Result<InternalBrowserStatus> InternalBrowserHost::goForward(Duration limit, Duration settle) {
  return historyStep("history.forward();", true, limit, settle);
}

Status InternalBrowserHost::close() {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return ok();
  // The answer goes out first; quitting stops this host and clears its file.
  runTask([shell, delay = deps_.closeDelay] {
    std::this_thread::sleep_for(delay);
    shell->quit();
  });
  return ok();
}

Result<InternalBrowserStatus> InternalBrowserHost::status() {
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!shell) return fail(std::string(kNoWindow));
  auto placement = shell->placement();
  if (!placement) return fail(placement.error());
  InternalBrowserStatus s;
  s.open = true;
  {
    std::lock_guard lock(mu_);
    s.url = trimmedText(currentURL_);
    s.title = trimmedText(currentTitle_);
  }
  s.windowState = placement->minimised ? "minimized" : placement->maximised ? "maximized" : "normal";
  s.x = placement->position.x;
  s.y = placement->position.y;
  s.width = placement->size.width;
  s.height = placement->size.height;
  return s;
}

PageRequestDeps InternalBrowserHost::pageRequestDeps() {
  return PageRequestDeps{
      .inbox = &inbox_,
      // A broken random source leaves an id nobody can answer: the request
      // then times out instead of guessing.
      .newRequestId = [] { return newInternalBrowserToken().value_or(""); },
      .sendHelper = [this] { return sendHelper(); },
      .runScript = [this](const std::string& script) { execJS(script); },
  };
}

Status InternalBrowserHost::ensureOutsidePage(Duration limit) {
  const std::string shown = currentURLSnapshot();
  if (isOutsideURL(shown)) return ok();
  if (!isInternalBrowserBootstrapURL(shown)) return fail(std::string(kNotOutside), ErrorKind::Denied);
  if (auto s = waitReady(limit); !s) return s;
  drainPageInfoSignals();
  navigateToURL("about:blank");
  // Only once the blank page has reported itself: until then a script
  // could still land in the page being left.
  if (auto s = waitForStablePage(limit, kLoadedQuiet); !s) return fail(std::string(kNotOutside), ErrorKind::Denied);
  if (!isOutsideURL(currentURLSnapshot())) return fail(std::string(kNotOutside), ErrorKind::Denied);
  return ok();
}

Result<InternalBrowserScriptResult> InternalBrowserHost::execute(std::string_view script, Duration limit,
                                                                 Duration settle) {
  if (auto s = waitForStablePage(limit, settle); !s) return fail(s.error());
  const auto start = Clock::now();
  if (auto s = ensureOutsidePage(limit); !s) return fail(s.error());
  WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
  if (!browserWorld_ || !shell) return executeInPage(pageRequestDeps(), script, limit);
  // The window runs the script and reads its answer itself: no page
  // message, so nothing the page does can stand in for the answer.
  auto value = shell->evaluatePageScript(std::string(script), limit);
  if (!value) {
    if (stopped()) return fail(std::string(kStopped), ErrorKind::Closed);
    if (Clock::now() - start >= limit)
      return fail("tempo esgotado ao executar JavaScript no Navegador Interno", ErrorKind::Timeout);
    return fail("falha ao executar JavaScript no Navegador Interno: " + value.error().text());
  }
  if (!trimSpace(value->error).empty()) return fail("falha ao executar JavaScript no Navegador Interno: " + value->error);
  return InternalBrowserScriptResult{.url = std::move(value->url),
                                     .title = std::move(value->title),
                                     .resultType = std::move(value->type),
                                     .resultText = std::move(value->text),
                                     .resultJson = std::move(value->json)};
}

Result<InternalBrowserCaptureResult> InternalBrowserHost::capture(Duration limit, Duration settle) {
  if (auto s = waitForStablePage(limit, settle); !s) return fail(s.error());
  // The capture is the browser's own script, in its own script world: no
  // caller's code runs, so the placeholder may be read as any page.
  return captureInPage(pageRequestDeps(), fullPageCapture(), limit);
}

Result<InternalBrowserCaptureResult> InternalBrowserHost::captureTargeted(std::string_view kind, Duration limit,
                                                                          Duration settle) {
  auto fields = targetedCaptureFields(kind);
  if (!fields) return fail(fields.error());
  if (auto s = waitForStablePage(limit, settle); !s) return fail(s.error());
  return captureInPage(pageRequestDeps(), *fields, limit);
}

InternalBrowserRemoteResponse InternalBrowserHost::runCommand(const InternalBrowserRemoteRequest& request) {
  const InternalBrowserWindowOptions options = windowOptionsOf(request);
  const Duration limit = commandTimeLimit(request);
  const Duration settle = commandSettleTime(request);
  const std::string& action = request.action;
  InternalBrowserRemoteResponse out;
  // The page requests answer with a record of their own instead of the status.
  auto answer = [&out](auto result, auto& slot) {
    if (result) {
      out.ok = true;
      slot = std::move(*result);
    } else {
      out.error = result.error().text();
    }
    // Moved: a capture's record holds megabytes.
    return std::move(out);
  };
  if (action == "execute") return answer(execute(request.script, limit, settle), out.execution);
  if (action == "capture") return answer(capture(limit, settle), out.capture);
  if (action == "calibration") return answer(exportCalibration(limit, settle), out.calibration);
  if (action == "export-artifact") return answer(capturePageArtifact(request.artifactKind), out.artifact);
  Result<InternalBrowserStatus> done = fail(std::string(kInvalidBrowserAction), ErrorKind::Invalid);
  std::unique_lock moving(moving_, std::defer_lock);
  if ((action == "open" || action == "navigate") && !moving.try_lock_for(limit))
    done = fail("tempo esgotado aguardando o carregamento do Navegador Interno", ErrorKind::Timeout);
  else if (action == "open") done = open(options, limit, settle);
  else if (action == "navigate") done = navigate(options, limit, settle);
  else if (action == "reload") done = reload(limit, settle);
  else if (action == "back") done = goBack(limit, settle);
  else if (action == "forward") done = goForward(limit, settle);
  else if (action == "status") done = status();
  else if (action == "close") {
    if (auto s = close(); s) done = InternalBrowserStatus{};
    else done = fail(s.error());
  }
  if (done) {
    out.ok = true;
    out.status = std::move(*done);
  } else {
    out.error = done.error().text();
  }
  return out;
}

// --- the control server

void InternalBrowserHost::handleControl(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
  // A page of another site reaches loopback through a name that resolves
  // here (DNS rebinding): only the host's own names are answered.
  const std::string host = lowerASCII(trimSpace(req.header("Host")));
  if (host != ownHost_ && host != ownLocalHost_) return answerText(res, 403, "host não permitido");
  const std::string& path = req.path;
  if (path == "/bridge") return serveBridge(req, res, channel);
  if (path == "/capture-upload") return serveUpload(req, res, channel);
  if (path.empty() || path == "/" || path == "/command") return serveCommand(req, res, channel);
  answerText(res, 404, "404 page not found");
}

void InternalBrowserHost::serveCommand(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
  // Only native code sends commands: no page is ever allowed to read an
  // answer of this route, so it names no cross-origin rights.
  if (req.method == "OPTIONS") return answerEmpty(res, 204);
  if (req.method != "POST") return answerText(res, 405, "metodo nao permitido");
  if (!sameSecretText(trimSpace(req.header("X-Quorvel-Token")), token_)) return answerText(res, 401, "nao autorizado");
  // A command waits as long as its action takes: never on an event thread.
  if (channel.onEventThread()) return channel.runOnWorker();
  auto body = channel.body(kCommandBodyLimit);
  if (!body) return answerText(res, 400, "json invalido: " + body.error().text());
  auto request = decodeRemoteRequest(*body);
  if (!request) return answerText(res, 400, "json invalido: " + request.error().text());
  res.status = 200;
  res.setContent(encodeRemoteResponse(runCommand(*request)), "application/json; charset=utf-8");
}

bool InternalBrowserHost::admitPageRoute(const HttpRequest& req, HttpAnswer& res) {
  setPageCrossOrigin(res);
  if (req.method == "OPTIONS") {
    answerEmpty(res, 204);
    return false;
  }
  if (req.method != "POST") {
    answerText(res, 405, "metodo nao permitido");
    return false;
  }
  if (!sameSecretText(trimSpace(req.queryValue("token")), bridgeToken_)) {
    answerText(res, 401, "nao autorizado");
    return false;
  }
  return true;
}

void InternalBrowserHost::serveBridge(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
  if (!admitPageRoute(req, res)) return;
  if (channel.onEventThread()) return channel.runOnWorker();
  auto body = channel.body(kBridgeMessageLimit);
  if (!body) return answerText(res, 400, "falha ao ler payload: " + body.error().text());
  handleBridgeRaw(*body);
  answerEmpty(res, 204);
}

void InternalBrowserHost::serveUpload(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
  if (!admitPageRoute(req, res)) return;
  const std::string id = trimmedText(req.queryValue("request_id"));
  const std::string field = lowerASCII(trimSpace(req.queryValue("field")));
  if (id.empty() || field.empty()) return answerText(res, 400, "request_id e field sao obrigatorios");
  if (channel.onEventThread()) return channel.runOnWorker();
  auto body = channel.body(kUploadBodyLimit);
  if (!body) return answerText(res, 400, "falha ao ler payload: " + body.error().text());
  if (auto s = storePendingCaptureField(id, field, std::string(*body)); !s) return answerText(res, 400, s.error().text());
  res.status = 200;
  res.setContent("ok", "text/plain; charset=utf-8");
}

}  // namespace quorvel
