/*
 * Loads a URL in a hidden web view and brings back its final URL, title, HTML and visible text, or
 * an error once the deadline passes. Two scripts run in the page: one reports its address and
 * title as it changes, the other posts a single snapshot. Their messages land in a mutex-guarded
 * page state, where the capture waits first for the reports to go quiet and then for the snapshot
 * bearing its own id. The blocking steps run on a worker, which hands its outcome to the waiting
 * caller through a shared run object that either side may outlive.
 */
#include "skills/web_get/web_get_capture.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/executor.h"
#include "base/identifier.h"
#include "base/json.h"
#include "base/paths.h"
#include "skills/road/skill_jobs.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One shape serves both message kinds: a "pageinfo" fills only url and title, and a failed
// snapshot carries error in place of the page's content. The order of the members matters, because
// parseHostMessage fills them by position.
struct HostMessage {
  std::string kind, captureId, url, title, text, html, error;
};

// Text that is not a JSON object gives nullopt. A field that is absent or not a string becomes
// empty instead of failing the message, so {"kind": 5} parses with an empty kind and
// PageState::handle then drops it.
std::optional<HostMessage> parseHostMessage(const std::string& text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto field = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return HostMessage{field("kind"), field("captureId"), field("url"),  field("title"),
                     field("text"), field("html"),      field("error")};
}

// What the page has told so far. Messages arrive on the views' reader
// thread, which may still be delivering one after the view is closed: the
// state is shared with the handler, never owned by the capture alone.
struct PageState {
  std::mutex mu;
  std::condition_variable changed;
  std::string currentURL, currentTitle;
  Clock::time_point lastInfoAt{};
  // Counts reports so that a waiter can tell a new one from a spurious wakeup or a snapshot's
  // notification, even when the address and title are the same as before.
  std::uint64_t infos = 0;
  // Keyed by capture id. An empty optional means someone is waiting, a filled one means the answer
  // has come, and an absent key means the answer is not wanted.
  std::map<std::string, std::optional<HostMessage>> captures;

  // Parsing comes before the lock, so a large snapshot does not hold up the waiting threads while
  // it is decoded. An unknown kind returns without waking anyone.
  void handle(const std::string& text) {
    auto m = parseHostMessage(text);
    if (!m) return;
    std::lock_guard l(mu);
    if (m->kind == "pageinfo") {
      currentURL = m->url;
      currentTitle = m->title;
      lastInfoAt = Clock::now();
      ++infos;
    } else if (m->kind == "snapshot") {
      auto it = captures.find(m->captureId);
      if (it == captures.end() || it->second) return;  // nobody waits, or already answered
      it->second = std::move(*m);
    } else {
      return;
    }
    changed.notify_all();
  }
};

// Succeeds once a page has reported and no further report has come for `quiet`. With quiet at 800
// ms and the last report 300 ms old it sleeps up to 500 ms; a report in between restarts the count
// from its own arrival. Since the bridge script spaces reports of a changing page 350 ms apart,
// only a longer `quiet` can tell such a page from a still one.
Status waitForStablePage(PageState& page, milliseconds limit, milliseconds quiet) {
  const Clock::time_point end = Clock::now() + limit;
  std::unique_lock l(page.mu);
  for (;;) {
    const auto now = Clock::now();
    const std::uint64_t seen = page.infos;
    auto woken = [&] { return page.infos != seen; };
    if (!page.currentURL.empty()) {
      auto rest = quiet - (now - page.lastInfoAt);
      // Tested before the limit, so a page that is already quiet passes even when no time is left.
      if (rest <= Clock::duration::zero()) return ok();
      auto wait = std::min<Clock::duration>(rest, end - now);
      if (wait <= Clock::duration::zero()) return fail("tempo esgotado aguardando estabilização da página", ErrorKind::Timeout);
      page.changed.wait_for(l, wait, woken);
    } else {
      if (now >= end) return fail("tempo esgotado aguardando carregamento da página", ErrorKind::Timeout);
      page.changed.wait_for(l, std::min<Clock::duration>(end - now, milliseconds(500)), woken);
    }
  }
}

// Closes the view before freeing it, on every path that drops an OwnedView, early error returns
// included.
struct ViewCloser {
  void operator()(HiddenWebView* v) const {
    (void)v->close();
    delete v;
  }
};
using OwnedView = std::unique_ptr<HiddenWebView, ViewCloser>;

// Reaching the web host stands for finding the program's window: tried again
// until it answers, the attempts run out, or the job's deadline passes.
Result<OwnedView> openView(HiddenViews& views, const HiddenViewOptions& viewOptions, Clock::time_point deadline,
                           const WebGetCaptureOptions& options) {
  // Keeps the newest failure, to be attached as the cause if the attempts run out. With no
  // attempts allowed there is none, and the plain not-found error is returned.
  std::optional<Error> last;
  for (int attempt = 0; attempt < options.hostAttempts; ++attempt) {
    if (Clock::now() >= deadline) return fail("tempo esgotado aguardando o navegador oculto", ErrorKind::Timeout);
    try {
      auto view = views.create(viewOptions);
      if (view) return OwnedView(view->release());
      last = view.error();
    } catch (const std::exception& e) {
      // An exception ends the search at once; only an error returned by create() is tried again.
      return fail(std::string("panic ao iniciar o navegador oculto: ") + e.what());
    }
    // The pause is cut to the time left: with a retry of 500 ms and 120 ms to go it sleeps 120 ms,
    // and the next pass reports the timeout.
    auto pause = std::min<Clock::duration>(options.hostRetry, deadline - Clock::now());
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
  }
  Error notFound("janela principal do Quorvel não encontrada para o navegador oculto", ErrorKind::NotFound);
  if (last) return fail(Error::withCause(notFound.text(), *last));
  return fail(notFound);
}

// The snapshot wait ends at the job's deadline too: a page of many
// megabytes takes long to gather, post and read, and the job must not.
Result<WebGetRendered> captureSnapshot(HiddenWebView& view, PageState& page, Clock::time_point deadline,
                                       const WebGetCaptureOptions& options) {
  auto drawn = newSkillJobID();
  if (!drawn) return fail(drawn.error());
  const std::string id = std::move(*drawn);
  {
    std::lock_guard l(page.mu);
    // The empty slot has to exist before the script runs, since PageState::handle throws away a
    // snapshot whose id is not registered.
    page.captures[id];
  }
  // Removes the slot on each way out, so an answer that comes after a timeout is dropped and not
  // stored. It locks the page's mutex itself, so it must stay declared before the unique_lock
  // below: locals are destroyed in reverse order, and the wait's lock is then released first. The
  // other way round, the thread would block on itself.
  struct Unregister {
    PageState& page;
    const std::string& id;
    ~Unregister() {
      std::lock_guard l(page.mu);
      page.captures.erase(id);
    }
  } unregister{page, id};

  if (auto ran = view.runScript(webGetSnapshotScript(id)); !ran)
    return fail(Error::withCause("navegador oculto não está disponível", ran.error()));
  std::unique_lock l(page.mu);
  auto answered = [&] {
    auto it = page.captures.find(id);
    return it != page.captures.end() && it->second.has_value();
  };
  if (!page.changed.wait_until(l, std::min(Clock::now() + options.snapshotWait, deadline), answered))
    return fail("tempo esgotado ao capturar a página no navegador oculto", ErrorKind::Timeout);
  const HostMessage m = *page.captures[id];
  if (!trimSpace(m.error).empty()) return fail("falha na captura do navegador oculto: " + m.error);
  return WebGetRendered{m.url, m.title, m.html, m.text};
}

}  // namespace

// The time allowed for settling: what is left of the job, capped by `bound` and never negative.
// With 12.7 s left and a bound of 30 s it gives 12700 ms; less than one whole millisecond rounds
// down to 0.
milliseconds webGetSettleLimit(Clock::duration left, milliseconds bound) {
  if (left <= Clock::duration::zero()) return milliseconds(0);
  if (left < bound) return std::chrono::duration_cast<milliseconds>(left);
  return bound;
}

// An XDG_CACHE_HOME that is empty or relative counts as unset, so "cache" there leads to
// ".cache/quorvel-webget" under HOME. The folder is only named here; captureSteps creates it.
Result<std::filesystem::path> webGetProfileDir() {
  std::filesystem::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    cache = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("pasta pessoal do usuário desconhecida (HOME)");
    cache = std::filesystem::path(home) / ".cache";
  }
  return cache / "quorvel-webget";
}

// Run again in the same document, the script only sends a fresh report, so observers and listeners
// are not doubled. Watching is tried at once, at DOMContentLoaded and at load, because the body or
// the title may not exist yet at the start; each observer is attached once. A change of title is
// reported immediately, other changes through the timer.
std::string webGetBridgeScript() {
  return R"JS((function () {
  var w = window;
  var post = function (m) {
    try { w.chrome.webview.postMessage(JSON.stringify(m)); } catch (e) {}
  };
  var info = function () {
    post({kind: "pageinfo", url: String(location.href || ""), title: String(document.title || "")});
  };
  if (w.__quorvelWebGetBridgeAttached) { info(); return; }
  w.__quorvelWebGetBridgeAttached = true;
  // At most one report each 350 ms while the page keeps changing: a page
  // that never stops must never look quiet.
  var timer = null;
  var later = function () {
    if (timer) return;
    timer = setTimeout(function () { timer = null; info(); }, 350);
  };
  var watch = function () {
    var root = document.body || document.documentElement;
    if (root && !w.__quorvelWebGetDomObserver) {
      var dom = new MutationObserver(later);
      dom.observe(root, {childList: true, characterData: true, subtree: true});
      w.__quorvelWebGetDomObserver = dom;
    }
    var title = document.querySelector("title");
    if (title && !w.__quorvelWebGetTitleObserver) {
      var t = new MutationObserver(info);
      t.observe(title, {childList: true, characterData: true, subtree: true});
      w.__quorvelWebGetTitleObserver = t;
    }
  };
  var moment = function () {
    try { watch(); } catch (e) {}
    info();
  };
  moment();
  document.addEventListener("DOMContentLoaded", moment, {once: true});
  w.addEventListener("load", moment, true);
})();)JS";
}

// The id goes through dumpJson to become a quoted script literal. A failure while gathering is
// posted under the same id, so the waiter gets its reason instead of running into the timeout. The
// closing "return" makes the text valid only as a function body.
std::string webGetSnapshotScript(const std::string& captureId) {
  return "var captureId = " + dumpJson(Json(captureId)) + R"JS(;
var post = function (m) {
  try { window.chrome.webview.postMessage(JSON.stringify(m)); } catch (e) {}
};
try {
  var body = document.body, root = document.documentElement;
  post({kind: "snapshot", captureId: captureId, url: String(location.href || ""), title: String(document.title || ""),
        text: body ? String(body.innerText || "") : "", html: root ? String(root.outerHTML || "") : ""});
} catch (e) {
  post({kind: "snapshot", captureId: captureId, error: e && e.message ? String(e.message) : String(e)});
}
return null;)JS";
}

namespace {

// Where a capture is, for the text of a deadline that passes while a call
// into the web host has not returned.
enum class Step { Opening, Loading, Capturing };

// Shared by the worker and the waiting caller. `mu` guards `outcome`; `step` is atomic because the
// caller reads it while the worker may still be moving on. The page state has its own shared
// pointer, so the message handler can keep it without keeping the whole run.
struct CaptureRun {
  std::shared_ptr<PageState> page = std::make_shared<PageState>();
  std::atomic<Step> step{Step::Opening};
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<WebGetRendered>> outcome;
};

Result<WebGetRendered> captureSteps(HiddenViews& views, const std::filesystem::path& profileDir,
                                    Clock::time_point deadline, const std::string& url, milliseconds settle,
                                    const WebGetCaptureOptions& options, CaptureRun& run) {
  if (!profileDir.empty()) {
    // A folder left wider by an earlier program is narrowed: the pages' stored data lives there.
    Status made = makePrivateDirs(profileDir);
    if (made) {
      if (auto narrowed = makePrivate(profileDir); !narrowed) made = fail(narrowed.error());
    }
    if (!made) return fail(Error::withCause("falha ao preparar perfil do navegador oculto: " + made.error().text(), made.error()));
  }

  HiddenViewOptions viewOptions;
  viewOptions.profileDir = profileDir;
  viewOptions.documentStartScript = webGetBridgeScript();
  // The handler holds its own reference to the page state, so a message delivered late still finds
  // it alive.
  viewOptions.onMessage = [page = run.page](const std::string& text) { page->handle(text); };
  // Laid out at a desktop size though never shown: the visible text follows the layout.
  viewOptions.width = 1280;
  viewOptions.height = 800;

  auto view = openView(views, viewOptions, deadline, options);
  if (!view) return fail(view.error());
  // Set before the call it describes, so that a navigate() that does not return is reported as
  // loading and not as opening.
  run.step = Step::Loading;
  if (auto went = (*view)->navigate(url); !went)
    return fail(Error::withCause("falha ao inicializar o navegador oculto", went.error()));
  const milliseconds limit = webGetSettleLimit(deadline - Clock::now(), options.settleBound);
  if (auto settled = waitForStablePage(*run.page, limit, settle); !settled) return fail(settled.error());
  run.step = Step::Capturing;
  return captureSnapshot(**view, *run.page, deadline, options);
}

// Called with the run's mutex held, and takes the page's mutex inside it. Code that holds the
// page's mutex must therefore not go on to take the run's, or the two threads could block each
// other.
Error deadlineText(const CaptureRun& run) {
  switch (run.step.load()) {
    case Step::Opening:
      return Error("tempo esgotado aguardando o navegador oculto", ErrorKind::Timeout);
    case Step::Loading: {
      std::lock_guard l(run.page->mu);
      if (run.page->currentURL.empty()) return Error("tempo esgotado aguardando carregamento da página", ErrorKind::Timeout);
      return Error("tempo esgotado aguardando estabilização da página", ErrorKind::Timeout);
    }
    case Step::Capturing:
      break;
  }
  return Error("tempo esgotado ao capturar a página no navegador oculto", ErrorKind::Timeout);
}

}  // namespace

Result<WebGetRendered> captureWebGetWithWebView(HiddenViews& views, Executor& worker,
                                                const std::filesystem::path& profileDir, Clock::time_point deadline,
                                                const std::string& url, milliseconds settle,
                                                const WebGetCaptureOptions& options) {
  // The calls into the web host run on a worker and the job waits for them
  // only up to its deadline: none of them has a limit of its own, and one
  // that never returns must not hold the job. The worker closes the view
  // when its calls are done, whether or not anyone still waits.
  auto run = std::make_shared<CaptureRun>();
  // Strings, paths and options are copied into the task because it may still be running after this
  // function has returned. `views` is taken by reference and has to outlive the task.
  const bool posted = worker.post([run, &views, profileDir, deadline, url, settle, options] {
    Result<WebGetRendered> outcome = fail("falha interna na captura da página");
    try {
      outcome = captureSteps(views, profileDir, deadline, url, settle, options, *run);
    } catch (const std::exception& e) {
      outcome = fail(std::string("falha interna na captura da página: ") + e.what());
    }
    // By now captureSteps has returned and its view is closed, so a caller that receives an
    // outcome does not overlap with that view.
    std::lock_guard l(run->mu);
    run->outcome = std::move(outcome);
    run->done.notify_all();
  });
  if (!posted) return fail("o Quorvel está sendo encerrado", ErrorKind::Closed);
  std::unique_lock l(run->mu);
  // The condition is checked once more when the deadline passes, so an outcome that arrives just
  // then is still returned.
  if (!run->done.wait_until(l, deadline, [&] { return run->outcome.has_value(); })) return fail(deadlineText(*run));
  return std::move(*run->outcome);
}

}  // namespace quorvel
