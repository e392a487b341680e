// Real quorvel processes under a private X server, each with its own data
// root: what start-up and stop do, seen from outside the process.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>

#include "core/launch/ai_window_state.h"
#include "core/launch/bootstrap_state.h"
#include "core/catalogue/database.h"
#include "core/launch/launch_args.h"
#include "core/launch/webview_prerequisite.h"
#include "base/paths.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// One quorvel window process; its output goes to a log file in the data root.
class Quorvel {
 public:
  Quorvel(std::vector<std::string> args, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(QUORVEL_EXE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(QUORVEL_EXE, argv.data());
      ::_exit(127);
    }
  }
  ~Quorvel() {
    if (waitExit(0ms) < 0) {
      ::kill(pid_, SIGKILL);
      waitExit(5s);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  int waitExit(std::chrono::milliseconds timeout) {
    if (exited_) return code_;
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = quorvel::test::freeLoopbackPort();
    Database db;
    ASSERT_TRUE(db.init());
    ASSERT_TRUE(db.setConfig("server", "preferred_port", std::to_string(port_)));
    ManagedApp app{.id = "estoque", .name = "Estoque", .description = "", .created_at = "2026-01-01 10:00:00",
                   .updated_at = "2026-01-01 10:00:00"};
    ASSERT_TRUE(db.createApp(app));
    db.close();
  }
  void TearDown() override {
    if (HasFailure()) {
      auto log = readFile(logPath());
      if (log) std::fprintf(stderr, "--- quorvel output ---\n%s\n", log->c_str());
    }
  }

  fs::path logPath() const { return root_.dir() / "quorvel.log"; }
  std::unique_ptr<Quorvel> start(std::vector<std::string> args = {}) {
    return std::make_unique<Quorvel>(std::move(args), logPath());
  }
  Result<std::string> config(std::string_view category, std::string_view item) {
    Database db;
    if (auto s = db.init(); !s) return fail(s.error());
    return db.getConfig(category, item);
  }

  // The window of the process, once the host shows it.
  Json window(pid_t pid) {
    Json found;
    eventually(
        [&] {
          HostChannel channel;
          if (!channel.connected()) return false;
          for (const auto& w : channel.value("testWindows"))
            if (w.value("pid", 0L) == pid) {
              found = w;
              return true;
            }
          return false;
        },
        30s);
    return found;
  }
  Json script(pid_t pid, const std::string& js) {
    HostChannel channel;
    return channel.value("testRunScript", {{"pid", pid}, {"js", js}});
  }
  // Waits for the front end's bridge, then calls a bound operation of the process.
  Json call(pid_t pid, const std::string& name, Json args = Json::array()) {
    bool ready = eventually(
        [&] { return script(pid, "return typeof window.quorvel === 'object' && document.readyState === 'complete'") == true; },
        30s);
    if (!ready) return {{"ok", false}, {"error", "front end not ready"}};
    std::string js = "try { return {ok: true, value: await window.quorvel.call(" + Json(name).dump() + ", ..." +
                     args.dump() + ")}; } catch (e) { return {ok: false, error: e.message}; }";
    return script(pid, js);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TestRoot root_;
  int port_ = 0;
};

TEST_F(AppProcessTest, ManagerServesAndSigtermRunsTheStop) {
  auto q = start();
  auto w = window(q->pid());
  ASSERT_FALSE(w.is_null());
  EXPECT_EQ(w["title"], "Quorvel - v1.0.135");
  EXPECT_EQ(w["visible"], true);
  auto boot = call(q->pid(), "Bootstrap");
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_EQ(boot["value"]["launch_mode"], "manage");
  EXPECT_EQ(boot["value"]["server_url"], base());
  EXPECT_EQ(boot["value"]["startup_error"], "");
  EXPECT_TRUE(quorvel::test::loopbackListening(port_));

  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
  EXPECT_FALSE(quorvel::test::loopbackListening(port_));
  // The close went through the window's own close path: the size was stored.
  EXPECT_EQ(*config("window", "main_width"), "1140");
}

// A window process talks to the web host over its socket: GTK and WebKitGTK
// are the host's alone.
TEST_F(AppProcessTest, OnlyTheWebHostLoadsGtkAndWebKit) {
  const std::vector<std::string> toolkit = {"libgtk-3.", "libgdk-3.", "libwebkit2gtk-4.1.", "libjavascriptcoregtk-4.1."};
  auto q = start();
  ASSERT_EQ(call(q->pid(), "Bootstrap")["ok"], true);
  EXPECT_EQ(mappedLibraries(q->pid(), toolkit), std::set<std::string>{});
  pid_t host = hostPid();
  ASSERT_NE(host, 0);
  EXPECT_EQ(mappedLibraries(host, toolkit).size(), toolkit.size());
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
}

// A web host of the test's own on the data root's socket: it greets every
// window process as running the given WebKitGTK and keeps each request it is
// sent, answering a message box with its first button.
class FakeHost {
 public:
  explicit FakeHost(Json webKit) : webKit_(std::move(webKit)) {
    auto paths = webhost::hostPaths();
    if (!paths) return;
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths->socket.c_str());
    ::unlink(paths->socket.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, _] : conns_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  std::vector<Json> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& [fd, _] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) conns_[::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)];
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        auto& reader = conns_[fds[i].fd];
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        for (auto m = reader.next(); m && *m; m = reader.next()) answer(fds[i].fd, **m);
      }
    }
  }
  void answer(int fd, const webhost::Message& m) {
    webhost::Message out;
    if (m["type"] == "hello") {
      out = {{"type", "welcome"}, {"v", webhost::kProtocolVersion}, {"webkit", webKit_}};
    } else if (m["type"] == "request") {
      {
        std::lock_guard l(mu_);
        requests_.push_back(Json(m));
      }
      out = {{"type", "reply"}, {"id", m["id"]}, {"ok", true}, {"value", m["op"] == "messageBox" ? "OK" : ""}};
    } else {
      return;
    }
    std::string line = webhost::encodeMessage(out);
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }

  Json webKit_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<int, webhost::MessageReader> conns_;
  std::mutex mu_;
  std::vector<Json> requests_;
};

// The window process loads no WebKitGTK of its own: a host that runs one too
// old has the process say which package to install, and no window opens.
TEST_F(AppProcessTest, AHostWithAnOldWebKitEndsTheStartWithThePrerequisiteMessage) {
  FakeHost host(Json{2, 38, 1});
  auto q = start();
  ASSERT_EQ(q->waitExit(30s), 1);
  std::vector<std::string> ops;
  Json box;
  for (const auto& r : host.requests()) {
    ops.push_back(r.value("op", ""));
    if (r["op"] == "messageBox") box = r["args"];
  }
  EXPECT_EQ(ops, std::vector<std::string>{"messageBox"}) << "a window was opened";
  EXPECT_EQ(box.value("title", ""), kPrerequisiteCaption);
  EXPECT_NE(box.value("message", "").find(kWebKitPackage), std::string::npos) << box.dump();
}

// The page gets the start state's keys in the order the back end builds them.
TEST_F(AppProcessTest, TheStartStateReachesThePageInItsOwnOrder) {
  auto q = start();
  ASSERT_EQ(call(q->pid(), "Bootstrap")["ok"], true);
  Json want = Json::array();
  const OrderedJson built = toJson(BootstrapState{});
  for (const auto& [key, _] : built.items()) want.push_back(key);
  ASSERT_GT(want.size(), 20u);
  EXPECT_EQ(script(q->pid(), "return Object.keys(await window.quorvel.call('Bootstrap'));"), want);
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
}

TEST_F(AppProcessTest, UnknownAppKeepsTheServerAndReportsTheCatalogueError) {
  auto q = start({"--open-app", "nao-existe"});
  auto boot = call(q->pid(), "Bootstrap");
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_EQ(boot["value"]["launch_mode"], "app");
  EXPECT_EQ(boot["value"]["launch_app_id"], "nao-existe");
  EXPECT_EQ(boot["value"]["launch_error"], "sql: no rows in result set");
  EXPECT_EQ(boot["value"]["startup_error"], "");
  EXPECT_EQ(boot["value"]["launch_url"], "");
  EXPECT_EQ(boot["value"]["server_url"], base());
  EXPECT_TRUE(quorvel::test::loopbackListening(port_));
  q->signal(SIGINT);
  EXPECT_EQ(q->waitExit(20s), 0);
}

TEST_F(AppProcessTest, KnownAppGetsItsNameAndPage) {
  auto q = start({"--open-app", "estoque"});
  auto boot = call(q->pid(), "Bootstrap");
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_EQ(boot["value"]["launch_app_name"], "Estoque");
  EXPECT_EQ(boot["value"]["launch_url"], base() + "/apps/estoque/");
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
}

TEST_F(AppProcessTest, BrokenCatalogueStartsNoServerUntilRepaired) {
  auto dbFile = productSysDir() / "quorvel.db";
  auto saved = root_.dir() / "saved.db";
  fs::rename(dbFile, saved);
  ASSERT_TRUE(writeFile(dbFile, std::string(4096, 'x')));

  auto q = start();
  auto boot = call(q->pid(), "Bootstrap");
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_NE(boot["value"]["startup_error"], "");
  EXPECT_EQ(boot["value"]["launch_error"], boot["value"]["startup_error"]);
  EXPECT_EQ(boot["value"]["server_url"], "");
  EXPECT_FALSE(quorvel::test::loopbackListening(port_));

  fs::remove(dbFile);
  fs::rename(saved, dbFile);
  auto repaired = call(q->pid(), "RepairMainDatabase");
  ASSERT_EQ(repaired["ok"], true) << repaired.dump();
  EXPECT_EQ(repaired["value"]["success"], true);
  EXPECT_TRUE(quorvel::test::loopbackListening(port_));
  boot = call(q->pid(), "Bootstrap");
  EXPECT_EQ(boot["value"]["startup_error"], "");
  EXPECT_EQ(boot["value"]["server_url"], base());
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
}

// A data root whose "sys" cannot be made: the host lives in the runtime
// folder, so the window still opens with the start-up error screen.
// A host that cannot start (here: no display) ends the window process with
// the host's own reason at once, not after half a minute of retries.
TEST_F(AppProcessTest, AHostThatCannotStartEndsTheStartWithItsReason) {
  std::unique_ptr<Quorvel> q;
  {
    ScopedEnv display{"DISPLAY", ":9999"};  // no such server
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    q = start();
  }
  // The window's start and the lone message box each start a host twice; the
  // box has no display either.
  EXPECT_EQ(q->waitExit(20s), 1) << "still retrying";
  auto log = readFile(logPath()).value_or("");
  EXPECT_NE(log.find("ele terminou ao iniciar (web host: cannot open the display)"), std::string::npos) << log;
}

// Without any display (a shell over ssh) the start says so in its own words,
// before it starts a host that could only fail.
TEST_F(AppProcessTest, NoDisplayAtAllEndsTheStartWithWhatToDo) {
  std::unique_ptr<Quorvel> q;
  {
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    q = start();
  }
  EXPECT_EQ(q->waitExit(20s), 1);
  auto log = readFile(logPath()).value_or("");
  EXPECT_NE(log.find("nenhuma sessão gráfica: DISPLAY e WAYLAND_DISPLAY não estão definidos"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("host de janelas"), std::string::npos) << log;
}

TEST_F(AppProcessTest, ADataRootWithoutItsSysFolderShowsTheStartUpError) {
  fs::path sys = productSysDir();
  fs::rename(sys, root_.dir() / "sys-saved");
  ASSERT_TRUE(writeFile(sys, "not a folder"));

  auto q = start();
  auto w = window(q->pid());
  ASSERT_FALSE(w.is_null()) << "no window";
  auto boot = call(q->pid(), "Bootstrap");
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  std::string error = boot["value"].value("startup_error", "");
  EXPECT_TRUE(error.starts_with("falha ao criar diretório de dados: ")) << boot.dump();
  EXPECT_EQ(boot["value"]["server_url"], "");
  EXPECT_FALSE(quorvel::test::loopbackListening(port_));
  EXPECT_TRUE(eventually([&] {
    auto shown = script(q->pid(), "return document.body.innerText;");
    return shown.is_string() && shown.get<std::string>().find("falha ao criar diretório de dados") != std::string::npos;
  })) << script(q->pid(), "return document.body.innerText;").dump();

  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
  // Nothing was stored: "sys" is still the same file.
  EXPECT_EQ(readFile(sys).value_or(""), "not a folder");
}

TEST_F(AppProcessTest, InternalBrowserRunsWithoutServerAndPublishesItsHost) {
  auto q = start({"--open-internal-browser"});
  auto w = window(q->pid());
  ASSERT_FALSE(w.is_null());
  EXPECT_EQ(w["title"], "Quorvel - v1.0.135 - Navegador Interno");
  auto boot = call(q->pid(), "Bootstrap");
  ASSERT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_EQ(boot["value"]["launch_mode"], "internal-browser");
  EXPECT_EQ(boot["value"]["launch_error"], "");
  EXPECT_EQ(boot["value"]["server_url"], "");
  EXPECT_FALSE(quorvel::test::loopbackListening(port_));
  // The host names this process in the launch-state file until it stops.
  const fs::path state = productSysDir() / "internal-browser-window.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(state); }));
  auto record = parseJson(readFile(state).value_or(""));
  ASSERT_TRUE(record) << readFile(state).value_or("");
  EXPECT_EQ((*record)["pid"], q->pid());
  // Hidden until a command shows it: no address was given.
  EXPECT_EQ(window(q->pid())["visible"], false);
  q->signal(SIGTERM);
  EXPECT_EQ(q->waitExit(20s), 0);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(*config("window", "main_width"), "");  // this mode never stores its size
}

TEST_F(AppProcessTest, AIStateFileBelongsToItsOwnProcess) {
  auto manager = start();
  ASSERT_FALSE(window(manager->pid()).is_null());
  EXPECT_FALSE(fs::exists(aiWindowStatePath()));

  auto ai = start({"--open-ai", encodeLaunchValue("https://chat.example/")});
  ASSERT_TRUE(eventually([&] {
    auto s = readAIWindowState();
    return s && *s && (*s)->pid == ai->pid();
  }, 30s));
  EXPECT_EQ((*readAIWindowState())->url, "https://chat.example/");
  ai->signal(SIGTERM);
  EXPECT_EQ(ai->waitExit(20s), 0);
  EXPECT_FALSE(fs::exists(aiWindowStatePath()));

  // A newer AI window's file survives the stop of an older one.
  auto older = start({"--open-ai", encodeLaunchValue("https://chat.example/")});
  ASSERT_TRUE(eventually([&] { return fs::exists(aiWindowStatePath()); }, 30s));
  ASSERT_TRUE(writeAIWindowState(older->pid() + 100000, "https://newer.example/"));
  older->signal(SIGTERM);
  EXPECT_EQ(older->waitExit(20s), 0);
  EXPECT_TRUE(fs::exists(aiWindowStatePath()));
  manager->signal(SIGTERM);
  EXPECT_EQ(manager->waitExit(20s), 0);
  EXPECT_TRUE(fs::exists(aiWindowStatePath()));
}

// The window as the X server sees it, resized from outside like a user would.
std::string xWindowOf(const std::string& title) {
  std::string cmd = "xdotool search --name '^" + title + "$' 2>/dev/null | head -n 1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST_F(AppProcessTest, SavedSizeSurvivesARestartAndAMaximisedCloseKeepsIt) {
  {
    auto q = start();
    ASSERT_FALSE(window(q->pid()).is_null());
    std::string xid;
    ASSERT_TRUE(eventually([&] { return !(xid = xWindowOf("Quorvel - v1.0.135")).empty(); }));
    ASSERT_EQ(std::system(("xdotool windowsize " + xid + " 1000 640").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return window(q->pid()).value("width", 0) == 1000; }));
    q->signal(SIGTERM);
    ASSERT_EQ(q->waitExit(20s), 0);
  }
  EXPECT_EQ(*config("window", "main_width"), "1000");
  EXPECT_EQ(*config("window", "main_height"), "640");

  // Maximising needs a window manager.
  pid_t wm = ::fork();
  if (wm == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("openbox", "openbox", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  {
    auto q = start();
    ASSERT_TRUE(eventually([&] {
      auto w = window(q->pid());
      return w.value("width", 0) == 1000 && w.value("height", 0) == 640;
    })) << window(q->pid()).dump();
    (void)call(q->pid(), "Bootstrap");
    script(q->pid(), "window.quorvel.runtime.windowMaximise(); return true");
    ASSERT_TRUE(eventually([&] { return window(q->pid()).value("maximised", false); })) << window(q->pid()).dump();
    q->signal(SIGTERM);
    ASSERT_EQ(q->waitExit(20s), 0);
  }
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  EXPECT_EQ(*config("window", "main_width"), "1000");
  EXPECT_EQ(*config("window", "main_height"), "640");
}

// Process start to the manager's front end having loaded, 10 runs each with
// the web host already running and with it started by the run itself.
// Run by hand: --gtest_also_run_disabled_tests --gtest_filter='*StartUpTime*'
TEST_F(AppProcessTest, DISABLED_StartUpTime) {
  auto once = [&](bool warm) {
    if (!warm) root_.stopHost();
    auto t0 = std::chrono::steady_clock::now();
    auto q = start();
    bool loaded = eventually(
        [&] {
          HostChannel channel;
          if (!channel.connected()) return false;
          return channel.value("testRunScript", {{"pid", q->pid()},
                                                 {"js", "return typeof window.quorvel === 'object' && "
                                                        "document.readyState === 'complete'"}}) == true;
        },
        60s);
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    q->signal(SIGTERM);
    q->waitExit(20s);
    return loaded ? ms : -1.0;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  ScopedEnv linger("QUORVEL_WEB_HOST_LINGER_MS", "600000");
  std::vector<double> cold, warm;
  for (int i = 0; i < 10; ++i) cold.push_back(once(false));
  // A host that stays up for the warm runs.
  auto keeper = start({"--open-internal-browser"});
  ASSERT_FALSE(window(keeper->pid()).is_null());
  for (int i = 0; i < 10; ++i) warm.push_back(once(true));
  keeper->signal(SIGTERM);
  keeper->waitExit(20s);
  for (double v : cold) EXPECT_GT(v, 0);
  for (double v : warm) EXPECT_GT(v, 0);
  std::printf("start-up to front end loaded: host running median %.0f ms, host cold median %.0f ms\n",
              median(warm), median(cold));
  std::printf("warm runs:");
  for (double v : warm) std::printf(" %.0f", v);
  std::printf("\ncold runs:");
  for (double v : cold) std::printf(" %.0f", v);
  std::printf("\n");
}

}  // namespace
}  // namespace quorvel::testing
