/*
 * Shows this process's one window through a separate host process and keeps it alive when that
 * host dies. WebHostClient turns each call of the window interface into a message on the link, and
 * first stores in Core whatever a new host would need to show the window again. Core takes the
 * messages that come back: calls, menu choices and close questions go to worker threads, events go
 * through one queue. run() opens the window and then blocks until it is closed, given up or
 * stopped. One mutex guards the shared state and is released before application code runs or a
 * message is sent.
 */
#include "shell/window_client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/build_settings.h"
#include "base/executor.h"
#include "shell/host_executable.h"
#include "shell/host_link.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using webhost::HostLink;
using webhost::Message;

// A host that keeps dying is not started again after this many ends in a minute.
constexpr std::size_t kDeathsBeforeGivingUp = 3;
// Counted back from the newest end. Ends at 0, 30 and 59 seconds make three and the process gives
// up; with ends at 0, 30 and 61 the first has dropped out, two remain and the window is reopened.
constexpr auto kDeathWindow = 60s;
// Calls that run at once; more wait their turn.
constexpr std::size_t kWorkers = 64;

constexpr const char* kReopenedNotice =
    "Esta janela foi reaberta porque o processo que mostra as janelas do Quorvel terminou inesperadamente.";

// Builds the menu's JSON and fills `actions` on the way, so the host only ever holds numbers and
// the functions stay in this process. `nextId` is shared by the whole recursion: with it at 1, a
// submenu of Open, separator, Quit gives Open 1 and Quit 2 and leaves it at 3.
Message menuToJson(const AppMenu& menu, std::map<int, std::function<void()>>& actions, int& nextId) {
  Message out = Message::array();
  for (const auto& item : menu) {
    Message j{{"label", item.label}};
    if (item.separator) {
      j["separator"] = true;
    } else if (!item.items.empty()) {
      // An item with children gets no id, so its own action, if it has one, is not registered. An
      // item whose child list is empty counts as a plain action.
      j["items"] = menuToJson(item.items, actions, nextId);
    } else {
      int id = nextId++;
      // The action may be an empty function; handle() tests for that when the item is chosen.
      actions[id] = item.action;
      j["id"] = id;
    }
    out.push_back(std::move(j));
  }
  return out;
}

Message dialogToJson(const FileDialogOptions& o) {
  Message filters = Message::array();
  for (const auto& f : o.filters) filters.push_back({{"name", f.displayName}, {"pattern", f.pattern}});
  return {{"title", o.title}, {"directory", o.defaultDirectory}, {"filename", o.defaultFilename}, {"filters", filters}};
}

const char* kindName(MessageBoxKind k) {
  switch (k) {
    case MessageBoxKind::info: return "info";
    case MessageBoxKind::warning: return "warning";
    case MessageBoxKind::error: return "error";
    case MessageBoxKind::question: return "question";
  }
  // Reached only by a value that is none of the enumerators.
  return "info";
}

Message messageBoxToJson(const MessageBoxOptions& o) {
  return {{"title", o.title}, {"message", o.message}, {"kind", kindName(o.kind)}, {"buttons", o.buttons},
          {"alwaysOnTop", o.alwaysOnTop}};
}

// A message box for when no host can show one: the host executable shows it
// alone, so this process needs no toolkit of its own.
void showOwnMessageBox(const MessageBoxOptions& options) {
  if (auto s = webhost::showMessageBoxAlone(options); !s)
    std::fprintf(stderr, "%s: %s\n(%s)\n", options.title.c_str(), options.message.c_str(), s.error().text().c_str());
}

// A reply that is not a string, such as null, becomes an empty text and still counts as success;
// only a failed request is an error.
Result<std::string> textOf(Result<Message> r) {
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

// For requests where only success matters: the value of the reply is dropped.
Status statusOf(Result<Message> r) {
  if (!r) return std::unexpected(r.error());
  return ok();
}

// The window of this process: its link to the host, what it needs to open
// the window again when the host dies, and the callbacks of App.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Two steps, because the link's callbacks need a weak pointer and that exists only once a shared
  // pointer owns the object. The pointer is weak so that the link, which Core owns, does not keep
  // Core alive in turn.
  static std::shared_ptr<Core> make() {
    auto core = std::shared_ptr<Core>(new Core);
    std::weak_ptr<Core> weak = core;
    core->link_ = HostLink::make({
        .onMessage = [weak](const Message& m, std::uint64_t generation) {
          if (auto self = weak.lock()) self->handle(m, generation);
        },
        .onLost = [weak](std::uint64_t generation) {
          if (auto self = weak.lock()) self->lost(generation);
        },
    });
    // One worker keeps the events in their order; the executor's stop waits for it.
    core->work_.post([raw = core.get()] { raw->eventLoop(); });
    return core;
  }

  // The client's destructor has usually called stop() already, so stop() and the link's own stop
  // must bear a second call.
  ~Core() { stop(); }

  HostLink& link() { return *link_; }

  void stop() {
    {
      // Set under the mutex although it is a single flag: a waiter that has just tested its
      // condition and is about to sleep would otherwise miss the wake-up below.
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    link_->stop();
    cv_.notify_all();
    eventsCv_.notify_all();
  }

  // Binding a name again replaces its operation. Before the window is open nothing is sent, since
  // open() carries the names; afterwards the full list goes out, not just the new name.
  void bind(const std::string& name, BoundOperation op) {
    bool announce;
    {
      std::lock_guard l(mu_);
      ops_[name] = std::move(op);
      announce = opened_;
    }
    if (announce) link_->post("bind", {{"names", boundNames()}});
  }

  // Takes the mutex itself, and the mutex is not recursive, so callers must have released it.
  Message boundNames() {
    std::lock_guard l(mu_);
    Message names = Message::array();
    for (const auto& [name, _] : ops_) names.push_back(name);
    return names;
  }

  // Ids start at 1 and are not used twice, so a late off() cannot remove somebody else's
  // subscription.
  std::uint64_t on(const std::string& event, EventHandler handler) {
    std::lock_guard l(mu_);
    auto id = nextSub_++;
    subs_[id] = {event, std::move(handler)};
    return id;
  }

  // An unknown id does nothing. An event being delivered at this moment may still reach the
  // handler, because eventLoop() works on a copy of the list.
  void off(std::uint64_t id) {
    std::lock_guard l(mu_);
    subs_.erase(id);
  }

  Message menuJson(const AppMenu& menu) {
    // Held from the clearing to the refilling, so a menu choice finds either the old actions or
    // the new ones. The ids go on counting: after a menu with 1 and 2 the next one starts at 3,
    // and a late choice of 1 from the old menu finds nothing.
    std::lock_guard l(mu_);
    menuActions_.clear();
    options_["menu"] = menuToJson(menu, menuActions_, nextMenuId_);
    return options_["menu"];
  }

  // What the window is now, so that a new host shows it as it was.
  void remember(const char* key, Message value) {
    // Works before run() too: run() overwrites only the keys it sets itself, so a page channel or
    // browser script given earlier is still there when the window opens.
    std::lock_guard l(mu_);
    options_[key] = std::move(value);
  }
  void rememberIcon(std::string b64) {
    std::lock_guard l(mu_);
    icon_ = std::move(b64);
  }

  // Blocks the calling thread for the life of the window. Since opened_ is not reset once set, a
  // second run() after a successful one is refused.
  Status run(const WindowOptions& o, const WindowCallbacks& callbacks) {
    {
      std::lock_guard l(mu_);
      if (opened_) return fail("a janela deste processo já foi aberta");
      callbacks_ = callbacks;
      options_["title"] = o.title;
      options_["width"] = o.width;
      options_["height"] = o.height;
      options_["minWidth"] = o.minWidth;
      options_["minHeight"] = o.minHeight;
      options_["startHidden"] = o.startHidden;
      options_["background"] = {o.background.red, o.background.green, o.background.blue, o.background.alpha};
      options_["lightTheme"] = o.lightTheme;
      options_["url"] = o.startURL;
      options_["accelerated"] = o.acceleratedCompositing;
    }
    menuJson(o.menu);
    auto opened = open("");
    // Leaves before the startup task is posted, so neither startup nor shutdown is called for a
    // window that did not open.
    if (!opened) return fail(opened.error().wrap("não foi possível abrir a janela"));
    // On a worker, so that this thread can go on to wait while startup is still busy.
    if (callbacks.startup) task(callbacks.startup);
    {
      std::unique_lock l(mu_);
      // The condition is tested before sleeping, so a window closed between open() and this line
      // is not missed.
      cv_.wait(l, [&] { return closed_ || lost_ || stopping_; });
    }
    std::string why;
    {
      std::lock_guard l(mu_);
      // Empty after an ordinary close or a stop; lost() fills it only when it gives up.
      why = givenUp_;
    }
    if (!why.empty()) {
      // Nothing can show the window any more: this process says why itself.
      std::fprintf(stderr, "web host: %s\n", why.c_str());
      showOwnMessageBox({.title = std::string(settings::kProductName),
                         .message = why,
                         .kind = MessageBoxKind::error,
                         .buttons = {},
                         .alwaysOnTop = true});
    }
    // Runs on the thread that called run(), after a give-up as well, and then only once the
    // message box is closed.
    if (callbacks.shutdown) callbacks.shutdown();
    // Told already: the process ends with a failure and shows nothing more.
    if (!why.empty()) return fail(why, ErrorKind::Closed);
    return ok();
  }

  // Asks beforeClose on a worker and destroys the window unless the answer is to keep it. Requests
  // that arrive while the question is open are dropped, so quitting twice during a confirmation
  // asks once.
  void quit() {
    bool already;
    {
      std::lock_guard l(mu_);
      already = quitting_;
      quitting_ = true;
    }
    if (already) return;
    task([self = shared_from_this()] {
      bool keep = self->beforeClose();
      {
        std::lock_guard l(self->mu_);
        // Cleared whatever the answer, so that after a "keep" the next quit asks again.
        self->quitting_ = false;
      }
      if (!keep) self->link_->post("destroy");
    });
  }

 private:
  Core() = default;

  // Page calls, menu actions and App callbacks, each on a worker of this
  // window's own: a call that waits holds up no other.
  template <class F>
  void task(F fn) {
    (void)work_.post(std::move(fn));
  }

  // True means the window stays. Without a callback the answer is false and the window may close.
  // The callback is copied out and called without the mutex, since it may wait for the user or
  // call back into this object.
  bool beforeClose() {
    std::function<bool()> fn;
    {
      std::lock_guard l(mu_);
      fn = callbacks_.beforeClose;
    }
    return fn ? fn() : false;
  }

  // Opens the window on the host of this moment, as it was last seen.
  Status open(const std::string& notice) {
    // Works on copies, so the mutex is not held during the request and other threads can go on
    // changing the title or the menu.
    Message options;
    std::string icon;
    {
      std::lock_guard l(mu_);
      options = options_;
      icon = icon_;
    }
    // Put into the copy only: stored in options_, it would show again at each later reopening.
    if (!notice.empty()) options["notice"] = notice;
    auto opened = link_->request("open", {{"options", options}, {"bindings", boundNames()}});
    if (!opened) return std::unexpected(opened.error());
    {
      std::lock_guard l(mu_);
      // From here on bind() announces new names itself, and a lost host leads to a reopening
      // instead of just being noted.
      opened_ = true;
      // Undoes a loss noted before the window was open; left set, it would end the wait in run()
      // at once.
      lost_ = false;
    }
    if (!icon.empty()) link_->post("setIcon", {{"data", icon}});
    return ok();
  }

  // The host went away. A window that is still open comes back on a new
  // host (the same election as at start); one that keeps losing its host
  // gives up, and so does this process.
  void lost(std::uint64_t) {
    std::string why;
    {
      std::lock_guard l(mu_);
      // No window to bring back: it was not opened yet, has closed, or the process is stopping.
      // givenUp_ stays empty, so if run() is waiting it ends without an error message.
      if (!opened_ || closed_ || stopping_) {
        lost_ = true;
        cv_.notify_all();
        return;
      }
      auto now = std::chrono::steady_clock::now();
      deaths_.push_back(now);
      while (!deaths_.empty() && now - deaths_.front() > kDeathWindow) deaths_.pop_front();
      if (deaths_.size() >= kDeathsBeforeGivingUp)
        why = fmt::format("o processo que mostra as janelas terminou {} vezes em menos de um minuto; o {} será fechado",
                          deaths_.size(), settings::kProductName);
    }
    if (why.empty()) {
      std::fprintf(stderr, "web host: the web host ended unexpectedly; starting it again and reopening the window\n");
      // On success nobody is woken: run() keeps waiting and does not notice that the host changed.
      auto s = open(kReopenedNotice);
      if (s) return;
      why = "não foi possível reabrir a janela: " + s.error().text();
    }
    std::lock_guard l(mu_);
    // Written under the same lock as lost_, so run() finds the reason as soon as it wakes.
    givenUp_ = why;
    lost_ = true;
    cv_.notify_all();
  }

  // Sorts what the host sends; unknown types are ignored. Application callbacks are moved to
  // workers, so a slow one does not hold up the next message. Reading a key of a const message
  // requires the key to exist, so the required fields must have been checked before a message gets
  // here.
  void handle(const Message& m, std::uint64_t generation) {
    const auto& type = m["type"].get_ref<const std::string&>();
    if (type == "call") {
      // The message is copied into the task, which outlives this call. The generation goes with it
      // so that the answer is sent for the connection the call came from.
      task([self = shared_from_this(), m, generation] { self->runCall(m, generation); });
    } else if (type == "event" || type == "hiddenMessage") {
      {
        std::lock_guard l(mu_);
        // A queue with one reader, unlike the calls: on separate workers two events could overtake
        // each other.
        events_queue_.push_back(m);
      }
      eventsCv_.notify_one();
    } else if (type == "domReady") {
      std::function<void()> fn;
      {
        std::lock_guard l(mu_);
        fn = callbacks_.domReady;
      }
      if (fn) task(fn);
    } else if (type == "closeRequested") {
      auto id = m["id"].get<std::int64_t>();
      task([self = shared_from_this(), id, generation] {
        bool keep = self->beforeClose();
        (void)self->link_->send({{"type", "result"}, {"id", id}, {"ok", true}, {"value", keep}}, generation);
      });
    } else if (type == "quitRequested") {
      quit();
    } else if (type == "closed") {
      {
        std::lock_guard l(mu_);
        // Also tells lost() that the host may now go away without the window being reopened.
        closed_ = true;
      }
      cv_.notify_all();
    } else if (type == "menu") {
      std::function<void()> fn;
      {
        std::lock_guard l(mu_);
        auto it = menuActions_.find(m["item"].get<int>());
        if (it != menuActions_.end()) fn = it->second;
      }
      if (fn) task(fn);
    }
  }

  // Answers in every case, so the page is not left waiting: an unknown name, a failure and a
  // standard exception each become a result with "ok" false and an error text.
  void runCall(const Message& m, std::uint64_t generation) {
    auto id = m["id"].get<std::int64_t>();
    const std::string name = m["name"].get<std::string>();
    BoundOperation op;
    {
      std::lock_guard l(mu_);
      auto it = ops_.find(name);
      if (it != ops_.end()) op = it->second;
    }
    Message answer{{"type", "result"}, {"id", id}};
    if (!op) {
      answer["ok"] = false;
      answer["error"] = "operação não encontrada: " + name;
    } else {
      Result<OrderedJson> r = fail("falha interna");
      try {
        // A call without arguments reaches the operation as an empty array, so operations need not
        // handle a missing one.
        r = op(m.contains("args") ? Json(m["args"]) : Json::array());
      } catch (const std::exception& e) {
        r = fail(e.what());
      }
      answer["ok"] = r.has_value();
      // A long answer (a catalogue of thousands of apps) crosses the host as
      // one text rather than as a tree the host would read and write again,
      // and after the message as it is rather than escaped inside it. Kept to
      // ASCII, the text is one byte a character in the engine on both sides of
      // the host: one accent anywhere makes the whole string two.
      if (r && link_->hostTakesValueText()) {
        (void)link_->sendWithText(std::move(answer), "valueText",
                                  r->dump(-1, ' ', true, OrderedJson::error_handler_t::replace), generation);
        return;
      }
      // For a host that does not take the separate text: the value travels as JSON inside the
      // message.
      if (r)
        answer["value"] = *r;
      else
        webhost::putError(answer, r.error());
    }
    (void)link_->send(answer, generation);
  }

  // Events are handed to the subscribers in the order they were sent.
  void eventLoop() {
    // Occupies one worker from make() until the stop, which leaves one fewer for calls.
    for (;;) {
      Message m;
      {
        std::unique_lock l(mu_);
        eventsCv_.wait(l, [&] { return !events_queue_.empty() || stopping_; });
        // Tests the queue and not the flag: events already queued at a stop are still delivered
        // before the loop ends.
        if (events_queue_.empty()) return;
        m = std::move(events_queue_.front());
        events_queue_.pop_front();
      }
      if (m["type"] == "hiddenMessage") continue;  // hidden views have links of their own
      std::string event = m["event"].get<std::string>();
      Json data = m.contains("data") ? Json(m["data"]) : Json::array();
      // A text sent beside the event takes the place of its data as the single argument: a "text"
      // of abc reaches the handlers as ["abc"]. Moving it out is fine, as this message is the
      // loop's own.
      if (auto text = m.find("text"); text != m.end() && text->is_string()) {
        data = Json::array();
        data.push_back(std::move(text->get_ref<std::string&>()));
      }
      // Copied so that handlers run without the mutex and may call on() or off() themselves. The
      // map is ordered by id, so they run in the order they subscribed.
      std::vector<EventHandler> handlers;
      {
        std::lock_guard l(mu_);
        for (const auto& [_, sub] : subs_)
          if (sub.first == event) handlers.push_back(sub.second);
      }
      for (auto& h : handlers) {
        // Caught for each handler, so that one that throws neither keeps the event from the others
        // nor ends the loop.
        try {
          h(data);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "event %s: %s\n", event.c_str(), e.what());
        }
      }
    }
  }

  // Set once in make() before the object is handed out, and therefore read without the mutex.
  std::shared_ptr<HostLink> link_;
  // Guards the flags, maps, queue and remembered options below. Not recursive: methods that lock
  // it must not be called while it is held.
  std::mutex mu_;
  // Wakes run(); eventsCv_ wakes the event loop.
  std::condition_variable cv_;
  std::condition_variable eventsCv_;
  bool lost_ = false, closed_ = false, opened_ = false, stopping_ = false, quitting_ = false;
  std::map<std::string, BoundOperation> ops_;
  std::map<std::uint64_t, std::pair<std::string, EventHandler>> subs_;
  std::uint64_t nextSub_ = 1;
  WindowCallbacks callbacks_;
  std::map<int, std::function<void()>> menuActions_;
  int nextMenuId_ = 1;
  std::deque<Message> events_queue_;
  // What open() sends to a host. It starts as an object so that keys can be remembered before
  // run().
  Message options_ = Message::object();
  // In base64 and apart from the options, because open() sends it as a message of its own after
  // the window exists.
  std::string icon_;
  std::deque<std::chrono::steady_clock::time_point> deaths_;
  std::string givenUp_;
  // Last: its stop, before the members above go, waits for the event loop and the calls.
  Executor work_{"page-calls", kWorkers};
};

// Uses the link in two ways: post() for commands whose outcome nobody reads, request() where the
// caller needs a value or an error. State that must survive a change of host goes through
// remember() as well.
class WebHostClient final : public WindowShell {
 public:
  WebHostClient() : core_(Core::make()) {}
  // Dropping the pointer is not enough: tasks still running hold Core too, and the event loop ends
  // only when told to.
  ~WebHostClient() override { core_->stop(); }

  void bind(const std::string& name, BoundOperation op) override { core_->bind(name, std::move(op)); }
  std::uint64_t on(const std::string& event, EventHandler handler) override {
    return core_->on(event, std::move(handler));
  }
  void off(std::uint64_t id) override { core_->off(id); }
  void emit(const std::string& event, const Json& data) override {
    // An event that finds no host is dropped without an error. Data that is not an array is
    // wrapped, so 5 is sent as [5] while [1,2] stays as it is.
    if (!link().connect()) return;
    (void)link().send({{"type", "emit"}, {"event", event}, {"data", data.is_array() ? data : Json::array({data})}});
  }
  void emitToEveryWindow(const std::string& event, const Json& data) override {
    if (!link().connect()) return;
    (void)link().send({{"type", "emit"},
                       {"event", event},
                       {"data", data.is_array() ? data : Json::array({data})},
                       {"windows", "all"}});
  }

  Status run(const WindowOptions& options, const WindowCallbacks& callbacks) override {
    return core_->run(options, callbacks);
  }
  void quit() override { core_->quit(); }

  void setTitle(const std::string& title) override {
    // Remembered before it is sent, so a host that dies in between is followed by one that gets
    // the new title.
    core_->remember("title", title);
    link().post("setTitle", {{"title", title}});
  }
  void setSize(int width, int height) override {
    core_->remember("width", width);
    core_->remember("height", height);
    link().post("setSize", {{"width", width}, {"height", height}});
  }
  Result<WindowSize> getSize() override {
    auto r = link().request("getSize");
    if (!r) return std::unexpected(r.error());
    // A missing or non-integer field reads as 0, so a malformed reply gives a size of 0 and not an
    // error.
    return WindowSize{webhost::intField(*r, "width", 0), webhost::intField(*r, "height", 0)};
  }
  Result<WindowPosition> getPosition() override {
    auto r = link().request("getPosition");
    if (!r) return std::unexpected(r.error());
    return WindowPosition{webhost::intField(*r, "x", 0), webhost::intField(*r, "y", 0)};
  }
  Result<WindowPlacement> placement() override {
    auto r = link().request("getPlacement");
    if (!r) return std::unexpected(r.error());
    return WindowPlacement{.position = {webhost::intField(*r, "x", 0), webhost::intField(*r, "y", 0)},
                           .size = {webhost::intField(*r, "width", 0), webhost::intField(*r, "height", 0)},
                           .minimised = webhost::boolField(*r, "minimised", false),
                           .maximised = webhost::boolField(*r, "maximised", false)};
  }
  Result<bool> isMaximised() override { return boolOf(link().request("isMaximised")); }
  Result<bool> isMinimised() override { return boolOf(link().request("isMinimised")); }
  void minimise() override { link().post("minimise"); }
  void unminimise() override { link().post("unminimise"); }
  void maximise() override { link().post("maximise"); }
  void unmaximise() override { link().post("unmaximise"); }
  void toggleMaximise() override { link().post("toggleMaximise"); }
  void setPosition(int x, int y) override { link().post("setPosition", {{"x", x}, {"y", y}}); }
  void center() override { link().post("center"); }
  void show() override {
    // startHidden doubles as the current visibility, so a reopened window is shown or hidden as it
    // last was.
    core_->remember("startHidden", false);
    link().post("show");
  }
  void hide() override {
    core_->remember("startHidden", true);
    link().post("hide");
  }
  // menuJson() registers the actions before the message leaves, so a choice from the new menu
  // cannot arrive before its action is known.
  void setMenu(const AppMenu& menu) override { link().post("setMenu", {{"menu", core_->menuJson(menu)}}); }
  Status openPageChannel(const std::string& event, const std::string& secret) override {
    // Kept with the window's options: a window reopened on a new host has it again.
    Message channel{{"event", event}, {"secret", secret}};
    // Remembered even if the request then fails: the next host still gets the channel when the
    // window is reopened.
    core_->remember("pageChannel", channel);
    return statusOf(link().request("pageChannel", channel));
  }
  Status giveAppPageSecret(const AppPageSecret& given) override {
    // Kept with the window's options as well; the host answers once the
    // window's next page loads with it.
    Message secret{{"server", given.serverOrigin}, {"app", given.appID}, {"secret", given.secret}};
    core_->remember("appSecret", secret);
    return statusOf(link().request("appSecret", secret));
  }
  Status setIcon(const std::string& imageBytes) override {
    std::string b64 = base64Encode(imageBytes);
    auto r = statusOf(link().request("setIcon", {{"data", b64}}));
    // Remembered only after the host took it, so an image it refused is not sent again at each
    // reopening.
    if (r) core_->rememberIcon(std::move(b64));
    return r;
  }

  Result<std::string> openFile(const FileDialogOptions& o) override {
    return textOf(link().request("openFile", dialogToJson(o)));
  }
  Result<std::string> saveFile(const FileDialogOptions& o) override {
    return textOf(link().request("saveFile", dialogToJson(o)));
  }
  Result<std::string> pickFolder(const FileDialogOptions& o) override {
    return textOf(link().request("pickFolder", dialogToJson(o)));
  }
  Result<std::string> messageBox(const MessageBoxOptions& o) override {
    return textOf(link().request("messageBox", messageBoxToJson(o)));
  }

  Result<std::string> clipboardGetText() override { return textOf(link().request("clipboardGet")); }
  Status clipboardSetText(const std::string& text) override {
    return statusOf(link().request("clipboardSet", {{"text", text}}));
  }
  Result<std::vector<ScreenInfo>> screens() override {
    auto r = link().request("screens");
    if (!r) return std::unexpected(r.error());
    std::vector<ScreenInfo> out;
    // A reply of another kind gives an empty list and counts as success; entries that are not
    // objects are skipped below.
    if (!r->is_array()) return out;
    auto rect = [](const Message& s, const char* key) {
      auto it = s.find(key);
      if (it == s.end() || !it->is_object()) return Rect{};
      return Rect{webhost::intField(*it, "x", 0), webhost::intField(*it, "y", 0), webhost::intField(*it, "width", 0), webhost::intField(*it, "height", 0)};
    };
    for (const auto& s : *r) {
      if (!s.is_object()) continue;
      ScreenInfo info;
      info.isCurrent = webhost::boolField(s, "isCurrent", false);
      info.isPrimary = webhost::boolField(s, "isPrimary", false);
      info.width = webhost::intField(s, "width", 0);
      info.height = webhost::intField(s, "height", 0);
      info.logicalWidth = webhost::intField(s, "logicalWidth", 0);
      info.logicalHeight = webhost::intField(s, "logicalHeight", 0);
      info.geometry = rect(s, "geometry");
      info.workArea = rect(s, "workArea");
      out.push_back(info);
    }
    return out;
  }

  Result<Json> runScript(const std::string& js) override {
    auto r = link().request("runScript", {{"js", js}});
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  }
  void execScript(const std::string& js) override { link().post("execScript", {{"js", js}}); }
  Result<bool> canStepHistory(bool forward) override {
    return boolOf(link().request("canStepHistory", {{"forward", forward}}));
  }
  void execBrowserScript(const std::string& js) override {
    link().post("execScript", {{"js", js}, {"browserWorld", true}});
  }
  void execNavigationScript(const std::string& js, std::uint64_t serial, const std::string& target,
                            bool browserWorld) override {
    link().post("execScript", {{"js", js}, {"browserWorld", browserWorld}, {"navigation", serial}, {"target", target}});
  }
  Result<Json> runBrowserScript(const std::string& js) override {
    auto r = link().request("runScript", {{"js", js}, {"browserWorld", true}});
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  }
  Status setBrowserScript(const std::string& js) override {
    // Kept with the window's options, as the page channel is.
    core_->remember("browserScript", js);
    return statusOf(link().request("browserScript", {{"js", js}}));
  }
  Result<PageScriptValue> evaluatePageScript(const std::string& script, std::chrono::milliseconds limit) override {
    // At least 1 ms goes out: a limit of 0 or below is sent as 1.
    auto r = link().request("evaluatePage", {{"script", script}, {"limitMs", std::max<std::int64_t>(1, limit.count())}});
    if (!r) return std::unexpected(r.error());
    // Absent or non-text fields become empty strings, so a script's own error is found in `error`,
    // not in the Result.
    auto text = [&](const char* key) { return webhost::textField(*r, key); };
    return PageScriptValue{.url = text("url"),
                           .title = text("title"),
                           .type = text("type"),
                           .text = text("text"),
                           .json = text("json"),
                           .error = text("error")};
  }
  // The image crosses as base64 text. A failed request and a text that does not decode are both
  // errors.
  Result<std::string> snapshot() override {
    auto r = textOf(link().request("snapshot"));
    if (!r) return r;
    auto png = base64Decode(*r);
    if (!png) return fail("o host de janelas mandou uma imagem ilegível");
    return *png;
  }

  Result<std::optional<RuntimeVersion>> hostWebKitVersion() {
    // Connects first, as the version comes from the link to a host. No connection is an error; a
    // host that gives no list of three parts is a success with an empty optional.
    if (auto s = link().connect(); !s) return std::unexpected(s.error());
    const Message v = link().hostWebKit();
    if (!v.is_array() || v.size() != 3) return std::optional<RuntimeVersion>();
    // A part that is not an unsigned number reads as 0: [7, "x", 3] gives 7, 0, 3.
    auto part = [&](std::size_t i) { return v[i].is_number_unsigned() ? v[i].get<unsigned>() : 0u; };
    return std::optional<RuntimeVersion>(RuntimeVersion{part(0), part(1), part(2)});
  }

 private:
  static Result<bool> boolOf(Result<Message> r) {
    if (!r) return std::unexpected(r.error());
    // Anything but a JSON true, a number included, reads as false.
    return r->is_boolean() && r->get<bool>();
  }
  HostLink& link() { return core_->link(); }

  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<WindowShell> makeWindowShell() { return std::make_unique<WebHostClient>(); }

Result<std::optional<RuntimeVersion>> hostWebKitVersion(WindowShell& shell) {
  // The interface can have other implementations, and only this one has a host to ask.
  auto* client = dynamic_cast<WebHostClient*>(&shell);
  if (!client) return fail("esta janela não é mostrada por um host de janelas");
  return client->hostWebKitVersion();
}

void showStandaloneMessageBox(const MessageBoxOptions& options) {
  // A client for this one box, with no window opened. If the host goes away, Core only notes it
  // and starts no reopening.
  WebHostClient client;
  if (auto r = client.messageBox(options); !r) {
    // Written before the second attempt, so the text is on stderr even if no box can be shown at
    // all.
    std::fprintf(stderr, "%s: %s\n(%s)\n", options.title.c_str(), options.message.c_str(), r.error().text().c_str());
    // With no host to show it, the host executable shows it alone.
    showOwnMessageBox(options);
  }
}

}  // namespace quorvel
