/*
 * Lets a test drive a browser host over HTTP while a recording fake takes the place of its window.
 * HostFixture gives the host a pointer to the shell and a function that runs each task on a thread
 * in TestTasks. Requests go to the host's own port with its token, and the effects on the window
 * are read back as copies made under the shell's lock. At the end the host is stopped first and
 * the tasks are joined after it, while the window still exists.
 */
#pragma once
// What the host tests share: a fake window that the host may call from any
// thread, tasks the test joins, and a started host on a private data root.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "browser/runtime_host.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel {

// The fake window with one lock over every call the host makes.
class LockedShell : public FakeWindowShell {
 public:
  // The Now accessors copy under the lock. The base class fields can also be reached directly, but
  // reading them that way while the host runs is a data race.
  std::vector<std::string> callsNow() {
    std::lock_guard l(lock_);
    return calls;
  }
  std::vector<std::string> scriptsNow() {
    std::lock_guard l(lock_);
    return scripts;
  }
  std::string titleNow() {
    std::lock_guard l(lock_);
    return title;
  }
  // Both lists are emptied under one lock, so no call can land between the two.
  void clearCalls() {
    std::lock_guard l(lock_);
    calls.clear();
    scripts.clear();
  }
  int quits() {
    std::lock_guard l(lock_);
    return quitCount_;
  }

  // Each override runs the base version under the lock by its qualified name. The mutex is not
  // recursive, so a base method that called another of these overrides would deadlock.
  void setTitle(const std::string& t) override { locked([&] { FakeWindowShell::setTitle(t); }); }
  void setSize(int w, int h) override { locked([&] { FakeWindowShell::setSize(w, h); }); }
  void setPosition(int x, int y) override { locked([&] { FakeWindowShell::setPosition(x, y); }); }
  void show() override { locked([&] { FakeWindowShell::show(); }); }
  void minimise() override { locked([&] { FakeWindowShell::minimise(); }); }
  void unminimise() override { locked([&] { FakeWindowShell::unminimise(); }); }
  void maximise() override { locked([&] { FakeWindowShell::maximise(); }); }
  void unmaximise() override { locked([&] { FakeWindowShell::unmaximise(); }); }
  Result<bool> isMaximised() override { return read(maximised); }
  Result<bool> isMinimised() override { return read(minimised); }
  Result<WindowSize> getSize() override { return read(size); }
  Result<WindowPosition> getPosition() override { return read(position); }
  void execScript(const std::string& js) override { locked([&] { FakeWindowShell::execScript(js); }); }
  // The default is repeated because default arguments follow the static type of the call and are
  // not inherited by an override.
  void emit(const std::string& event, const Json& data = Json::array()) override {
    locked([&] { FakeWindowShell::emit(event, data); });
  }
  Status clipboardSetText(const std::string& text) override {
    std::lock_guard l(lock_);
    return FakeWindowShell::clipboardSetText(text);
  }
  std::string clipboardNow() {
    std::lock_guard l(lock_);
    return clipboard;
  }
  std::vector<std::pair<std::string, Json>> emittedNow() {
    std::lock_guard l(lock_);
    return emitted;
  }
  // Only counts; the base version is not called.
  void quit() override {
    std::lock_guard l(lock_);
    ++quitCount_;
  }

 private:
  // The field comes in by reference and is copied by the return while the lock is still held.
  // Taking it by value would copy it before the lock.
  template <class T>
  T read(const T& field) {
    std::lock_guard l(lock_);
    return field;
  }
  template <class F>
  void locked(F f) {
    std::lock_guard l(lock_);
    f();
  }
  std::mutex lock_;
  int quitCount_ = 0;
};

// Tasks on threads of their own, joined when the test ends.
class TestTasks {
 public:
  ~TestTasks() { join(); }
  // May be called from a running task. An exception that leaves the task ends the whole test
  // program, as with any std::thread.
  void start(std::function<void()> task) {
    std::lock_guard l(mu_);
    threads_.emplace_back(std::move(task));
  }
  // Also the tasks that the joined ones started.
  void join() {
    for (;;) {
      // The threads are moved out and joined without the lock, because a running task may need it
      // in start(). If A starts B, the first round joins A, the second B, and the third finds
      // nothing and returns. A task must not call join() itself, since it would wait for its own
      // thread.
      std::vector<std::thread> all;
      {
        std::lock_guard l(mu_);
        all.swap(threads_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class HostFixture {
 public:
  // adjust runs after the defaults are set and before the host is made, so a test can override any
  // of them. The lambdas hold this, so the fixture must stay where it was built.
  explicit HostFixture(std::function<void(InternalBrowserHostDeps&)> adjust = {}) {
    InternalBrowserHostDeps deps;
    deps.shell = [this] { return &shell; };
    deps.pid = 4242;
    deps.startTask = [this](std::function<void()> task) { tasks.start(std::move(task)); };
    deps.injectionRuns = 2;
    deps.injectionInterval = std::chrono::milliseconds(5);
    if (adjust) adjust(deps);
    host = std::make_shared<InternalBrowserHost>(std::move(deps));
  }
  ~HostFixture() {
    host->stop();
    tasks.join();
  }

  // Takes the digits after the last colon, so an address ending in :5123 gives 5123.
  int port() const { return std::stoi(host->controlURL().substr(host->controlURL().rfind(':') + 1)); }
  test::RawResponse command(std::string_view body, std::string_view target = "/command") {
    return test::rawSend(port(), "POST", target, body, fmt::format("X-Quorvel-Token: {}\r\n", host->token()));
  }
  // The bridge has a token of its own, passed in the query, where command() uses a header.
  test::RawResponse bridge(std::string_view body) {
    return test::rawSend(port(), "POST", "/bridge?token=" + host->bridgeToken(), body);
  }
  // Goes straight to the handler without HTTP. The values are put into the JSON unescaped, so they
  // must not contain quotes or backslashes.
  void pageInfo(std::string_view url, std::string_view title) {
    host->handleBridgeRaw(fmt::format(R"({{"kind":"pageinfo","url":"{}","title":"{}"}})", url, title));
  }

  TempDir root;
  ScopedEnv appData{"APPDATA", root.path().string()};
  LockedShell shell;
  TestTasks tasks;
  // Declared last, so this reference is let go before the shell and tasks that the host points to.
  std::shared_ptr<InternalBrowserHost> host;
};

}  // namespace quorvel
