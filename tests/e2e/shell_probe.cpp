// A window program for the shell's tests: one window through the real web
// host, a few bound operations, and a line protocol on stdin/stdout so a
// test can drive every WindowShell call and watch the lifecycle.
//   in:  {"id": 1, "cmd": "runScript", "js": "return 1"}
//   out: {"id": 1, "ok": true, "value": 1}
//        {"lifecycle": "domReady"}  {"event": "page-event", "data": [...]}
//        {"called": "RecordCall", "args": [...]}
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/json.h"
#include "shell/hidden_views_client.h"
#include "shell/window_client.h"

namespace {

using namespace quorvel;

// Held for a whole line. Command threads, lifecycle callbacks, menu actions and bound operations
// print concurrently, and the reader expects one JSON object per line. The std::endl in say also
// flushes, so a test waiting on a pipe gets the line at once.
std::mutex outMu;
void say(const Json& j) {
  std::lock_guard l(outMu);
  std::cout << j.dump() << std::endl;
}

// Absent keys become empty strings and an empty filter list, so a command names only the options
// it is about.
FileDialogOptions dialogOptions(const Json& c) {
  FileDialogOptions o;
  o.title = c.value("title", "");
  o.defaultDirectory = c.value("directory", "");
  o.defaultFilename = c.value("filename", "");
  for (const auto& f : c.value("filters", Json::array()))
    o.filters.push_back({f.value("name", ""), f.value("pattern", "")});
  return o;
}

Json screensJson(const std::vector<ScreenInfo>& list) {
  Json out = Json::array();
  for (const auto& s : list)
    out.push_back({{"isCurrent", s.isCurrent},
                   {"isPrimary", s.isPrimary},
                   {"width", s.width},
                   {"height", s.height},
                   {"logicalWidth", s.logicalWidth},
                   {"workArea", {s.workArea.x, s.workArea.y, s.workArea.width, s.workArea.height}}});
  return out;
}

// Turns a result into a reply: toJson runs only on success, and a failure carries the error's text
// instead of a value.
template <class T>
Json answer(const Result<T>& r, auto&& toJson) {
  if (!r) return {{"ok", false}, {"error", r.error().text()}};
  return {{"ok", true}, {"value", toJson(*r)}};
}

Json done() { return {{"ok", true}, {"value", nullptr}}; }
Json statusJson(const Status& s) {
  if (!s) return {{"ok", false}, {"error", s.error().text()}};
  return done();
}

// Set by a command thread and read in beforeClose, hence atomic.
std::atomic<bool> keepOpen{false};
// Guards hidden and is held through a whole navigate, script or close, so a concurrent
// hiddenCreate cannot replace and destroy the view while a command is using it.
std::mutex hiddenMu;
std::unique_ptr<HiddenWebView> hidden;

AppMenu menuFrom(const Json& items) {
  AppMenu menu;
  for (const auto& it : items) {
    MenuItem m;
    m.label = it.value("label", "");
    // Submenus nest to whatever depth the JSON has, through recursion.
    if (it.contains("items")) m.items = menuFrom(it["items"]);
    std::string label = m.label;
    // The action runs long after this loop, when m has been moved into the menu, so it owns a copy
    // of the label.
    m.action = [label] { say({{"menu", label}}); };
    menu.push_back(std::move(m));
  }
  return menu;
}

// Runs one command and returns its reply without the id, which the reader in main adds. It is
// called on a thread of its own per command, so several calls can be in here at once and the
// file-level state needs its mutex or atomic.
Json handle(WindowShell& shell, const Json& c) {
  std::string cmd = c.value("cmd", "");
  auto identity = [](const auto& v) { return Json(v); };
  if (cmd == "emit") {
    shell.emit(c.value("event", ""), c.value("data", Json::array()));
    return done();
  }
  if (cmd == "runScript") return answer(shell.runScript(c.value("js", "")), identity);
  if (cmd == "runBrowserScript") return answer(shell.runBrowserScript(c.value("js", "")), identity);
  if (cmd == "pageChannel") return statusJson(shell.openPageChannel(c.value("event", ""), c.value("secret", "")));
  if (cmd == "snapshot") {
    auto png = shell.snapshot();
    // The image goes to a file and the reply carries only its byte count, which keeps binary data
    // off the line protocol. The reply's ok speaks for the snapshot alone, and without a path the
    // bytes are discarded.
    if (png) (void)writeFile(c.value("path", "/dev/null"), *png);
    return answer(png, [](const std::string& s) { return Json(s.size()); });
  }
  if (cmd == "getSize")
    return answer(shell.getSize(), [](WindowSize s) { return Json{{"width", s.width}, {"height", s.height}}; });
  if (cmd == "setSize") {
    shell.setSize(c.value("width", 0), c.value("height", 0));
    return done();
  }
  if (cmd == "setTitle") {
    shell.setTitle(c.value("title", ""));
    return done();
  }
  if (cmd == "setPosition") {
    shell.setPosition(c.value("x", 0), c.value("y", 0));
    return done();
  }
  if (cmd == "window") {
    std::string op = c.value("op", "");
    if (op == "center") shell.center();
    if (op == "show") shell.show();
    if (op == "hide") shell.hide();
    if (op == "minimise") shell.minimise();
    if (op == "maximise") shell.maximise();
    return done();
  }
  if (cmd == "isMaximised") return answer(shell.isMaximised(), identity);
  if (cmd == "openFile") return answer(shell.openFile(dialogOptions(c)), identity);
  if (cmd == "saveFile") return answer(shell.saveFile(dialogOptions(c)), identity);
  if (cmd == "pickFolder") return answer(shell.pickFolder(dialogOptions(c)), identity);
  if (cmd == "messageBox") {
    MessageBoxOptions o;
    o.title = c.value("title", "");
    o.message = c.value("message", "");
    std::string kind = c.value("kind", "info");
    // Any kind other than "question" or "error" becomes info, including an absent one.
    o.kind = kind == "question" ? MessageBoxKind::question
             : kind == "error"  ? MessageBoxKind::error
                                : MessageBoxKind::info;
    for (const auto& b : c.value("buttons", Json::array())) o.buttons.push_back(b.get<std::string>());
    return answer(shell.messageBox(o), identity);
  }
  if (cmd == "clipboardSet") return statusJson(shell.clipboardSetText(c.value("text", "")));
  if (cmd == "clipboardGet") return answer(shell.clipboardGetText(), identity);
  if (cmd == "screens") return answer(shell.screens(), screensJson);
  if (cmd == "setIcon") {
    auto bytes = readFile(c.value("path", ""));
    if (!bytes) return {{"ok", false}, {"error", bytes.error().text()}};
    return statusJson(shell.setIcon(*bytes));
  }
  if (cmd == "setMenu") {
    shell.setMenu(menuFrom(c.value("menu", Json::array())));
    return done();
  }
  if (cmd == "keepOpen") {
    keepOpen = c.value("value", false);
    return done();
  }
  if (cmd == "bind") {
    shell.bind(c.value("name", ""), [](const Json& args) -> Result<Json> { return args; });
    return done();
  }
  if (cmd == "quit") {
    shell.quit();
    return done();
  }
  if (cmd == "hiddenCreate") {
    HiddenViewOptions o;
    o.profileDir = c.value("profile", "");
    o.documentStartScript = c.value("script", "");
    o.onMessage = [](const std::string& text) { say({{"hiddenMessage", text}}); };
    // Made by the first hiddenCreate and shared by later ones; initialisation of a local static is
    // thread-safe, which matters with commands on separate threads. The view is created before
    // hiddenMu is taken, so the lock covers only the swap.
    static auto views = makeHiddenViews();
    auto view = views->create(o);
    if (!view) return {{"ok", false}, {"error", view.error().text()}};
    std::lock_guard l(hiddenMu);
    hidden = std::move(*view);
    return done();
  }
  if (cmd == "hiddenNavigate" || cmd == "hiddenRunScript" || cmd == "hiddenClose") {
    std::lock_guard l(hiddenMu);
    // Null until a hiddenCreate succeeds. hiddenClose does not reset the pointer, so later
    // commands still reach the closed view and report whatever it answers.
    if (!hidden) return {{"ok", false}, {"error", "sem visão oculta"}};
    if (cmd == "hiddenNavigate") return statusJson(hidden->navigate(c.value("url", "")));
    if (cmd == "hiddenRunScript") return answer(hidden->runScript(c.value("js", "")), identity);
    return statusJson(hidden->close());
  }
  return {{"ok", false}, {"error", "comando desconhecido: " + cmd}};
}

}  // namespace

int main(int argc, char** argv) {
  WindowOptions options;
  options.title = "Probe";
  // Arguments are read as key and value pairs. With "--title X --hidden 1" argc is 5 and i takes 1
  // and 3; a last key without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--title") options.title = argv[i + 1];
    if (key == "--url") options.startURL = argv[i + 1];
    if (key == "--hidden") options.startHidden = std::string(argv[i + 1]) == "1";
    if (key == "--accelerated") options.acceleratedCompositing = std::string(argv[i + 1]) == "1";
  }
  auto shell = makeWindowShell();
  shell->bind("Echo", [](const Json& args) -> Result<Json> { return args; });
  shell->bind("Add", [](const Json& args) -> Result<Json> {
    double sum = 0;
    for (const auto& a : args) sum += a.get<double>();
    return sum;
  });
  shell->bind("Fail", [](const Json& args) -> Result<Json> {
    return fail(args.empty() ? std::string("falhou") : args[0].get<std::string>());
  });
  // Gives back the JSON text it is given, parsed with its keys in order.
  shell->bind("OrderedEcho", [](const Json& args) -> Result<OrderedJson> {
    // The document arrives as a string inside args, so parsing the command line does not touch its
    // key order. A missing or non-string argument yields JSON null.
    return parseOrderedJson(args.empty() || !args[0].is_string() ? "null" : args[0].get<std::string>());
  });
  shell->bind("RecordCall", [](const Json& args) -> Result<Json> {
    say({{"called", "RecordCall"}, {"args", args}});
    return Json("feito");
  });
  shell->on("page-event", [](const Json& data) { say({{"event", "page-event"}, {"data", data}}); });

  // Started before run, which occupies the main thread until the window is finished. End of input
  // stops only this reader, not the window.
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto c = parseJson(line);
      // An unparsable line gets no reply, as there is no id to answer to.
      if (!c) continue;
      // A thread per command lets a blocking one, such as a message box awaiting its answer, be
      // followed by others. Replies can therefore come out of order and are matched by id, 0 if
      // none was given. The command is captured by value because the loop's copy is gone by then.
      std::thread([&shell, c = *c] {
        Json out = handle(*shell, c);
        out["id"] = c.value("id", 0);
        say(out);
      }).detach();
    }
  }).detach();

  WindowCallbacks callbacks;
  callbacks.startup = [] { say({{"lifecycle", "startup"}}); };
  callbacks.domReady = [] { say({{"lifecycle", "domReady"}}); };
  callbacks.beforeClose = [] {
    say({{"lifecycle", "beforeClose"}});
    return keepOpen.load();
  };
  callbacks.shutdown = [] { say({{"lifecycle", "shutdown"}}); };
  auto s = shell->run(options, callbacks);
  if (!s) {
    say({{"lifecycle", "failed"}, {"error", s.error().text()}});
    // Detached threads may still be reading stdin or using shell by reference, so the process
    // leaves through _exit, without running destructors. That also skips the stdio flush, done
    // here by hand.
    std::fflush(stdout);
    ::_exit(1);
  }
  std::fflush(stdout);
  ::_exit(0);
}
