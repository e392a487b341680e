/*
 * Stands in for a window and its page without opening either: calls from the program change plain
 * fields and append to lists, while the test triggers what a page or user would do. run() stores
 * the callbacks that pageLoaded() and userCloses() later invoke, so it has to come first for those
 * to have an effect. Operations and handlers registered through bind() and on() are reached by
 * callFromPage() and emitFromPage(). The mutex is not recursive, so code already holding it
 * appends to the lists directly instead of calling record(). Hidden views follow the same pattern,
 * with one log shared by all views of an owner.
 */
#include "tests/support/fake_window_shell.h"

#include <fmt/format.h>

namespace quorvel {

void FakeWindowShell::record(std::string line) {
  std::lock_guard l(mu_);
  calls.push_back(std::move(line));
}

bool FakeWindowShell::has(const std::string& name) const {
  std::lock_guard l(mu_);
  return ops_.contains(name);
}

Result<Json> FakeWindowShell::callFromPage(const std::string& name, const Json& args) {
  // The operation is copied out under the lock and run after its release, because it may call back
  // into this shell, for example emit() or setTitle(), which take the same mutex and would
  // deadlock. An unbound name gives an error instead of a call.
  BoundOperation op;
  {
    std::lock_guard l(mu_);
    auto it = ops_.find(name);
    if (it == ops_.end()) return fail("operação não encontrada: " + name);
    op = it->second;
  }
  auto r = op(args);
  if (!r) return std::unexpected(r.error());
  return Json(*r);
}

// Delivers to the handlers subscribed when the call begins, in order of subscription id. They run
// from a copy with the mutex free, so a handler may call on() or off(); one removed during
// delivery still gets this event.
void FakeWindowShell::emitFromPage(const std::string& event, const Json& data) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, sub] : subs_)
      if (sub.first == event) handlers.push_back(sub.second);
  }
  for (auto& h : handlers) h(data);
}

void FakeWindowShell::pageLoaded() {
  if (callbacks_.domReady) callbacks_.domReady();
}

// beforeClose returning true vetoes the close and leaves the window running. A window that is not
// running reports false and invokes no callback.
bool FakeWindowShell::userCloses() {
  if (!running) return false;
  if (callbacks_.beforeClose && callbacks_.beforeClose()) return false;
  // Cleared before shutdown runs, so a quit() made inside that callback finds the window already
  // closed and does not start shutdown again.
  running = false;
  visible = false;
  if (callbacks_.shutdown) callbacks_.shutdown();
  return true;
}

// Walks one menu level per label: for {"File", "Exit"} the first pass finds "File" and moves to
// its items, the second finds "Exit" and runs its action. An unknown label or an empty path does
// nothing. If labels repeat within a level, the last one wins, as the search does not stop at a
// match.
void FakeWindowShell::chooseMenu(const std::vector<std::string>& path) {
  const AppMenu* level = &menu;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const MenuItem* found = nullptr;
    for (const auto& item : *level)
      if (item.label == path[i]) found = &item;
    if (!found) return;
    if (i + 1 == path.size()) {
      if (found->action) found->action();
      return;
    }
    level = &found->items;
  }
}

void FakeWindowShell::bind(const std::string& name, BoundOperation op) {
  std::lock_guard l(mu_);
  // Binding a name again replaces the earlier operation.
  ops_[name] = std::move(op);
}

std::uint64_t FakeWindowShell::on(const std::string& event, EventHandler handler) {
  std::lock_guard l(mu_);
  // Ids start at 1 and are not reused after off(), so an old id cannot remove a newer
  // subscription.
  auto id = nextSub_++;
  subs_[id] = {event, std::move(handler)};
  return id;
}

void FakeWindowShell::off(std::uint64_t subscription) {
  std::lock_guard l(mu_);
  subs_.erase(subscription);
}

// Only records the event; handlers registered with on() are not called, since those listen for
// events coming from the page.
void FakeWindowShell::emit(const std::string& event, const Json& data) {
  std::lock_guard l(mu_);
  emitted.emplace_back(event, data);
}

Status FakeWindowShell::run(const WindowOptions& o, const WindowCallbacks& callbacks) {
  options = o;
  menu = o.menu;
  title = o.title;
  size = {o.width, o.height};
  visible = !o.startHidden;
  callbacks_ = callbacks;
  // Set before startup runs, so a quit() made inside startup can already close the window.
  running = true;
  if (callbacks_.startup) callbacks_.startup();
  return ok();
}

void FakeWindowShell::quit() {
  record("quit");
  quitRequested = true;
  // quit() goes through the same path as a user's close, so beforeClose can still veto it; "quit"
  // and quitRequested are recorded either way.
  userCloses();
}

void FakeWindowShell::setTitle(const std::string& t) {
  title = t;
  record("setTitle " + t);
}
void FakeWindowShell::setSize(int width, int height) {
  size = {width, height};
  record(fmt::format("setSize {}x{}", width, height));
}
Result<WindowSize> FakeWindowShell::getSize() { return size; }
Result<WindowPosition> FakeWindowShell::getPosition() { return position; }
Result<bool> FakeWindowShell::isMaximised() { return maximised; }
Result<bool> FakeWindowShell::isMinimised() { return minimised; }
void FakeWindowShell::minimise() {
  minimised = true;
  record("minimise");
}
void FakeWindowShell::unminimise() {
  minimised = false;
  record("unminimise");
}
void FakeWindowShell::maximise() {
  maximised = true;
  record("maximise");
}
void FakeWindowShell::unmaximise() {
  maximised = false;
  record("unmaximise");
}
void FakeWindowShell::toggleMaximise() {
  maximised = !maximised;
  record("toggleMaximise");
}
void FakeWindowShell::setPosition(int x, int y) {
  position = {x, y};
  record(fmt::format("setPosition {},{}", x, y));
}
void FakeWindowShell::center() { record("center"); }
void FakeWindowShell::show() {
  visible = true;
  record("show");
}
void FakeWindowShell::hide() {
  visible = false;
  record("hide");
}
void FakeWindowShell::setMenu(const AppMenu& m) {
  menu = m;
  record("setMenu");
}
Status FakeWindowShell::setIcon(const std::string& imageBytes) {
  icons.push_back(imageBytes);
  record("setIcon");
  return ok();
}

// Shared by the three file dialogs; logs the kind and title, such as "openFile Choose", then takes
// the oldest queued answer. The queue is common to all three, so tests must fill it in the order
// the dialogs will open.
Result<std::string> FakeWindowShell::nextDialog(const char* kind, const FileDialogOptions& o) {
  std::lock_guard l(mu_);
  calls.push_back(std::string(kind) + " " + o.title);
  dialogs.push_back(o);
  if (dialogAnswers.empty()) return std::string();
  auto answer = dialogAnswers.front();
  dialogAnswers.pop_front();
  return answer;
}
Result<std::string> FakeWindowShell::openFile(const FileDialogOptions& o) { return nextDialog("openFile", o); }
Result<std::string> FakeWindowShell::saveFile(const FileDialogOptions& o) { return nextDialog("saveFile", o); }
Result<std::string> FakeWindowShell::pickFolder(const FileDialogOptions& o) { return nextDialog("pickFolder", o); }

Result<std::string> FakeWindowShell::messageBox(const MessageBoxOptions& o) {
  std::lock_guard l(mu_);
  calls.push_back("messageBox " + o.title);
  messageBoxes.push_back(o);
  // A queued answer comes first, then the first button offered. With neither, a question answers
  // "Sim" and other kinds answer "OK".
  if (!messageBoxAnswers.empty()) {
    auto answer = messageBoxAnswers.front();
    messageBoxAnswers.pop_front();
    return answer;
  }
  if (!o.buttons.empty()) return o.buttons.front();
  return std::string(o.kind == MessageBoxKind::question ? "Sim" : "OK");
}

Result<std::string> FakeWindowShell::clipboardGetText() {
  // A failed clipboard call leaves no line in the log and the stored text unchanged.
  if (failClipboard) return fail("área de transferência indisponível");
  return clipboard;
}
Status FakeWindowShell::clipboardSetText(const std::string& text) {
  if (failClipboard) return fail("área de transferência indisponível");
  clipboard = text;
  record("clipboardSetText");
  return ok();
}

Result<std::vector<ScreenInfo>> FakeWindowShell::screens() {
  if (!screenList.empty()) return screenList;
  ScreenInfo s;
  s.isCurrent = s.isPrimary = true;
  s.width = s.logicalWidth = 1920;
  s.height = s.logicalHeight = 1080;
  s.geometry = {0, 0, 1920, 1080};
  // The work area is 40 pixels shorter than the screen, 1040 against 1080, so code that confuses
  // the two gives different results.
  s.workArea = {0, 0, 1920, 1040};
  return std::vector<ScreenInfo>{s};
}

Result<Json> FakeWindowShell::runScript(const std::string& js) {
  std::lock_guard l(mu_);
  scripts.push_back(js);
  if (scriptAnswers.empty()) return Json();
  auto answer = scriptAnswers.front();
  scriptAnswers.pop_front();
  return answer;
}

void FakeWindowShell::execScript(const std::string& js) {
  std::lock_guard l(mu_);
  scripts.push_back(js);
  calls.push_back("execScript");
}

// Just the eight-byte PNG signature, with no image data after it. The explicit length sets the
// string's size without relying on a terminator.
Result<std::string> FakeWindowShell::snapshot() { return std::string("\x89PNG\r\n\x1a\n", 8); }

Status FakeWindowShell::openPageChannel(const std::string& event, const std::string& secret) {
  pageChannels.emplace_back(event, secret);
  return ok();
}

Status FakeWindowShell::giveAppPageSecret(const AppPageSecret& given) {
  appSecrets.push_back(given);
  return ok();
}

// Keeps a reference to its owner, whose log, answers and mutex it uses, so the FakeHiddenViews
// must outlive every view it made.
class FakeHiddenView final : public HiddenWebView {
 public:
  FakeHiddenView(FakeHiddenViews& owner, std::size_t n) : owner_(owner), n_(n) {}
  Status navigate(const std::string& url) override {
    record(fmt::format("navigate {} {}", n_, url));
    return ok();
  }
  Result<Json> runScript(const std::string& js) override {
    // record() takes and releases the owner's mutex by itself, so it must finish before the lock
    // below is taken.
    record(fmt::format("runScript {} {}", n_, js));
    std::lock_guard l(owner_.mu_);
    if (owner_.scriptAnswers.empty()) return Json();
    auto answer = owner_.scriptAnswers.front();
    owner_.scriptAnswers.pop_front();
    return answer;
  }
  Status close() override {
    record(fmt::format("close {}", n_));
    return ok();
  }

 private:
  void record(std::string line) {
    std::lock_guard l(owner_.mu_);
    owner_.calls.push_back(std::move(line));
  }
  FakeHiddenViews& owner_;
  std::size_t n_;
};

Result<std::unique_ptr<HiddenWebView>> FakeHiddenViews::create(const HiddenViewOptions& options) {
  std::lock_guard l(mu_);
  if (failCreate) return fail("não foi possível criar a visão oculta");
  made.push_back(options);
  // The size is read after the push, so the first view gets number 1. Closing a view does not
  // remove its entry, which keeps later numbers stable.
  return std::unique_ptr<HiddenWebView>(new FakeHiddenView(*this, made.size()));
}

void FakeHiddenViews::postFromPage(std::size_t view, const std::string& text) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard l(mu_);
    // View numbers start at 1, so 0 and numbers beyond the last view made are ignored; view 1
    // reads made[0].
    if (view == 0 || view > made.size()) return;
    fn = made[view - 1].onMessage;
  }
  if (fn) fn(text);
}

}  // namespace quorvel
