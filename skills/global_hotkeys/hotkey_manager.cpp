/*
 * Serves hotkey commands and key presses on one thread. Callers go through send, which queues a
 * command under the mutex, starts the thread on first use and blocks on the command's promise. run
 * takes the commands one by one, lets its Thread object change the table and the grabs, and pumps
 * the grabber for presses in between. A press runs the fire handler on a thread of its own, so
 * that handler may send commands too. On closing, commands still queued are answered with an
 * error.
 */
#include "skills/global_hotkeys/hotkey_manager.h"

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "skills/global_hotkeys/hotkey_accelerator.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// How long one pass waits for a press before it looks at the commands again.
constexpr auto kPass = 20ms;

struct Entry {
  HotkeyRegistration registration;  // accelerator in canonical form
  int nativeId = 0;
  std::uint32_t keysym = 0;
  unsigned modifiers = 0;
};

// Removing a task joins its thread. The flag is shared with the running lambda and tells the
// hotkey thread when that join will be short.
struct FireTask {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

}  // namespace

// What only the hotkey thread touches: the grabber, the table, the ids.
class HotkeyManager::Thread {
 public:
  Thread(const GlobalHotkeyGrabberFactory& make, const HotkeyFireHandler& fire) : fire_(fire) {
    // Without a grabber the object still works: openError_ keeps the reason, add reports it, and
    // list, remove and clear answer from an empty table.
    if (!make) {
      openError_ = Error("sem acesso às teclas do sistema", ErrorKind::NotInstalled);
      return;
    }
    auto grabber = make();
    if (grabber) grabber_ = std::move(*grabber);
    else openError_ = grabber.error();
  }

  bool hasGrabber() const { return grabber_ != nullptr; }

  Result<OrderedJson> handle(const Command& c) {
    switch (c.action) {
      case Action::Add: return add(c.registration);
      case Action::Remove: return remove(c.id);
      case Action::List: return list();
      case Action::Clear: return clear();
    }
    return fail("comando desconhecido");
  }

  // Presses until none is pending, the first wait bounded by `first`.
  void pump(std::chrono::milliseconds first) {
    // Finished tasks are dropped on each pass, so their threads do not pile up.
    reapFireTasks();
    // Only the first wait may block; later rounds use 0 ms, so pending presses are drained without
    // holding up the next command.
    for (auto wait = first;; wait = 0ms) {
      auto event = grabber_->waitForEvent(wait);
      if (!event) return;
      onEvent(*event);
    }
  }

 private:
  Result<OrderedJson> add(const HotkeyRegistration& in) {
    // Parsing comes before the old entry is touched, so an unreadable accelerator leaves an
    // existing registration in force.
    auto parsed = parseHotkeyAccelerator(in.accelerator);
    if (!parsed) return fail(parsed.error());
    // The old combination goes first, and with it the entry: should the new
    // grab fail, no entry is left pointing at a grab that is gone.
    if (auto old = table_.find(in.id); old != table_.end()) {
      if (grabber_) (void)grabber_->ungrab(old->second.nativeId);
      held_.erase(old->second.nativeId);
      table_.erase(old);
    }
    // Ids start at 1001 and are not reused, so a late event of an old grab cannot match a newer
    // registration.
    const int nativeId = ++nextId_;  // used up even when the grab fails
    auto keysym = hotkeyX11Keysym(parsed->virtualKey);
    if (!grabber_) return fail(openError_.wrap(kHotkeyGrabFailed));
    if (!keysym) return fail(Error(std::string(kHotkeyGrabFailed)));
    // The entry with this id is already gone, so registering the same id and combination again
    // does not clash with itself. Keysym and modifiers are compared, not texts: "alt-ctrl-b"
    // clashes with "Ctrl+Alt+B".
    for (const auto& [id, e] : table_) {
      // One process never holds a combination twice; the system would not
      // tell which registration a press belongs to.
      if (e.keysym == keysym->value && e.modifiers == parsed->modifiers)
        return fail(Error("a combinação já está registrada com o id " + id, ErrorKind::InUse)
                        .wrap(kHotkeyGrabFailed));
    }
    if (auto grabbed = grabber_->grab(nativeId, keysym->value, parsed->modifiers); !grabbed)
      return fail(grabbed.error().wrap(kHotkeyGrabFailed));
    Entry entry{in, nativeId, keysym->value, parsed->modifiers};
    entry.registration.accelerator = parsed->canonical;
    // The record is made after the canonical text is set and before the entry is moved away.
    auto object = hotkeyRecord(entry.registration);
    table_.insert_or_assign(in.id, std::move(entry));
    return object;
  }

  Result<OrderedJson> remove(const std::string& id) {
    auto it = table_.find(id);
    // An unknown id is no error; the reply just says that nothing was removed.
    if (it == table_.end()) return OrderedJson{{"id", id}, {"removed", false}};
    auto released = release(it->second.nativeId);
    // When the release fails the entry stays in the table, so the app can still list it and try
    // again.
    if (!released) return fail(released.error());
    table_.erase(it);
    return OrderedJson{{"id", id}, {"removed", *released}};
  }

  OrderedJson list() const {
    OrderedJson hotkeys = OrderedJson::array();
    for (const auto& [id, e] : table_) hotkeys.push_back(hotkeyRecord(e.registration));
    // Counted before the array is moved into the reply.
    const auto count = hotkeys.size();
    return OrderedJson{{"hotkeys", std::move(hotkeys)}, {"count", count}};
  }

  Result<OrderedJson> clear() {
    int removed = 0;
    for (auto it = table_.begin(); it != table_.end();) {
      auto released = release(it->second.nativeId);
      // Stops at the first failure. With three entries and the second failing, the first is gone,
      // the other two stay listed, and the caller gets the error instead of a count.
      if (!released) return fail(released.error());
      if (*released) ++removed;
      it = table_.erase(it);
    }
    return OrderedJson{{"removed", removed}};
  }

  Result<bool> release(int nativeId) {
    if (!grabber_) return false;
    auto released = grabber_->ungrab(nativeId);
    if (!released) return fail(released.error().wrap(kHotkeyReleaseFailed));
    // This id will not be used again, so a held mark left behind would serve nothing.
    held_.erase(nativeId);
    return *released;
  }

  void onEvent(const GlobalKeyEvent& event) {
    if (!event.pressed) {
      held_.erase(event.id);
      return;
    }
    // A key held down repeats its press; the app hears it once.
    if (!held_.insert(event.id).second) return;
    // Events carry the native id while the table is keyed by the app's id, hence the search.
    for (const auto& [id, e] : table_) {
      if (e.nativeId != event.id) continue;
      if (!fire_) return;
      auto& task = fireTasks_.emplace_back();
      // The lambda owns copies, so replacing or removing the entry meanwhile does not change what
      // the handler sees. Calling the handler on the hotkey thread itself would deadlock once it
      // sent a command, as that thread has to give the answer.
      task.thread = std::jthread([fire = fire_, registration = e.registration, done = task.done] {
        fire(registration);
        *done = true;
      });
      return;
    }
  }

  void reapFireTasks() {
    fireTasks_.remove_if([](const FireTask& t) { return t.done->load(); });
  }

  HotkeyFireHandler fire_;
  std::unique_ptr<GlobalHotkeyGrabber> grabber_;
  Error openError_{""};
  std::map<std::string, Entry> table_;  // by id, in byte order
  std::set<int> held_;                  // native ids pressed and not yet released
  int nextId_ = 1000;
  std::list<FireTask> fireTasks_;  // joined when the thread ends
};

OrderedJson hotkeyRecord(const HotkeyRegistration& r) {
  return OrderedJson{{"id", r.id},
                     {"accelerator", r.accelerator},
                     {"function_name", r.functionName},
                     {"target", r.functionName},
                     {"window_action", r.windowAction},
                     {"payload", r.payload ? *r.payload : OrderedJson(nullptr)}};
}

HotkeyManager::HotkeyManager(GlobalHotkeyGrabberFactory grabber, HotkeyFireHandler fire)
    : makeGrabber_(std::move(grabber)), fire_(std::move(fire)) {}

HotkeyManager::~HotkeyManager() { stop(); }

Result<HotkeyReply> HotkeyManager::registerHotkey(HotkeyRegistration registration) {
  return send(Action::Add, std::move(registration), {}, kHotkeyRegistered);
}
Result<HotkeyReply> HotkeyManager::unregisterHotkey(std::string id) {
  return send(Action::Remove, {}, std::move(id), kHotkeyRemoved);
}
Result<HotkeyReply> HotkeyManager::list() { return send(Action::List, {}, {}, kHotkeysListed); }
Result<HotkeyReply> HotkeyManager::clear() { return send(Action::Clear, {}, {}, kHotkeysCleared); }

Result<HotkeyReply> HotkeyManager::send(Action action, HotkeyRegistration registration, std::string id,
                                        std::string_view message) {
  std::future<Result<OrderedJson>> answer;
  {
    // The closed test, the thread start and the queueing share one lock: a command is either
    // refused or in the queue where the closing code finds it.
    std::lock_guard lock(mu_);
    if (closed_) return fail(std::string(kHotkeyManagerStopped), ErrorKind::Closed);
    if (!started_) {
      started_ = true;
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    auto& command = commands_.emplace_back(Command{action, std::move(registration), std::move(id), {}});
    // The future is taken under the lock, because afterwards the thread may move the command out
    // of the queue and leave this reference dangling.
    answer = command.reply.get_future();
  }
  // This wakes a thread that has no grabber. With one, the thread waits in the grabber and sees
  // the command after its pass, at most about 20 ms later if no press keeps it busy.
  wake_.notify_all();
  // Waits without the mutex, which the thread needs to fetch the command.
  auto result = answer.get();
  if (!result) return fail(result.error());
  return HotkeyReply{std::string(message), std::move(*result)};
}

void HotkeyManager::stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the join, so that no later send can start a thread.
    closed_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // Commands sent before the thread started or after it ended still answer.
  std::deque<Command> left;
  {
    std::lock_guard lock(mu_);
    left.swap(commands_);
  }
  for (auto& c : left) c.reply.set_value(fail(std::string(kHotkeyManagerStopped), ErrorKind::Closed));
}

void HotkeyManager::run(std::stop_token stop) {
  // Built here so that the grabber is made, used and destroyed on this one thread.
  Thread state(makeGrabber_, fire_);
  while (!stop.stop_requested()) {
    std::optional<Command> command;
    bool more = false;
    {
      std::unique_lock lock(mu_);
      // Without a grabber there is nothing to pump, so the pause happens here; otherwise pump does
      // the waiting.
      if (!state.hasGrabber())
        wake_.wait_for(lock, stop, kPass, [&] { return !commands_.empty(); });
      if (!commands_.empty()) {
        // Moved out so that the command runs without the lock and other callers can go on
        // queueing.
        command.emplace(std::move(commands_.front()));
        commands_.pop_front();
        more = !commands_.empty();
      }
    }
    if (command) command->reply.set_value(state.handle(*command));
    // While commands remain the wait is zero: three queued commands are followed by waits of 0, 0
    // and 20 ms.
    if (state.hasGrabber()) state.pump(more ? 0ms : std::chrono::milliseconds(kPass));
  }
  // Fire tasks may be waiting on a command of their own: answer those before
  // `state` joins them.
  std::deque<Command> left;
  {
    std::lock_guard lock(mu_);
    // Closing and emptying the queue under one lock leaves no gap in which a fire task could queue
    // a command that nobody answers.
    closed_ = true;
    left.swap(commands_);
  }
  for (auto& c : left) c.reply.set_value(fail(std::string(kHotkeyManagerStopped), ErrorKind::Closed));
}

}  // namespace quorvel
