/*
 * Drives the hotkey manager against a fake grabber, so no display or real key press is needed. The
 * test sends commands from its own thread; the manager's thread makes the grabber through the
 * factory it was given, and grabs, releases and waits for events through it. Desktop carries the
 * fake's records one way and scripted refusals and key events the other, and Fired collects what
 * the fire handler receives. Each has its own mutex, because both sides touch them. A test that
 * counts fires waits until the events are taken, then stops the manager, and only then reads the
 * list.
 */
#include "skills/global_hotkeys/hotkey_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "skills/global_hotkeys/hotkey_accelerator.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// What the grabber of the manager's thread saw, shared with the test thread.
struct Desktop {
  // Guards the fields below once the manager's thread is running.
  std::mutex mu;
  // Signalled both when events are added and when one is taken, since the grabber waits for the
  // first and the test for the second; hence notify_all.
  std::condition_variable changed;
  // Grab number to keysym and modifier bits, for the grabs held right now.
  std::map<int, std::pair<std::uint32_t, unsigned>> grabs;
  // Attempts in order, written before the outcome is known, so a refused grab or release shows
  // here as well.
  std::vector<std::string> calls;
  // Combinations that grab refuses as taken. They must be written as the manager passes them:
  // lower-case keysym, then modifier bits.
  std::set<std::pair<std::uint32_t, unsigned>> heldElsewhere;
  // Grab numbers whose release fails.
  std::set<int> refuseRelease;
  std::deque<GlobalKeyEvent> events;
  // Threads that ran the factory, grab or ungrab; a single entry shows that they all ran on one
  // thread.
  std::set<std::thread::id> threads;
  int made = 0;
  bool destroyed = false;

  // The whole batch goes in under one lock, so its order is kept and the grabber never sees half
  // of it.
  void press(std::initializer_list<GlobalKeyEvent> keys) {
    std::lock_guard lock(mu);
    events.insert(events.end(), keys);
    changed.notify_all();
  }
  // Returns once the last event has been taken from the queue, which is earlier than the end of
  // its handling. A test that goes on to read the fired list must stop the manager first. A
  // timeout here records a failure but returns only from this helper, not from the test.
  void waitUntilDrained() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return events.empty(); }));
  }
};

// Stands in for the X11 side. It keeps its records in the shared Desktop and not in itself, so a
// test can still read them after the manager has destroyed the grabber.
class RecordingGrabber : public GlobalHotkeyGrabber {
 public:
  explicit RecordingGrabber(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}
  ~RecordingGrabber() override {
    std::lock_guard lock(d_->mu);
    d_->destroyed = true;
  }
  Status grab(int id, std::uint32_t keysym, unsigned modifiers) override {
    std::lock_guard lock(d_->mu);
    d_->threads.insert(std::this_thread::get_id());
    d_->calls.push_back("grab " + std::to_string(id));
    // The InUse kind matters as much as the text: the manager is expected to hand it on to the
    // caller.
    if (d_->heldElsewhere.contains({keysym, modifiers})) return fail("BadAccess", ErrorKind::InUse);
    d_->grabs[id] = {keysym, modifiers};
    return ok();
  }
  Result<bool> ungrab(int id) override {
    std::lock_guard lock(d_->mu);
    d_->threads.insert(std::this_thread::get_id());
    d_->calls.push_back("ungrab " + std::to_string(id));
    // A refused release leaves the grab in the map, as a real one would stay in force.
    if (d_->refuseRelease.contains(id)) return fail("BadValue");
    // True only if the number was held; releasing an unknown number is an answer of false, not an
    // error.
    return d_->grabs.erase(id) == 1;
  }
  std::optional<GlobalKeyEvent> waitForEvent(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(d_->mu);
    // The wait gives up the lock, so press can add events meanwhile. At the timeout the caller
    // gets nothing back and regains control without a key.
    d_->changed.wait_for(lock, timeout, [&] { return !d_->events.empty(); });
    if (d_->events.empty()) return std::nullopt;
    auto e = d_->events.front();
    d_->events.pop_front();
    // Wakes waitUntilDrained, which is watching for the queue to become empty.
    d_->changed.notify_all();
    return e;
  }

 private:
  std::shared_ptr<Desktop> d_;
};

struct Fired {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<HotkeyRegistration> list;
};

// The manager is declared last on purpose: its two functions copy the pointers above it, and it is
// destroyed first, while the records are still there.
struct Fixture {
  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  std::shared_ptr<Fired> fired = std::make_shared<Fired>();
  HotkeyManager manager{
      [d = desktop]() -> Result<std::unique_ptr<GlobalHotkeyGrabber>> {
        {
          // The block ends the lock before the grabber is built, so its constructor never runs
          // with the mutex held.
          std::lock_guard lock(d->mu);
          ++d->made;
          d->threads.insert(std::this_thread::get_id());
        }
        return std::make_unique<RecordingGrabber>(d);
      },
      [f = fired](const HotkeyRegistration& r) {
        std::lock_guard lock(f->mu);
        // Stores a copy, so the entry does not depend on the reference after the handler returns.
        f->list.push_back(r);
        f->arrived.notify_all();
      }};

  // Hands out a copy taken under the lock, because the manager's thread may still be adding calls.
  std::vector<std::string> calls() {
    std::lock_guard lock(desktop->mu);
    return desktop->calls;
  }
};

// A registration for tests that care only about the id and the combination. The accelerator is
// passed as typed, so bringing it to canonical form is left to the manager, and the missing
// payload is listed as null.
HotkeyRegistration hotkey(std::string id, std::string accelerator) {
  return {std::move(id), std::move(accelerator), "onKey", "none", std::nullopt};
}

// Compares the dumped text, so the order of keys is part of the contract, down to the payload:
// {"z":1,"a":2} must not come back sorted. The target repeats the function name, and the listing
// goes by id, "a" before "b" although "b" was registered first.
TEST(HotkeyManager, AnswersTheFourCommandsWithTheirObjects) {
  Fixture f;
  auto added = f.manager.registerHotkey(
      {"b", "ctrl+alt+b", "abrir", "restore", OrderedJson::parse(R"({"z":1,"a":2})")});
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->message, "Tecla de atalho registrada.");
  EXPECT_EQ(added->result.dump(),
            R"({"id":"b","accelerator":"Ctrl+Alt+B","function_name":"abrir","target":"abrir",)"
            R"("window_action":"restore","payload":{"z":1,"a":2}})");
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Shift-F5")));

  struct Case {
    Result<HotkeyReply> reply;
    std::string_view message, result;
  };
  // The commands run while this array is being filled, from top to bottom, and the loop below only
  // compares. The rows therefore depend on each other: after "a" is removed only "b" is left, so
  // the first clear reports 1 and the second 0. Moving a row changes the answers of those after
  // it.
  const Case cases[] = {
      {f.manager.list(), "Teclas de atalho listadas.",
       R"({"hotkeys":[{"id":"a","accelerator":"Shift+F5","function_name":"onKey","target":"onKey",)"
       R"("window_action":"none","payload":null},{"id":"b","accelerator":"Ctrl+Alt+B",)"
       R"("function_name":"abrir","target":"abrir","window_action":"restore","payload":{"z":1,"a":2}}],)"
       R"("count":2})"},
      {f.manager.unregisterHotkey("nada"), "Tecla de atalho removida.", R"({"id":"nada","removed":false})"},
      {f.manager.unregisterHotkey("a"), "Tecla de atalho removida.", R"({"id":"a","removed":true})"},
      {f.manager.clear(), "Teclas de atalho removidas.", R"({"removed":1})"},
      {f.manager.list(), "Teclas de atalho listadas.", R"({"hotkeys":[],"count":0})"},
      {f.manager.clear(), "Teclas de atalho removidas.", R"({"removed":0})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.reply) << c.reply.error().text();
    EXPECT_EQ(c.reply->message, c.message);
    EXPECT_EQ(c.reply->result.dump(), c.result);
  }
  // Declared after the fixture, this lock is released before the manager is destroyed, whose
  // grabber takes the same mutex in its destructor.
  std::lock_guard lock(f.desktop->mu);
  EXPECT_TRUE(f.desktop->grabs.empty());
}

// The grammar is checked before a number is taken, so "Ctrl+A+B" makes no call and uses none. The
// refused Ctrl+X does use 1002, and the next registration gets 1003.
TEST(HotkeyManager, NumbersGrabsFrom1001AndAFailedGrabUsesItsNumber) {
  Fixture f;
  // Written without the lock because no command has been sent yet, and the manager's thread starts
  // with the first one.
  f.desktop->heldElsewhere.insert({0x78, kHotkeyControl});  // Ctrl+X, another program's
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Ctrl+Alt+B")));
  auto grammar = f.manager.registerHotkey(hotkey("b", "Ctrl+A+B"));
  ASSERT_FALSE(grammar);
  EXPECT_EQ(grammar.error().text(), "accelerator deve ter apenas uma tecla principal");
  auto refused = f.manager.registerHotkey(hotkey("c", "ctrl+x"));
  ASSERT_FALSE(refused);
  // The grabber's own text follows the manager's prefix, and its kind passes through unchanged.
  EXPECT_EQ(refused.error().text(), "não foi possível registrar a tecla de atalho: BadAccess");
  EXPECT_EQ(refused.error().kind(), ErrorKind::InUse);
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("d", "Win+Space")));
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"grab 1001", "grab 1002", "grab 1003"}));
  std::lock_guard lock(f.desktop->mu);
  // 0x62 is the keysym of lower-case b, and 3 is Alt 1 plus Ctrl 2.
  EXPECT_EQ(f.desktop->grabs.at(1001), (std::pair<std::uint32_t, unsigned>{0x62, 3}));
  EXPECT_EQ(f.desktop->grabs.at(1003), (std::pair<std::uint32_t, unsigned>{0x20, kHotkeyWin}));
}

TEST(HotkeyManager, ReRegisteringAnIdReplacesItsCombination) {
  Fixture f;
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Ctrl+1")));
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Ctrl+2")));
  // The old grab is released before the new one is tried, and the replacement gets a fresh number
  // instead of reusing 1001.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"grab 1001", "ungrab 1001", "grab 1002"}));
  auto listed = f.manager.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->result["count"], 1);
  EXPECT_EQ(listed->result["hotkeys"][0]["accelerator"], "Ctrl+2");

  // The old combination is gone from the table: a press of it reaches nobody.
  f.desktop->press({{1001, true}, {1001, false}, {1002, true}});
  f.desktop->waitUntilDrained();
  // After the stop no handler can still be adding to the list, so it is read below without its
  // lock.
  f.manager.stop();
  ASSERT_EQ(f.fired->list.size(), 1u);
  EXPECT_EQ(f.fired->list[0].accelerator, "Ctrl+2");
}

// This follows from releasing first: once "Ctrl+1" is given up and "Alt+Q" refused, the id has
// nothing left. Its removal then answers false, not an error, and the manager does not try to
// restore the old combination.
TEST(HotkeyManager, AFailedReRegistrationLeavesNoEntryBehind) {
  Fixture f;
  f.desktop->heldElsewhere.insert({0x71, kHotkeyAlt});  // Alt+Q
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Ctrl+1")));
  ASSERT_FALSE(f.manager.registerHotkey(hotkey("a", "Alt+Q")));
  auto listed = f.manager.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->result["count"], 0);
  auto removed = f.manager.unregisterHotkey("a");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->result["removed"], false);
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("b", "Ctrl+1")));  // its old combination is free again
}

// Combinations are compared after parsing, so "alt+ctrl+k" clashes with "Ctrl+Alt+K". The manager
// notices this by itself: no "grab 1002" reaches the grabber, yet the number is used up and the
// next grab is 1003.
TEST(HotkeyManager, OneCombinationBelongsToOneId) {
  Fixture f;
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Ctrl+Alt+K")));
  auto second = f.manager.registerHotkey(hotkey("b", "alt+ctrl+k"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::InUse);
  EXPECT_TRUE(second.error().text().starts_with("não foi possível registrar a tecla de atalho: "))
      << second.error().text();
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("c", "Ctrl+Alt+L")));
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"grab 1001", "grab 1003"}));
}

TEST(HotkeyManager, ARefusedReleaseKeepsTheEntry) {
  Fixture f;
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Ctrl+1")));
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("b", "Ctrl+2")));
  // The manager's thread looks at this set only inside ungrab, which runs for the commands sent
  // below.
  f.desktop->refuseRelease.insert(1002);
  // The plus sign turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one list.
  for (auto* op : {+[](HotkeyManager& m) { return m.unregisterHotkey("b"); },
                   +[](HotkeyManager& m) { return m.clear(); }}) {
    auto reply = op(f.manager);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "não foi possível remover a tecla de atalho: BadValue");
  }
  // The clear released "a" before it met the refusal; "b" stays.
  auto listed = f.manager.list();
  ASSERT_TRUE(listed);
  // The first command failed on "b" and changed nothing, so the count fell from 2 to 1 only
  // through the clear, which does not undo its earlier releases when a later one fails.
  EXPECT_EQ(listed->result["count"], 1);
  EXPECT_EQ(listed->result["hotkeys"][0]["id"], "b");
}

TEST(HotkeyManager, AHeldKeyFiresOnceUntilReleased) {
  Fixture f;
  ASSERT_TRUE(f.manager.registerHotkey(
      {"k", "shift+ctrl+x", "onX", "minimize", OrderedJson::parse(R"({"n":1})")}));
  // Traced: the first press fires, the two repeats do not, 999 belongs to no entry, the release
  // arms the key again, the next press fires and the last repeat does not. That makes two fires.
  f.desktop->press({{1001, true}, {1001, true}, {1001, true}, {999, true}, {1001, false},
                    {1001, true}, {1001, true}});
  f.desktop->waitUntilDrained();
  f.manager.stop();
  ASSERT_EQ(f.fired->list.size(), 2u);
  const auto& r = f.fired->list[0];
  EXPECT_EQ(r.id, "k");
  // The handler gets the canonical text, not the one that was registered.
  EXPECT_EQ(r.accelerator, "Ctrl+Shift+X");
  EXPECT_EQ(r.functionName, "onX");
  EXPECT_EQ(r.windowAction, "minimize");
  EXPECT_EQ(r.payload->dump(), R"({"n":1})");
}

TEST(HotkeyManager, TheThreadStartsWithTheFirstCommandAndEndsAtStop) {
  // A thread started with the manager would be listed as soon as it exists.
  const size_t before = test::threadsOfThisProcess();
  Fixture f;
  // Building the manager alone must not start its thread or make a grabber; both wait for a
  // command.
  EXPECT_EQ(test::threadsOfThisProcess(), before);
  {
    std::lock_guard lock(f.desktop->mu);
    EXPECT_EQ(f.desktop->made, 0);
  }
  ASSERT_TRUE(f.manager.list());
  ASSERT_TRUE(f.manager.registerHotkey(hotkey("a", "Ctrl+1")));
  ASSERT_TRUE(f.manager.unregisterHotkey("a"));
  // Stop has to return only when the grabber is gone, since the check of the destroyed flag below
  // does not wait for it.
  f.manager.stop();
  {
    std::lock_guard lock(f.desktop->mu);
    EXPECT_EQ(f.desktop->made, 1);
    EXPECT_TRUE(f.desktop->destroyed);
    // Made and used on one thread, never the caller's.
    ASSERT_EQ(f.desktop->threads.size(), 1u);
    EXPECT_FALSE(f.desktop->threads.contains(std::this_thread::get_id()));
  }
  // A command after the stop has no thread left to serve it, so it must be refused at once instead
  // of waiting for an answer.
  auto late = f.manager.list();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "o gerenciador de teclas de atalho foi encerrado");
}

// A handler that sends a command while stop waits for that handler could leave both waiting on
// each other. The test finishes only if the command is given some answer.
TEST(HotkeyManager, AFireHandlerMaySendCommandsWhileTheManagerStops) {
  auto desktop = std::make_shared<Desktop>();
  std::atomic<int> answered = 0;
  // The handler needs the manager, which does not exist yet when the handler is written. The
  // pointer is set before the first registration, so no fire can find it null.
  HotkeyManager* self = nullptr;
  HotkeyManager manager(
      [desktop]() -> Result<std::unique_ptr<GlobalHotkeyGrabber>> {
        return std::make_unique<RecordingGrabber>(desktop);
      },
      [&](const HotkeyRegistration&) {
        // Long enough for the test thread to reach stop while the handler is still running.
        std::this_thread::sleep_for(30ms);
        (void)self->list();  // answered or refused, never left waiting
        ++answered;
      });
  self = &manager;
  ASSERT_TRUE(manager.registerHotkey(hotkey("a", "Ctrl+1")));
  desktop->press({{1001, true}});
  desktop->waitUntilDrained();
  manager.stop();
  // Shows that stop waited for the running handler; had it returned earlier, the count could still
  // be 0.
  EXPECT_EQ(answered, 1);
}

TEST(HotkeyManager, WithoutADisplayOnlyRegisteringFails) {
  // No grab can succeed without a grabber, so there is never a fire and the handler may be null.
  HotkeyManager manager([]() -> Result<std::unique_ptr<GlobalHotkeyGrabber>> { return fail("sem display"); },
                        nullptr);
  auto added = manager.registerHotkey(hotkey("a", "Ctrl+1"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "não foi possível registrar a tecla de atalho: sem display");
  // The grammar error comes before the display error, so a wrong text is reported as such even
  // where no key could be grabbed.
  auto grammar = manager.registerHotkey(hotkey("a", "K"));
  ASSERT_FALSE(grammar);
  EXPECT_EQ(grammar.error().text(), "accelerator precisa incluir Ctrl, Alt, Shift ou Win");
  // With nothing registered these have no grab to release, so they succeed without a grabber.
  for (auto reply : {manager.list(), manager.unregisterHotkey("a"), manager.clear()})
    ASSERT_TRUE(reply) << reply.error().text();
}

}  // namespace
}  // namespace quorvel
