// The window shell with real processes: a private X server, the web host and
// window processes of the probe program.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>

#include "platform/process.h"
#include "shell/host_executable.h"
#include "shell/webkit_version.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing {
namespace {

// Plays two parts. At the top of a view, tests call writeRecord and readRecord by script; in a
// frame, where parent is not window, it takes orders as JSON text by postMessage and answers {r:
// ...}. Both functions create the store when the database is new, so either may come first. A
// write resolves when its transaction completes, not when the put is accepted, so a read from
// another window after "gravado" must find the record. A missing record reads as null.
constexpr const char* kWritePage = R"(<!doctype html><title>writer</title><script>
window.writeRecord = (value) => new Promise((resolve, reject) => {
  const open = indexedDB.open("loja", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("itens");
  open.onerror = () => reject(String(open.error));
  open.onsuccess = () => {
    const tx = open.result.transaction("itens", "readwrite");
    tx.objectStore("itens").put(value, "k1");
    tx.oncomplete = () => { open.result.close(); resolve("gravado"); };
    tx.onerror = () => reject(String(tx.error));
  };
});
window.readRecord = () => new Promise((resolve, reject) => {
  const open = indexedDB.open("loja", 1);
  open.onupgradeneeded = () => open.result.createObjectStore("itens");
  open.onerror = () => reject(String(open.error));
  open.onsuccess = () => {
    const req = open.result.transaction("itens").objectStore("itens").get("k1");
    req.onsuccess = () => { open.result.close(); resolve(req.result === undefined ? null : req.result); };
    req.onerror = () => reject(String(req.error));
  };
});
if (parent !== window) addEventListener("message", async (e) => {
  const m = JSON.parse(e.data);
  const r = m.op === "write" ? await window.writeRecord(m.value) : await window.readRecord();
  parent.postMessage(JSON.stringify({r}), "*");
});
</script>)";

// Runs in the front end: loads the app page in a frame and asks it to act.
std::string inAppFrame(const std::string& url, const Json& message) {
  // dump() turns the address into a quoted script literal. The message is dumped twice: first into
  // the JSON text the page parses, then into a literal holding that text. The order is log, post,
  // wait turned round with care: the frame must have loaded before anything is posted, or its
  // listener would not exist yet, and the answer's listener is added before the question goes out.
  return "const f = document.createElement('iframe'); f.src = " + Json(url).dump() +
         "; document.body.appendChild(f); await new Promise((r) => { f.onload = r; });"
         // Only the frame's answer: the front end's own messages pass by.
         " return await new Promise((r) => { addEventListener('message', function on(e) {"
         " if (e.source !== f.contentWindow) return; removeEventListener('message', on); r(JSON.parse(e.data).r); });"
         " f.contentWindow.postMessage(" + Json(message.dump()).dump() + ", '*'); });";
}

// An app frame of the local server that tries every way to reach App.
constexpr const char* kAttackPage = R"(<!doctype html><title>attack</title><script>
(async () => {
  const out = {};
  try { out.parent = typeof parent.quorvel; } catch (e) { out.parent = "blocked"; }
  try {
    const answer = await window.webkit.messageHandlers.quorvel.postMessage({kind: "call", name: "RecordCall", args: [1]});
    out.direct = answer;
  } catch (e) { out.direct = "error:" + e; }
  try {
    const answer = await window.webkit.messageHandlers.quorvel.postMessage({kind: "call", name: "RecordCall", args: [2], secret: ""});
    out.guessed = answer;
  } catch (e) { out.guessed = "error:" + e; }
  out.own = typeof window.quorvel;
  parent.postMessage(JSON.stringify(out), "*");
})();
</script>)";

// Gives only the script's text and waits for nothing itself: the script reads once, and a record
// not yet written comes back as null.
std::string waitForRecord() { return "return await window.readRecord();"; }

// A refused or broken request gives the object {"failed": text} instead of a list. It has a size
// of 1 too, so tests that count windows print the dump with a wrong count or look at the fields as
// well.
Json windowsOf(HostChannel& channel) { return channel.value("testWindows"); }

// Needs a connected channel with the test operations switched on. Otherwise the loop meets the
// text of the failed answer instead of window objects, and value() throws on it.
bool hasWindowOf(HostChannel& channel, pid_t pid) {
  for (const auto& w : windowsOf(channel))
    if (w.value("pid", 0) == pid) return true;
  return false;
}

class WebHost : public ::testing::Test {
 protected:
  // As a member of the fixture it is new for each test and outlives the probes and channels
  // declared in the test's body. Those are gone before its destructor stops the host and ends what
  // is left of the session.
  TestRoot root;
};

TEST_F(WebHost, TwoWindowProcessesShareOneHostAndItsStorage) {
  PageServer pages(PageServer::Pages{{"/app.html", kWritePage}});
  Probe a({"--title", "Janela A", "--url", pages.url("/app.html")});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  Probe b({"--title", "Janela B", "--url", pages.url("/app.html")});
  ASSERT_TRUE(b.waitLifecycle("domReady"));

  // The channel connects to the one socket of this data root, so finding both windows through it
  // shows that the second process joined the first one's host.
  HostChannel channel;
  ASSERT_TRUE(channel.connected());
  auto windows = windowsOf(channel);
  ASSERT_EQ(windows.size(), 2u) << windows.dump();
  // A set, because the order in which the host lists its windows is not what is tested.
  std::set<std::string> titles;
  for (const auto& w : windows) titles.insert(w.value("title", ""));
  EXPECT_EQ(titles, (std::set<std::string>{"Janela A", "Janela B"}));

  EXPECT_EQ(a.script("return await window.writeRecord({nome: 'caneta', qtd: 3});"), "gravado");
  // B reads while A is still open: one storage, not two.
  EXPECT_EQ(b.script(waitForRecord()), (Json{{"nome", "caneta"}, {"qtd", 3}}));
}

// The engine keys a frame's storage by the top document's origin too, so the
// app frames of every front-end window share one store (apart from the same
// page opened at the top of a view).
TEST_F(WebHost, AppFramesOfTwoFrontEndWindowsShareStorage) {
  PageServer pages(PageServer::Pages{{"/app.html", kWritePage}});
  // Without --url both windows show the front end, and the server's page enters only as a frame.
  // Neither start waits for the other, so the two processes may also look for a host at the same
  // moment.
  Probe a({"--title", "A"});
  Probe b({"--title", "B"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  ASSERT_TRUE(b.waitLifecycle("domReady"));
  EXPECT_EQ(a.script(inAppFrame(pages.url("/app.html"), {{"op", "write"}, {"value", "emoldurado"}})), "gravado");
  EXPECT_EQ(b.script(inAppFrame(pages.url("/app.html"), {{"op", "read"}})), "emoldurado");
}

// The host is started by whichever window process comes first and outlives
// it: a pipe that process had open must end with that process, not with the
// host (else whoever reads it, a shell or a test, waits for the host).
TEST_F(WebHost, TheHostKeepsNothingOpenOfTheProcessThatStartedIt) {
  int p[2];
  // Both ends start as close-on-exec, and the next step lifts that from the write end alone. The
  // test's own copy of that end is closed once the probe has been forked; while it stayed open,
  // the read end could not reach its end.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFD, 0), 0);  // inherited by the probe, as a launcher's pipe would be
  Probe a;
  ::close(p[1]);
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;  // keeps the host running after the window process ends
  ASSERT_TRUE(channel.connected());
  pid_t host = channel.value("testHost")["pid"].get<pid_t>();
  a.kill(SIGKILL);
  // waitExit reports a death by signal as 128 plus the signal's number, here 137.
  ASSERT_EQ(a.waitExit(10s), 128 + SIGKILL);
  pollfd pfd{p[0], POLLIN, 0};
  // A hang-up wakes poll even though only POLLIN was asked for. The read that then returns 0 means
  // end of file, which comes only when no process holds the write end any more.
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the pipe stayed open after its process ended";
  char ch;
  EXPECT_EQ(::read(p[0], &ch, 1), 0);
  // Signal 0 delivers nothing and only asks whether the process exists, so this shows that the
  // host outlived the process that started it.
  EXPECT_EQ(::kill(host, 0), 0);
  ::close(p[0]);
}

// Windows opened one after another each find a view whose web process was
// started ahead: the one a window takes is replaced before its page has loaded.
TEST_F(WebHost, EachWindowLeavesAViewStartedForTheNext) {
  Probe a({"--title", "A"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;
  // Asked once and without polling: at domReady the replacement must already be there, not arrive
  // some time later.
  EXPECT_TRUE(channel.value("testHost").value("spareView", false));
  Probe b({"--title", "B"});
  ASSERT_TRUE(b.waitLifecycle("domReady"));
  EXPECT_TRUE(channel.value("testHost").value("spareView", false));
  EXPECT_TRUE(hasWindowOf(channel, a.pid()));
  EXPECT_TRUE(hasWindowOf(channel, b.pid()));
}

TEST_F(WebHost, KillingAWindowProcessClosesItsWindow) {
  Probe a({"--title", "A"});
  Probe b({"--title", "B"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  ASSERT_TRUE(b.waitLifecycle("domReady"));
  HostChannel channel;
  ASSERT_TRUE(hasWindowOf(channel, a.pid()));
  a.kill(SIGKILL);
  // Polled, because the host learns of the death on its own time. The check on b afterwards shows
  // that only the dead process lost its window.
  EXPECT_TRUE(eventually([&] { return !hasWindowOf(channel, a.pid()); }));
  EXPECT_TRUE(hasWindowOf(channel, b.pid()));
}

TEST_F(WebHost, ClosingTheWindowRunsTheCallbacksAndEndsTheProcess) {
  Probe a({"--title", "A"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;

  // beforeClose answering true keeps the window.
  a.cmd({{"cmd", "keepOpen"}, {"value", true}});
  channel.value("testCloseWindow", {{"pid", a.pid()}});
  ASSERT_TRUE(a.waitLifecycle("beforeClose"));
  // That nothing happens cannot be polled for, so a fixed pause gives a wrong close time to show
  // itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hasWindowOf(channel, a.pid()));
  EXPECT_EQ(a.waitExit(0ms), -1);

  // From here the test waits for shutdown and not for beforeClose again: waitLine looks through
  // all lines since the start, so the beforeClose of the first attempt would match at once.
  a.cmd({{"cmd", "keepOpen"}, {"value", false}});
  channel.value("testCloseWindow", {{"pid", a.pid()}});
  EXPECT_TRUE(a.waitLifecycle("shutdown"));
  EXPECT_EQ(a.waitExit(10s), 0);
  // Not polled: by the time the process has ended, its window must already be off the host's list.
  EXPECT_FALSE(hasWindowOf(channel, a.pid()));
}

TEST_F(WebHost, QuitGoesThroughBeforeClose) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  // keepOpen was not touched in this test, so the callback lets the quit go on. Quitting is held
  // to the same two steps as closing the window, in the same process.
  a.cmd({{"cmd", "quit"}});
  EXPECT_TRUE(a.waitLifecycle("beforeClose"));
  EXPECT_TRUE(a.waitLifecycle("shutdown"));
  EXPECT_EQ(a.waitExit(10s), 0);
}

// The host that shows a window other than the one given, once it does.
pid_t nextHostShowing(pid_t before, pid_t windowPid) {
  pid_t now = 0;
  // Between two hosts hostPid() gives 0, and such a round simply goes on. A new channel is opened
  // each time, since a connection belongs to one host and ends with it. The pid alone is not
  // enough, because the new host answers before the window process has come back to it.
  eventually([&] {
    now = hostPid();
    if (now == 0 || now == before) return false;
    HostChannel channel;
    return hasWindowOf(channel, windowPid);
  });
  return now == before ? 0 : now;
}

TEST_F(WebHost, AKilledHostIsReplacedAndTheWindowComesBackWithItsPage) {
  PageServer pages(PageServer::Pages{{"/app.html", kWritePage}});
  Probe a({"--title", "Janela A", "--url", pages.url("/app.html")});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  // Written before the kill and read back at the end: the record must have reached the disk, as
  // SIGKILL leaves the host no chance to save anything.
  ASSERT_EQ(a.script("return await window.writeRecord('persistente');"), "gravado");
  // The title differs from the one on the command line. The new host can know it only if the
  // window process hands over its present state and not the arguments it began with.
  a.cmd({{"cmd", "setTitle"}, {"title", "Título novo"}});
  pid_t first = hostPid();
  ASSERT_NE(first, 0);
  ::kill(first, SIGKILL);

  pid_t second = nextHostShowing(first, a.pid());
  ASSERT_NE(second, 0) << "no new host showed the window";
  // The new host may list the window before its page has loaded. Until then the script gives a
  // failure or another type, which differs from "function", and the round is repeated.
  ASSERT_TRUE(eventually([&] { return a.script("return typeof window.readRecord;") == "function"; }));
  HostChannel channel;
  auto windows = windowsOf(channel);
  // Exactly one: coming back must not leave a second window for the same process.
  ASSERT_EQ(windows.size(), 1u) << windows.dump();
  EXPECT_EQ(windows[0].value("title", ""), "Título novo");
  EXPECT_EQ(windows[0].value("url", ""), pages.url("/app.html"));
  EXPECT_TRUE(windows[0].value("notice", "").starts_with("Esta janela foi reaberta")) << windows.dump();
  // The window process went on: no shutdown, its storage and its calls work.
  EXPECT_FALSE(a.saw([](const Json& j) { return j.value("lifecycle", "") == "shutdown"; }));
  EXPECT_EQ(a.waitExit(0ms), -1);
  EXPECT_EQ(a.script(waitForRecord()), "persistente");
}

TEST_F(WebHost, AFrontEndWindowComesBackWithItsBridge) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  pid_t first = hostPid();
  ::kill(first, SIGKILL);
  ASSERT_NE(nextHostShowing(first, a.pid()), 0);
  ASSERT_TRUE(eventually([&] { return a.script("return typeof window.quorvel;") == "object"; }));
  // The type of window.quorvel shows only that the page has its bridge. A sum coming back shows
  // that calls reach the window process through the new host.
  EXPECT_EQ(a.script("return await window.quorvel.call('Add', 40, 2);"), 42);
}

// Names of the X windows on the display that have exactly this title.
std::vector<std::string> xWindowsNamed(const std::string& display, const std::string& title) {
  // xdotool takes the name as a pattern, so ^ and $ keep "Quorvel" from matching "Quorvel -
  // sozinha". The title goes into a shell command between single quotes and must hold neither a
  // quote nor pattern signs. With the error output thrown away, a failing xdotool looks like no
  // window at all.
  std::string cmd = "DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
  std::vector<std::string> ids;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, f)) ids.emplace_back(line, std::strcspn(line, "\n"));
    ::pclose(f);
  }
  return ids;
}

TEST_F(WebHost, AHostThatKeepsDyingEndsTheWindowProcessWithAMessage) {
  // The window needs a title other than "Quorvel", or the search for the message box below would
  // find the window itself.
  Probe a({"--title", "Teimosa"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  pid_t host = hostPid();
  for (int death = 1; death <= 3; ++death) {
    ASSERT_NE(host, 0) << "death " << death << ": " << readFile(webhost::hostPaths()->log).value_or("");
    ::kill(host, SIGKILL);
    // After the first and second kill a new host is awaited, and its pid is the next to be killed.
    // After the third none is expected, so waiting would only use up the time.
    if (death < 3) host = nextHostShowing(host, a.pid());
  }
  // The process says why in a message box of its own, then ends.
  std::vector<std::string> boxes;
  ASSERT_TRUE(eventually([&] {
    boxes = xWindowsNamed(root.display(), "Quorvel");
    return !boxes.empty();
  })) << "no message box";
  EXPECT_EQ(a.waitExit(0ms), -1) << "it ended before the message was read";
  // Without a window manager the box gets the keyboard only when given it.
  EXPECT_TRUE(eventually([&] {
    // The windows are searched afresh in each round, since an id found earlier may be closed by
    // now. The key may also be lost if the box is not ready for it, and then the next round
    // presses again.
    for (const auto& box : xWindowsNamed(root.display(), "Quorvel")) {
      std::string press = "DISPLAY=" + root.display() + " xdotool windowfocus " + box + " key Return >/dev/null 2>&1";
      if (std::system(press.c_str()) != 0) continue;  // the box may have closed meanwhile
    }
    // The wait serves as the pause between two key presses too. Once the process has ended, its
    // code is remembered, and the waitExit that follows reads the 1 from there.
    return a.waitExit(500ms) != -1;
  }, 20s));
  EXPECT_EQ(a.waitExit(5s), 1);
  EXPECT_TRUE(a.saw([](const Json& j) { return j.value("lifecycle", "") == "shutdown"; }));
  // And no host was started a fourth time.
  EXPECT_EQ(hostPid(), 0);
}

TEST_F(WebHost, BoundOperationsResolveAndRejectWithTheBackEndText) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  EXPECT_EQ(a.script("return await window.quorvel.call('Add', 2, 3.5);"), 5.5);
  // Echo gives back its arguments as one list, so the trailing null must survive as an element of
  // its own and not be cut off.
  EXPECT_EQ(a.script("return await window.quorvel.call('Echo', {a: [1, 'x']}, null);"),
            Json::parse(R"([{"a":[1,"x"]},null])"));
  // The emoji is two units in the page's strings and four bytes in UTF-8, so a step that cut or
  // converted by the wrong unit would show here.
  EXPECT_EQ(a.script("return await window.quorvel.call('Echo', 'Ação — 東京 😀');"), Json::array({"Ação — 東京 😀"}));
  // The rejection must be a real Error whose message is the back end's text alone, with no prefix,
  // since the page may compare it.
  EXPECT_EQ(a.script("try { await window.quorvel.call('Fail', 'sql: no rows in result set'); return 'resolved'; }"
                     " catch (e) { return [e instanceof Error, e.message]; }"),
            Json::parse(R"([true,"sql: no rows in result set"])"));
  EXPECT_EQ(a.script("try { await window.quorvel.call('Missing'); } catch (e) { return e.message; }"),
            "operação não encontrada: Missing");
  EXPECT_EQ(a.script("return [window.quorvel.has('Add'), window.quorvel.has('Missing')];"), Json::parse("[true,false]"));
}

TEST_F(WebHost, ResultsReachThePageWithTheirKeysInOrder) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  const std::string record = R"({"zeta":1,"alpha":{"y":[{"b":2,"a":1}],"x":null},"mid":"m"})";
  // The record goes in as a string literal and comes back as an object, which the page writes out
  // again. Comparing text and not parsed values is what makes the order count, also in the nested
  // objects.
  EXPECT_EQ(a.script("return JSON.stringify(await window.quorvel.call('OrderedEcho', " + Json(record).dump() + "));"),
            record);
}

TEST_F(WebHost, CallsOverlapEachInATaskOfItsOwn) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  // All 50 calls are made before the first is awaited. Each gives i + 1, so the sum is 1225 + 50 =
  // 1275; a lost answer would leave Promise.all waiting, and a doubled or mixed-up one would
  // change the sum.
  auto r = a.script(
      "const all = []; for (let i = 0; i < 50; i++) all.push(window.quorvel.call('Add', i, 1));"
      " return (await Promise.all(all)).reduce((s, v) => s + v, 0);");
  EXPECT_EQ(r, 1275);
}

TEST_F(WebHost, EventsTravelBothWays) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  // The listener collects its arguments as one list per event, so the count of events and the
  // spreading of the data into arguments can be checked apart.
  a.script("window.got = []; window.stop = window.quorvel.on('cpp-event', (...d) => window.got.push(d)); return 1;");
  a.cmd({{"cmd", "emit"}, {"event", "cpp-event"}, {"data", {1, "dois", {{"tres", 3}}}}});
  EXPECT_TRUE(eventually([&] { return a.script("return window.got.length;") == 1; }));
  EXPECT_EQ(a.script("return window.got[0];"), Json::parse(R"([1,"dois",{"tres":3}])"));
  a.script("window.stop(); return 1;");
  a.cmd({{"cmd", "emit"}, {"event", "cpp-event"}, {"data", {2}}});
  // The first event has arrived by now, so the route is known to work, and this pause is time
  // enough for a second one to show if stop() had not taken the listener away.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.script("return window.got.length;"), 1);

  a.script("window.quorvel.emit('page-event', 'oi', 42); return 1;");
  EXPECT_TRUE(a.waitLine(
      [](const Json& j) { return j.value("event", "") == "page-event" && j["data"] == Json::parse(R"(["oi",42])"); },
      10s));
}

TEST_F(WebHost, AppFramesAndOutsidePagesReachNoOperation) {
  PageServer pages(PageServer::Pages{{"/attack.html", kAttackPage}, {"/top.html", "<!doctype html><title>top</title>"}});
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  // The listener is added before the frame, because the page reports as soon as its script has
  // run.
  auto report = a.script(
      "return await new Promise((resolve) => {"
      " window.addEventListener('message', (e) => resolve(JSON.parse(e.data)));"
      " const f = document.createElement('iframe'); f.src = " +
      Json(pages.url("/attack.html")).dump() + "; document.body.appendChild(f); });");
  // Reading a property of a parent from another origin throws, which the page reports as
  // "blocked".
  EXPECT_EQ(report.value("parent", ""), "blocked") << report.dump();
  EXPECT_EQ(report.value("own", ""), "undefined") << report.dump();
  // The frame does have the handler, and its message is answered. What keeps it out is the secret:
  // one try leaves it away, the other sends an empty one, and both get the same denial.
  EXPECT_EQ(report["direct"], Json::parse(R"({"ok":false,"error":"acesso negado"})")) << report.dump();
  EXPECT_EQ(report["guessed"], Json::parse(R"({"ok":false,"error":"acesso negado"})")) << report.dump();
  // An answer of denial alone would not show that nothing ran. RecordCall would have left a line
  // with "called" in the probe's output.
  EXPECT_FALSE(a.saw([](const Json& j) { return j.contains("called"); }));

  // The same view, navigated to an outside page, has no bridge either.
  a.script("location.href = " + Json(pages.url("/top.html")).dump() + "; return 1;");
  ASSERT_TRUE(eventually([&] { return a.script("return document.title;") == "top"; }));
  EXPECT_EQ(a.script("return typeof window.quorvel;"), "undefined");
  EXPECT_EQ(a.script("return await window.webkit.messageHandlers.quorvel.postMessage({kind: 'call', name: 'RecordCall'});"),
            Json::parse(R"({"ok":false,"error":"acesso negado"})"));
  EXPECT_FALSE(a.saw([](const Json& j) { return j.contains("called"); }));
}

TEST_F(WebHost, FileDialogsAreAnsweredThroughTheTestChannel) {
  Probe a({"--title", "Dialogos"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;
  struct Case {
    const char* cmd;
    const char* answer;  // nullptr: cancelled
  };
  const Case cases[] = {
      {"openFile", "/tmp/pagina.html"}, {"openFile", nullptr},    {"saveFile", "/tmp/saida.zip"},
      {"saveFile", nullptr},            {"pickFolder", "/tmp"}, {"pickFolder", nullptr},
  };
  for (const auto& c : cases) {
    Json reply;
    // The command returns only when the dialog is answered, so it waits on a thread of its own
    // while the test answers through the channel. reply belongs to that thread until the join.
    std::thread asker([&] {
      reply = a.cmd({{"cmd", c.cmd},
                     {"title", std::string("Escolha ") + c.cmd},
                     {"filters", {{{"name", "Páginas HTML"}, {"pattern", "*.html;*.htm"}}}}});
    });
    Json dialogs;
    // Exactly one dialog, which also relies on the round before having left none behind.
    ASSERT_TRUE(eventually([&] {
      dialogs = channel.value("testDialogs");
      return dialogs.size() == 1;
    })) << c.cmd;
    EXPECT_EQ(dialogs[0].value("kind", ""), c.cmd);
    EXPECT_EQ(dialogs[0].value("title", ""), std::string("Escolha ") + c.cmd);
    EXPECT_EQ(dialogs[0].value("pid", 0), a.pid());
    EXPECT_EQ(dialogs[0]["filters"], Json::parse(R"(["Páginas HTML"])"));
    Json args{{"id", dialogs[0]["id"]}};
    // Leaving the path out is how the channel cancels a dialog.
    if (c.answer) args["path"] = c.answer;
    channel.value("testAnswerDialog", args);
    asker.join();
    // Cancelling is no failure: ok stays true and the value is an empty text. The id is taken from
    // the reply itself, since only the other fields are being tested.
    EXPECT_EQ(reply, (Json{{"id", reply["id"]}, {"ok", true}, {"value", c.answer ? c.answer : ""}})) << c.cmd;
    EXPECT_TRUE(channel.value("testDialogs").empty());
  }
}

TEST_F(WebHost, MessageBoxAnswersWithThePressedButton) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;
  Json reply;
  std::thread asker([&] {
    reply = a.value({{"cmd", "messageBox"},
                     {"title", "Quorvel"},
                     {"message", "Deseja parar o servidor?"},
                     {"kind", "question"}});
  });
  Json dialogs;
  ASSERT_TRUE(eventually([&] {
    dialogs = channel.value("testDialogs");
    return dialogs.size() == 1;
  }));
  EXPECT_EQ(dialogs[0].value("message", ""), "Deseja parar o servidor?");
  // The kind "question" decides the buttons, and the answer is the label of the one pressed, so
  // callers depend on these exact words.
  EXPECT_EQ(dialogs[0]["buttons"], Json::parse(R"(["Sim","Não"])"));
  channel.value("testAnswerDialog", {{"id", dialogs[0]["id"]}, {"button", "Não"}});
  asker.join();
  EXPECT_EQ(reply, "Não");
}

TEST_F(WebHost, ClipboardScreensAndWindowCalls) {
  Probe a({"--title", "Janela"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;

  EXPECT_EQ(a.cmd({{"cmd", "clipboardSet"}, {"text", "copiado ✓"}}).value("ok", false), true);
  EXPECT_EQ(a.value({{"cmd", "clipboardGet"}}), "copiado ✓");
  // Each side reads what the other wrote, so the page's runtime calls and the window process must
  // use the same clipboard.
  EXPECT_EQ(a.script("return await window.quorvel.runtime.clipboardGetText();"), "copiado ✓");
  EXPECT_EQ(a.script("return await window.quorvel.runtime.clipboardSetText('da página');"), true);
  EXPECT_EQ(a.value({{"cmd", "clipboardGet"}}), "da página");

  auto screens = a.value({{"cmd", "screens"}});
  // One screen of 1280 by 1024 is what the test's private X server offers; another size there
  // changes these numbers.
  ASSERT_EQ(screens.size(), 1u) << screens.dump();
  EXPECT_EQ(screens[0].value("width", 0), 1280);
  EXPECT_EQ(screens[0].value("height", 0), 1024);
  EXPECT_TRUE(screens[0].value("isPrimary", false));
  EXPECT_TRUE(screens[0].value("isCurrent", false));

  a.cmd({{"cmd", "setSize"}, {"width", 900}, {"height", 640}});
  // The window system applies a new size in its own time, so the size is asked for until it
  // matches.
  EXPECT_TRUE(eventually([&] { return a.value({{"cmd", "getSize"}}) == Json{{"width", 900}, {"height", 640}}; }));
  a.cmd({{"cmd", "setTitle"}, {"title", "Novo título"}});
  a.script("window.quorvel.runtime.windowHide(); return 1;");
  EXPECT_TRUE(eventually([&] {
    auto w = windowsOf(channel);
    // The fallback for visible is true, so an answer without that field does not pass for a hidden
    // window. Where the window is expected to show, the fallback is false for the same reason.
    return w.size() == 1 && w[0].value("title", "") == "Novo título" && !w[0].value("visible", true);
  }));
  a.cmd({{"cmd", "window"}, {"op", "show"}});
  EXPECT_TRUE(eventually([&] { return windowsOf(channel)[0].value("visible", false); }));
  a.cmd({{"cmd", "setPosition"}, {"x", 40}, {"y", 30}});
  EXPECT_TRUE(eventually([&] {
    auto w = windowsOf(channel)[0];
    return w.value("x", 0) == 40 && w.value("y", 0) == 30;
  }));
}

TEST_F(WebHost, RunScriptSnapshotAndIcon) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  EXPECT_EQ(a.script("return location.href;"), "quorvel://app/index.html");
  // A promise is awaited and its value crosses as JSON, so an object arrives as an object and not
  // as text.
  EXPECT_EQ(a.script("return await new Promise(r => setTimeout(() => r({x: 1}), 50));"), (Json{{"x", 1}}));
  // The fallback is true, so a reply without ok fails here instead of passing for the expected
  // failure.
  EXPECT_EQ(a.cmd({{"cmd", "runScript"}, {"js", "throw new Error('quebrou');"}}).value("ok", true), false);
  // The script ends in a line comment. Whatever is put around it before it runs must go on in a
  // new line, or the comment would swallow it.
  EXPECT_TRUE(a.script("return 1; // undefined after").is_number());

  auto png = root.dir() / "shot.png";
  auto shot = a.cmd({{"cmd", "snapshot"}, {"path", png.string()}});
  ASSERT_TRUE(shot.value("ok", false)) << shot.dump();
  auto bytes = readFile(png);
  ASSERT_TRUE(bytes && bytes->size() > 8);
  // The eight bytes every PNG file begins with. That more than eight were read is asserted first,
  // so an empty picture file does not get this far.
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The picture just taken serves as a valid icon; the file of plain text after it must be refused
  // with a readable error.
  EXPECT_TRUE(a.cmd({{"cmd", "setIcon"}, {"path", png.string()}}).value("ok", false));
  auto junk = root.dir() / "junk.ico";
  ASSERT_TRUE(writeFile(junk, "not an icon"));
  auto bad = a.cmd({{"cmd", "setIcon"}, {"path", junk.string()}});
  EXPECT_FALSE(bad.value("ok", true));
  EXPECT_TRUE(bad.value("error", "").starts_with("não foi possível carregar o ícone")) << bad.dump();
}

// A script whose document is replaced before it ends answers with a
// failure then, whichever web process shows the next page.
TEST_F(WebHost, AScriptWhosePageIsReplacedAnswersThen) {
  PageServer pages(PageServer::Pages{{"/a.html", "<!doctype html><title>A</title><p>a</p>"}});
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  const std::string replaced = "a página mudou antes de o script terminar";
  struct Case {
    std::string leave, shown;
  };
  const Case cases[] = {
      {"location.reload()", "quorvel://app/index.html"},
      {"location.href = " + Json(pages.url("/a.html")).dump(), pages.url("/a.html")},
  };
  for (const auto& c : cases) {
    // The page leaves 50 ms after the script has begun, while it waits on a promise that never
    // settles, so only the change of page can end it. The promise hangs on window.kept to stay
    // reachable. If no answer came, cmd would give "tempo esgotado" after 20 s, which differs from
    // the text expected.
    auto ended = a.cmd({{"cmd", "runScript"},
                        {"js", "setTimeout(() => " + c.leave + ", 50); return await (window.kept = new Promise(() => {}));"}},
                       20s);
    EXPECT_FALSE(ended.value("ok", true)) << c.leave << ": " << ended.dump();
    EXPECT_EQ(ended.value("error", ""), replaced) << c.leave;
    EXPECT_TRUE(eventually([&] { return a.script("return location.href;") == c.shown; })) << c.leave;
  }

  // Asked in the browser's script world as the page goes to about:blank,
  // a script may never be answered by the engine.
  for (int round = 0; round < 6; ++round) {
    // Even rounds go to about:blank and odd ones to the server's page, so each round leaves the
    // page of the one before.
    const std::string target = round % 2 ? pages.url("/a.html") : "about:blank";
    (void)a.cmd({{"cmd", "runScript"}, {"js", "location.href = " + Json(target).dump() + "; return 1;"}});
    auto asked = a.cmd({{"cmd", "runBrowserScript"}, {"js", "return location.href;"}}, 20s);
    // Both outcomes are right, as the script may run before or after the change. A failure must
    // carry the text for a replaced page; running into the time limit gives another text and
    // fails.
    if (!asked.value("ok", false)) {
      EXPECT_EQ(asked.value("error", ""), replaced) << round << ": " << asked.dump();
    }
  }
}

// Views start without composited layers and a window that wants them turns them on
// before its page: told the other way round, a web process that drew with layers
// ends. Windows of both kinds in turn, through the spare view, keep their pages.
TEST_F(WebHost, WindowsWithAndWithoutCompositedLayersKeepTheirPages) {
  const std::vector<std::string> kinds[] = {{"--accelerated", "0"}, {}, {"--accelerated", "0"}, {}};
  // Held by pointer because a probe, with its thread and mutex, cannot be moved when the vector
  // grows. All four stay open to the end, so each is still there to be asked.
  std::vector<std::unique_ptr<Probe>> windows;
  for (const auto& args : kinds) {
    windows.push_back(std::make_unique<Probe>(args));
    ASSERT_TRUE(windows.back()->waitLifecycle("domReady"));
    // the next window takes the spare view made after this one opened
    std::this_thread::sleep_for(700ms);
  }
  // A web process that dies does so a little later, and this gives the last window the same chance
  // to fail as the others.
  std::this_thread::sleep_for(500ms);
  for (auto& w : windows) {
    EXPECT_EQ(w->script("return location.href;"), "quorvel://app/index.html");
    EXPECT_EQ(w->script("return await window.quorvel.call('Add', 2, 3);"), 5);
  }
  auto log = readFile(webhost::hostPaths()->log);
  ASSERT_TRUE(log);
  // This rests on the words the host writes to its log. If they change there, the search finds
  // nothing and the check no longer tests anything.
  EXPECT_EQ(log->find("web process ended"), std::string::npos) << *log;
}

TEST_F(WebHost, HiddenViewsUseTheirOwnProfile) {
  PageServer pages(PageServer::Pages{{"/cap.html", "<!doctype html><title>capturada</title><body>texto visível</body>"}});
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  auto profile = root.dir() / "webget-profile";
  // The script is given before the first navigation, as it has to be in place when the page's load
  // event fires. It posts through window.chrome.webview, which the hidden view must therefore
  // offer.
  auto made = a.cmd({{"cmd", "hiddenCreate"},
                     {"profile", profile.string()},
                     {"script", "addEventListener('load', () => window.chrome.webview.postMessage("
                                "JSON.stringify({kind: 'pageinfo', title: document.title})));"}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  ASSERT_TRUE(a.cmd({{"cmd", "hiddenNavigate"}, {"url", pages.url("/cap.html")}}).value("ok", false));
  // The message is compared as text, so the order of its keys counts.
  EXPECT_TRUE(a.waitLine(
      [](const Json& j) { return j.value("hiddenMessage", "") == R"({"kind":"pageinfo","title":"capturada"})"; }, 15s));
  EXPECT_EQ(a.value({{"cmd", "hiddenRunScript"}, {"js", "return document.body.innerText;"}}), "texto visível");
  EXPECT_TRUE(std::filesystem::exists(profile));
  EXPECT_TRUE(a.cmd({{"cmd", "hiddenClose"}}).value("ok", false));
}

TEST_F(WebHost, MenuEntriesRunTheirActions) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  a.cmd({{"cmd", "setMenu"},
         {"menu", {{{"label", "Arquivo"}, {"items", {{{"label", "Voltar"}}, {{"label", "Avançar"}}}}},
                   {{"label", "Sistema"}, {"items", {{{"label", "Dados para calibração"}}}}}}}});
  HostChannel channel;
  // The path is made of the labels joined by a slash. The menu travels to the host on another
  // connection than the channel's, so the entry may not exist yet and the request is repeated
  // until it succeeds.
  ASSERT_TRUE(eventually([&] {
    return channel.request("testActivateMenu", {{"pid", a.pid()}, {"path", "Arquivo/Avançar"}}).value("ok", false);
  }));
  EXPECT_TRUE(a.waitLine([](const Json& j) { return j.value("menu", "") == "Avançar"; }, 10s));
  channel.value("testActivateMenu", {{"pid", a.pid()}, {"path", "Sistema/Dados para calibração"}});
  EXPECT_TRUE(a.waitLine([](const Json& j) { return j.value("menu", "") == "Dados para calibração"; }, 10s));
  // "Voltar" stands beside the chosen entry, so an action bound to the wrong place in the list
  // would show here.
  EXPECT_FALSE(a.saw([](const Json& j) { return j.value("menu", "") == "Voltar"; }));
}

TEST_F(WebHost, AMessageBoxNeedsNoWindow) {
  Probe keeper;  // keeps a host running
  ASSERT_TRUE(keeper.waitLifecycle("domReady"));
  // Two connections, because the first is held by its own request until the box is answered and
  // could not send the answer itself.
  HostChannel windowless, tester;
  std::thread asker([&] {
    windowless.request("messageBox", {{"title", "Quorvel - erro de inicializacao"}, {"message", "falhou"}, {"kind", "error"}});
  });
  Json dialogs;
  ASSERT_TRUE(eventually([&] {
    dialogs = tester.value("testDialogs");
    return dialogs.size() == 1;
  }));
  EXPECT_EQ(dialogs[0].value("title", ""), "Quorvel - erro de inicializacao");
  // The box belongs to no window process: 0 is the pid the channel gave in its hello. The fallback
  // -1 keeps a missing field from passing.
  EXPECT_EQ(dialogs[0].value("pid", -1), 0);
  EXPECT_EQ(dialogs[0]["buttons"], Json::parse(R"(["OK"])"));
  tester.value("testAnswerDialog", {{"id", dialogs[0]["id"]}, {"button", "OK"}});
  asker.join();
}

// The window processes load no WebKitGTK: the host says which one it runs.
TEST_F(WebHost, TheHostSaysWhichWebKitItRuns) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;
  // The version comes from the library loaded in this test program, and the host's welcome must
  // name the same one as a list of three numbers.
  const RuntimeVersion v = loadedWebKitVersion();
  ASSERT_GE(v, kMinimumWebKitVersion);
  EXPECT_EQ(channel.welcome()["webkit"], (Json{v.major, v.minor, v.micro})) << channel.welcome().dump();
}

// With no host to show it, the host executable shows a message box alone and
// ends when it is closed.
TEST_F(WebHost, TheHostExecutableShowsAMessageBoxAlone) {
  // Starts as a failure, so a launch that never happened cannot pass for success. The thread fills
  // it, and it is read only after the join.
  Result<ProcessOutcome> shown = fail("not run");
  std::thread run([&] {
    shown = systemProcessLauncher().runWithDeadline(
        {.exe = QUORVEL_WEB_HOST, .args = {"--message-box", "error", "Quorvel - sozinha", "sem host"}, .deadline = 60s,
         .mergeOutput = true});
  });
  EXPECT_TRUE(eventually([&] { return !xWindowsNamed(root.display(), "Quorvel - sozinha").empty(); })) << "no box";
  EXPECT_EQ(hostPid(), 0) << "a box alone starts no host";
  // The result is not looked at: if the box does not close, the launcher's deadline of 60 s ends
  // the wait, and the checks after the join report it.
  eventually([&] {
    for (const auto& box : xWindowsNamed(root.display(), "Quorvel - sozinha")) {
      std::string press = "DISPLAY=" + root.display() + " xdotool windowfocus " + box + " key Return >/dev/null 2>&1";
      if (std::system(press.c_str()) != 0) continue;  // the box may have closed meanwhile
    }
    return xWindowsNamed(root.display(), "Quorvel - sozinha").empty();
  }, 20s);
  run.join();
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(shown->exitCode, 0) << shown->out;
}

// Needs no fixture, as none of the three runs gets as far as a window.
TEST(WebHostExecutable, RefusesToRunOnItsOwnAndSaysWhenThereIsNoDisplay) {
  ScopedEnv display{"DISPLAY", ":9999"};  // no such server
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  // No arguments, or a message box without its text, end with 64 even though there is no display,
  // so the arguments are judged before the display is tried. Only the complete command reaches
  // that step.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 64},
      {{"--message-box", "error", "só título"}, 64},
      {{"--message-box", "error", "Quorvel", "texto"}, webhost::kNoDisplayExit},
  };
  for (const auto& [args, code] : cases) {
    auto r = systemProcessLauncher().runWithDeadline({.exe = QUORVEL_WEB_HOST, .args = args, .deadline = 30s});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, code) << args.size() << ": " << r->out << r->err;
  }
}

// Posts to the window's page channel from the browser's own script world
// (the only one that has it) and says nothing back.
std::string postToChannel(const std::string& value) {
  // The handler answers undefined whether it took the message or not, so true says only that it
  // was posted. Whether it went through shows in the events of the window process.
  return "return await window.webkit.messageHandlers.quorvelPage.postMessage(" + value + ") === undefined;";
}
Json inBrowserWorld(Probe& p, const std::string& js) { return p.value({{"cmd", "runBrowserScript"}, {"js", js}}); }

TEST_F(WebHost, ThePageChannelCarriesOnlyTextWithTheSecretAndHoldsAFloodBack) {
  PageServer pages(PageServer::Pages{
      {"/top.html", "<!doctype html><title>top</title><body></body>"},
      {"/frame.html", "<!doctype html><title>frame</title><script>"
                      "window.webkit.messageHandlers.quorvelPage.postMessage({token: 'guess', text: 'do frame'});"
                      "parent.postMessage('posted', '*');</script>"}});
  Probe a, other;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  ASSERT_TRUE(other.waitLifecycle("domReady"));
  a.script("location.href = " + Json(pages.url("/top.html")).dump() + "; return 1;");
  ASSERT_TRUE(eventually([&] { return a.script("return document.title;") == "top"; }));
  const std::string has =
      "return typeof ((window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelPage) ||"
      " {}).postMessage;";
  EXPECT_EQ(inBrowserWorld(a, has), "undefined");  // not before its process opens it

  ASSERT_EQ(a.cmd({{"cmd", "pageChannel"}, {"event", "page-event"}, {"secret", "s3cret"}})["ok"], true);
  EXPECT_EQ(inBrowserWorld(a, has), "function");
  EXPECT_EQ(a.script(has), "undefined");  // the page's own scripts have none
  EXPECT_EQ(inBrowserWorld(other, has), "undefined");  // a window whose process did not ask has none

  // With 0 ms nothing is waited for: the lines that have already arrived are searched once. It
  // proves an absence only after something later is known to be in, as the mark after the flood
  // is.
  auto events = [&](const std::function<bool(const Json&)>& pred) {
    return a.waitLine([&](const Json& j) { return j.value("event", "") == "page-event" && pred(j["data"]); }, 0ms);
  };
  // Quotes, a line break and control characters: the text arrives as it was.
  const std::string odd = "{\"kind\":\"pageinfo\",\"title\":\"a\\nb\\u0001\\\"\"}";
  ASSERT_EQ(inBrowserWorld(a, postToChannel("{token: 's3cret', text: " + Json(odd).dump() + "}")), true);
  EXPECT_TRUE(a.waitLine([&](const Json& j) { return j.value("event", "") == "page-event" && j["data"] == Json::array({odd}); },
                         10s));
  // Nothing without the secret or with anything but a text.
  const char* refused[] = {"{token: 'S3CRET', text: 'no1'}", "{text: 'no2'}", "{token: 's3cret', text: 7}",
                           "'no3'", "{token: ['s3cret'], text: 'no4'}", "{token: 's3cret'}"};
  // Each refused text carries a word of its own, and these are looked for at the very end, when
  // anything let through by mistake must have arrived.
  for (const char* value : refused) EXPECT_EQ(inBrowserWorld(a, postToChannel(value)), true) << value;
  // A frame of another origin shares the handler but not the secret.
  a.script("const f = document.createElement('iframe'); f.src = " +
           Json("http://localhost:" + std::to_string(pages.port()) + "/frame.html").dump() +
           "; document.body.appendChild(f); return 1;");
  EXPECT_TRUE(eventually([&] {
    return a.script("return document.querySelector('iframe').contentWindow.length === 0;") == true;
  }));
  // A long text crosses whole, the escaping that would make its line too long left out.
  ASSERT_EQ(inBrowserWorld(a, "window.big = '\\u0001'.repeat(12 * 1024 * 1024) + 'fim'; " +
                                postToChannel("{token: 's3cret', text: window.big}")),
            true);
  EXPECT_TRUE(a.waitLine(
      [](const Json& j) {
        return j.value("event", "") == "page-event" && j["data"][0].is_string() &&
               j["data"][0].get_ref<const std::string&>().size() == 12 * 1024 * 1024 + 3;
      },
      120s));  // bounds only a failure: a loaded machine moves twelve megabytes slowly
  // A flood, posted as fast as the page can: the burst goes through, the rest
  // is dropped, and the window stays.
  auto flood = inBrowserWorld(a,
      "const t0 = performance.now(); for (let i = 0; i < 20000; i++)"
      " window.webkit.messageHandlers.quorvelPage.postMessage({token: 's3cret', text: 'f' + i});"
      " return performance.now() - t0;");
  ASSERT_TRUE(flood.is_number()) << flood.dump();
  // Messages arrive in order: once a mark posted after the flood is in, every
  // message of the flood that went through is in. The mark is posted again
  // until the channel's rate lets one pass.
  inBrowserWorld(a, "window.marking = setInterval(() => window.webkit.messageHandlers.quorvelPage.postMessage("
           "{token: 's3cret', text: 'marca'}), 20); return 1;");
  // Only "marca" counts as the mark. It does not begin with f, so it cannot be mistaken for one of
  // the flood's texts.
  const auto isMark = [](const Json& j) { return j.value("event", "") == "page-event" && j["data"] == Json::array({"marca"}); };
  ASSERT_TRUE(a.waitLine(isMark, 60s)) << "no mark after the flood";
  inBrowserWorld(a, "clearInterval(window.marking); return 1;");
  int got = 0;
  // Used as a loop over the lines: the predicate counts and says no until it meets the first mark.
  // Since waitLine looks at each line once within a call, none is counted twice. The long text
  // begins with a control character, so it is not counted although it ends in "fim".
  a.waitLine(
      [&](const Json& j) {
        if (isMark(j)) return true;
        if (j.value("event", "") == "page-event" && j["data"][0].is_string() &&
            j["data"][0].get_ref<const std::string&>().starts_with("f"))
          ++got;
        return false;
      },
      0ms);
  // The rate counts where the messages arrive, which may take longer than
  // the page took to post them.
  EXPECT_GE(got, 4000);
  // All 20,000 coming through would mean that nothing was held back; the lower bound shows that
  // the burst was not cut off either.
  EXPECT_LT(got, 20000) << flood.dump();
  EXPECT_EQ(a.script("return document.title;"), "top");
  // (A text is searched as it is: written out again, the long one would be read six times its size.)
  const auto holds = [](const Json& d, std::string_view word) {
    if (d.size() == 1 && d[0].is_string()) return d[0].get_ref<const std::string&>().find(word) != std::string::npos;
    return d.dump().find(word) != std::string::npos;
  };
  for (const char* word : {"no1", "no2", "no3", "no4", "do frame"})
    EXPECT_FALSE(events([&](const Json& d) { return holds(d, word); })) << word;
  // The refused number 7 has no word to search for, so it is looked for as a value.
  EXPECT_FALSE(events([](const Json& d) { return d == Json::array({7}); }));
}

TEST_F(WebHost, AWindowReopenedOnANewHostHasItsPageChannelAgain) {
  PageServer pages(PageServer::Pages{{"/top.html", "<!doctype html><title>top</title>"}});
  Probe a({"--url", pages.url("/top.html")});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  ASSERT_EQ(a.cmd({{"cmd", "pageChannel"}, {"event", "page-event"}, {"secret", "s3cret"}})["ok"], true);
  pid_t first = hostPid();
  ASSERT_NE(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_NE(nextHostShowing(first, a.pid()), 0) << "no new host showed the window";
  ASSERT_TRUE(eventually([&] { return a.script("return document.title;") == "top"; }));
  // The channel is not asked for again after the kill: the window process has to open it on the
  // new host with the event and secret it was given before.
  ASSERT_EQ(inBrowserWorld(a, postToChannel("{token: 's3cret', text: 'de volta'}")), true);
  EXPECT_TRUE(a.waitLine(
      [](const Json& j) { return j.value("event", "") == "page-event" && j["data"] == Json::array({"de volta"}); },
      10s));
}

TEST_F(WebHost, AutomationAndTheTestChannelStayOffUnlessAsked) {
  // No other test is given it: nothing else may be listening there.
  int inspector = test::freeLoopbackPort();
  // Set before the probe starts, because the host takes its environment from the process that
  // starts it. Both are locals, so they are put back before the fixture restores its own values.
  ScopedEnv channelOff("QUORVEL_WEB_HOST_TEST_CHANNEL", std::nullopt);
  ScopedEnv inspectorAt("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector));
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  HostChannel channel;
  // The connection and its hello still work. Only the test operations are refused, and with an
  // answer, not by closing.
  EXPECT_EQ(channel.value("testWindows"), (Json{{"failed", "canal de teste desligado"}}));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(inspector));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is the proof wanted: the variable names a port, and the host must not
  // have opened it.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the inspector server is listening";
  ::close(fd);
}

TEST_F(WebHost, AMalformedMessageClosesOnlyThatConnection) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  {
    HostChannel bad;
    ASSERT_TRUE(bad.connected());
    bad.sendRaw("{not json\n");
    // Null stands for the end of the connection: the host closes it and sends no error first.
    EXPECT_TRUE(bad.next().is_null());
  }
  // A new connection after the bad one, and a call through the window that was open all along,
  // show that the damage stayed with the one that caused it.
  HostChannel good;
  EXPECT_TRUE(hasWindowOf(good, a.pid()));
  EXPECT_EQ(a.script("return await window.quorvel.call('Add', 1, 1);"), 2);
}

// An app page that throws every wrong shape at the bridge, then a burst.
constexpr const char* kMalformedPage = R"(<!doctype html><title>malformed</title><script>
(async () => {
  const h = window.webkit.messageHandlers.quorvel;
  const post = async (m) => { try { return await h.postMessage(m); } catch (e) { return "error:" + e; } };
  const answers = [];
  for (const m of [{secret: 0}, {secret: {}}, {secret: []}, {secret: "x".repeat(1 << 20)}, {secret: null},
                   {}, {kind: "call"}, {kind: "runtime", op: 7, args: "x"}, 42, "texto", [1, 2], null, true])
    answers.push(await post(m));
  const burst = [];
  for (let i = 0; i < 10000; i++) burst.push(post({secret: i, kind: "call", name: "RecordCall"}));
  const all = await Promise.all(burst);
  parent.postMessage(JSON.stringify({answers, denied: all.filter((a) => a && a.error === "acesso negado").length}), "*");
})();
</script>)";

TEST_F(WebHost, MalformedPageMessagesAreRefusedAndTheWindowsStayUp) {
  PageServer pages(PageServer::Pages{{"/malformed.html", kMalformedPage}});
  Probe a({"--title", "Vitima"});
  Probe b({"--title", "Vizinha"});
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  ASSERT_TRUE(b.waitLifecycle("domReady"));
  // Kept for the comparison at the end: a host that crashed and was replaced would show both
  // windows again, and only its pid would tell.
  pid_t host = hostPid();
  auto report = a.script(
      "return await new Promise((resolve) => {"
      " window.addEventListener('message', (e) => resolve(JSON.parse(e.data)));"
      " const f = document.createElement('iframe'); f.src = " +
      Json(pages.url("/malformed.html")).dump() + "; document.body.appendChild(f); });");
  ASSERT_TRUE(report.contains("answers")) << report.dump();
  // Numbers, lists, null and a secret of 1 MiB get the same denial word for word, so the answer
  // does not depend on what was wrong.
  for (const auto& answer : report["answers"]) EXPECT_EQ(answer, Json::parse(R"({"ok":false,"error":"acesso negado"})"));
  // Each message of the burst must be answered. A dropped one would leave its promise open, and
  // the page would never send its report.
  EXPECT_EQ(report.value("denied", 0), 10000);
  EXPECT_FALSE(a.saw([](const Json& j) { return j.contains("called"); }));
  // The same host still shows both windows, and both still work.
  EXPECT_EQ(hostPid(), host);
  EXPECT_EQ(a.script("return await window.quorvel.call('Add', 1, 2);"), 3);
  EXPECT_EQ(b.script("return await window.quorvel.call('Add', 2, 2);"), 4);
}

TEST_F(WebHost, RequestsOfTheWrongShapeAreAnsweredWithAnErrorAndTheConnectionStays) {
  Probe a;
  ASSERT_TRUE(a.waitLifecycle("domReady"));
  pid_t host = hostPid();
  HostChannel channel;
  const std::pair<Json, const char*> cases[] = {
      {{{"pid", "x"}}, "mensagem inválida: pid deve ser inteiro"},
      {{{"pid", a.pid()}, {"js", 5}}, "mensagem inválida: js deve ser texto"},
  };
  for (const auto& [args, error] : cases)
    EXPECT_EQ(channel.value("testRunScript", args), (Json{{"failed", error}})) << args.dump();
  // A request line whose own fields are wrong still gets its error by id.
  channel.sendRaw(R"({"type":"request","id":77,"op":["testHost"]})" "\n");
  // Read with next() because the request was written by hand: request() waits for an id of its own
  // counter and would pass over 77.
  Json m = channel.next();
  EXPECT_EQ(m.value("id", 0), 77) << m.dump();
  EXPECT_EQ(m.value("error", ""), "mensagem inválida: op deve ser texto");
  // A result and an emit expect no reply, so nothing can be read to show how they were taken. The
  // request that follows on the same connection shows that it survived them.
  channel.sendRaw(R"({"type":"result","id":"1","ok":1})" "\n" R"({"type":"emit","event":{}})" "\n");
  EXPECT_EQ(channel.value("testRunScript", {{"pid", a.pid()}, {"js", "return 6 * 7;"}}), 42);
  EXPECT_EQ(hostPid(), host);
}

}  // namespace
}  // namespace quorvel::testing
