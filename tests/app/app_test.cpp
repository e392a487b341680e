/*
 * Drives whole App runs inside the test process, from NewApp through startup, page calls and
 * beforeClose to shutdown, against a fake window, a SQLite catalogue in a temporary folder and a
 * server listening on a loopback port. The fixture seeds that catalogue before a test builds an
 * App, and the tests then judge the run from outside: by the state Bootstrap returns, by HTTP
 * answers, by what the fake window recorded and by what a second database connection reads back.
 * The order matters, since the catalogue has to be seeded or damaged before startup opens it, and
 * stored values are read after shutdown.
 */
#include "app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "core/launch/ai_window_state.h"
#include "app/app_window.h"
#include "app/modules.h"
#include "core/catalogue/external_links.h"
#include "base/file_io.h"
#include "core/launch/launch_args.h"
#include "base/build_settings.h"
#include "base/paths.h"
#include "core/catalogue/remote_apps.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/launch/window_size.h"
#include "tests/support/http_test_client.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One catalogue, one port and one fake window per test. Several Apps may run one after another in
// a test, and then they share all three, so sizes, icons and calls recorded by an earlier App stay
// in shell_ until the test clears them.
class AppTest : public ::testing::Test {
 protected:
  // The override comes first because Database::init takes no path and opens the catalogue under
  // the data root; without it the seed would go into the user's own data. The free port is stored
  // as the preferred one so that the server comes up where port_ says. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    setDataRootOverride(tmp_.path() / "quorvel");
    port_ = test::freeLoopbackPort();
    Database seed;
    ASSERT_TRUE(seed.init());
    ASSERT_TRUE(seed.setConfig("server", "preferred_port", std::to_string(port_)));
    // The blanks around the name are deliberate: tests expect "Controle de Estoque" back, so they
    // also show that the name is trimmed on its way to the launch state.
    ManagedApp estoque{.id = "estoque", .name = "  Controle de Estoque ", .description = "",
                       .created_at = "2026-01-01 10:00:00", .updated_at = "2026-01-01 10:00:00"};
    ASSERT_TRUE(seed.createApp(estoque));
    // Closed before any App exists, so the App opens a file that nobody else holds, and
    // breakCatalogue can move it with its contents complete.
    seed.close();
  }
  // An empty path takes the override away again. It runs before tmp_ is destroyed, so the data
  // root does not go on naming a deleted folder when the next test starts.
  void TearDown() override { setDataRootOverride({}); }

  // The program's modules and the test's own after them.
  std::unique_ptr<App> make(std::vector<std::string> args, std::vector<Module> extra = {}, AppOptions options = {}) {
    // Overwrites whatever module list the options carried, so a test that wants fewer modules has
    // to call App::NewApp itself. The extras go last, which is why the clash messages tested below
    // name the program's module first and the test's second.
    options.modules = [extra = std::move(extra)](App& app) {
      auto all = programModules(app);
      all.insert(all.end(), extra.begin(), extra.end());
      return all;
    };
    return App::NewApp(args, std::move(options));
  }
  // A module whose one hook is appLaunched, which receives the launched app's id. Tests count or
  // record its calls to learn whether and when the launch steps ran.
  static Module launchStep(std::function<void(std::string_view)> step) {
    Module m;
    m.name = "test";
    m.appLaunched = std::move(step);
    return m;
  }
  // A catalogue file that does not open as a database, and the good one put back.
  fs::path dbFile() const { return tmp_.path() / "quorvel" / "sys" / "quorvel.db"; }
  // Moves the good file aside and puts 4096 letters in its place, which lack the header SQLite
  // requires. Call it only while no connection is open: only the main file is moved, so changes
  // still held in a "-wal" file would be left behind.
  void breakCatalogue() {
    fs::rename(dbFile(), tmp_.path() / "saved.db");
    ASSERT_TRUE(writeFile(dbFile(), std::string(4096, 'x')));
  }
  // The "-wal" and "-shm" files go too, because any that appeared beside the damaged file do not
  // belong to the good one and SQLite would try to use them with it. Removing a missing file is no
  // error, but the rename throws if breakCatalogue was not called before.
  void mendCatalogue() {
    fs::remove(dbFile());
    fs::remove(dbFile().string() + "-wal");
    fs::remove(dbFile().string() + "-shm");
    fs::rename(tmp_.path() / "saved.db", dbFile());
  }
  // Has no slash at the end, so it can be compared directly with server_url and serve as the start
  // of a launch address.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The header line with the app's secret, as its window has its page send it.
  static std::string secretHeader(const App& app, std::string_view id) {
    // Ends with its own line break, so it can be joined to other header lines or sent alone. The
    // secret comes from the App passed in, which must therefore be the one whose server gets the
    // request.
    return std::string(kAppSecretHeader) + ": " + app.appSecrets()->secretOf(id).value() + "\r\n";
  }
  // Reads through a connection of its own, so the answer is what was really stored and not what an
  // App remembers. An item that was never stored reads as an empty text, not as a failure; the
  // tests for "nothing was saved" rely on that.
  Result<std::string> config(std::string_view category, std::string_view item) {
    Database db;
    if (auto s = db.init(); !s) return fail(s.error());
    return db.getConfig(category, item);
  }

  // Declared before the shell and destroyed after it. An App is a local of the test body, so it is
  // gone before the folder under its catalogue is removed.
  TempDir tmp_;
  int port_ = 0;
  FakeWindowShell shell_;
};

// The plain run without arguments. The last check matters for every test that starts a second App:
// shutdown must have given up the port by the time it returns, or the next start would find it
// taken.
TEST_F(AppTest, ManageModeStartsTheServerAndStopsIt) {
  auto app = make({});
  app->startup(&shell_);
  EXPECT_TRUE(app->dbReady());
  EXPECT_TRUE(test::loopbackListening(port_));
  auto state = app->Bootstrap();
  EXPECT_EQ(state.launch_mode, "manage");
  EXPECT_EQ(state.server_url, base());
  EXPECT_EQ(state.startup_error, "");
  EXPECT_EQ(state.launch_url, "");
  app->shutdown();
  EXPECT_FALSE(test::loopbackListening(port_));
}

// A remote app "painel" whose page lives at https://painel.example.com.
void addRemotePainel(Database& db) {
  // The stored "url" item is what makes the app a remote one; the apps row alone looks like any
  // local app. The address has a path, while a browser's Origin has only scheme and host, so the
  // server must cut "/inicio" off before comparing. A failed ASSERT leaves only this helper, not
  // the calling test.
  ManagedApp painel{.id = "painel", .name = "Painel", .description = "",
                    .created_at = "2026-01-01 10:00:00", .updated_at = "2026-01-01 10:00:00"};
  ASSERT_TRUE(db.createApp(painel));
  ASSERT_TRUE(db.setConfig(remoteAppConfigCategory("painel"), "url", "https://painel.example.com/inicio"));
}

// The server learns the remote apps from the catalogue: a remote app's page
// reaches the skill checks for its own id only.
TEST_F(AppTest, RemoteAppPagesMaySubmitSkillJobsForTheirOwnApp) {
  {
    Database db;
    ASSERT_TRUE(db.init());
    addRemotePainel(db);
    ASSERT_TRUE(SetAppSkills(db, {}, "painel", {"scheme_links"}));
    // The local app gets the same skill, so that the 403 for it further down can only come from
    // the foreign origin and not from a missing skill.
    ASSERT_TRUE(SetAppSkills(db, {}, "estoque", {"scheme_links"}));
  }
  auto app = make({});
  app->startup(&shell_);
  ASSERT_TRUE(app->dbReady());
  const std::string origin = "Origin: https://painel.example.com\r\nContent-Type: application/json\r\n";
  // An empty link fails validation, which comes after the origin and skill checks.
  auto own = test::rawSend(port_, "POST", "/__quorvel__/api/skills/painel/scheme-links/submit", R"({"url":""})", origin);
  // The two statuses tell the stages apart: 400 means the request got past origin and skill and
  // was stopped by its empty link, 403 means it never got that far.
  EXPECT_EQ(own.status, 400) << own.body;
  EXPECT_EQ(own.header("access-control-allow-origin"), "https://painel.example.com");
  auto other = test::rawSend(port_, "POST", "/__quorvel__/api/skills/estoque/scheme-links/submit", R"({"url":""})", origin);
  EXPECT_EQ(other.status, 403) << other.body;
  auto stranger = test::rawSend(port_, "POST", "/__quorvel__/api/skills/painel/scheme-links/submit", R"({"url":""})",
                                "Origin: https://outro.example.com\r\nContent-Type: application/json\r\n");
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  app->shutdown();
}

// The data-server routes judge a page's Origin by the skill routes' own rule,
// and the per-app backup operations list a data-server app's database backups.
TEST_F(AppTest, DataServerRoutesShareTheSkillRoutesOriginRuleAndBackupsListTheDatabase) {
  {
    Database db;
    ASSERT_TRUE(db.init());
    addRemotePainel(db);
    ASSERT_TRUE(SetAppSkills(db, {}, "estoque", {"data_server"}));
  }
  // The folder where the app's database backups are looked for. The file holds the two bytes "db",
  // which is where the size_bytes of 2 checked below comes from.
  const fs::path backups = tmp_.path() / "quorvel" / "apps" / "estoque" / "api" / "backup";
  ASSERT_TRUE(makeDirs(backups));
  ASSERT_TRUE(writeFile(backups / "backup_2026-01-02-10-00-00.sqlite", "db", 0644));
  auto app = make({});
  // Puts the operations on the fake window, which is what lets callFromPage reach them by name
  // later in this test.
  app->bindOperations(shell_);
  app->startup(&shell_);
  ASSERT_TRUE(app->dbReady());
  auto send = [&](std::string_view target, std::string_view origin) {
    return test::rawSend(port_, "POST", target, "{}",
                         "Content-Type: application/json\r\nOrigin: " + std::string(origin) + "\r\n");
  };
  // Its own app: past the origin check (that app has no data server).
  auto own = send("/__quorvel__/api/data-server/request?app_id=painel&action=status", "https://painel.example.com");
  EXPECT_EQ(own.status, 400) << own.body;
  EXPECT_EQ(own.body, "este app não usa servidor de dados\n");
  EXPECT_EQ(own.header("access-control-allow-origin"), "https://painel.example.com");
  // Being a known remote app is not enough: painel's origin is refused for estoque exactly as an
  // origin nobody registered is.
  for (const std::string_view origin : {"https://painel.example.com", "https://outro.example.com"}) {
    auto other = send("/__quorvel__/api/data-server/request?app_id=estoque&action=backup", origin);
    EXPECT_EQ(other.status, 403) << origin;
    EXPECT_EQ(other.body, "origem não permitida\n") << origin;
  }
  const std::string frontEnd = "Origin: " + std::string(settings::kFrontEndOrigin) + "\r\n";
  // The front end's origin alone does not open an app's configuration; the same request passes
  // once the app's secret goes with it.
  EXPECT_EQ(test::rawGet(port_, "/__quorvel__/api/data-server/config?app_id=estoque", frontEnd).status, 403);
  auto config =
      test::rawGet(port_, "/__quorvel__/api/data-server/config?app_id=estoque", frontEnd + secretHeader(*app, "estoque"));
  EXPECT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.header("access-control-allow-origin"), settings::kFrontEndOrigin);

  auto listed = shell_.callFromPage("ListBackups", Json::array({"estoque"}));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "backup_2026-01-02-10-00-00.sqlite");
  EXPECT_EQ((*listed)[0]["size_bytes"], 2);
  auto refused = shell_.callFromPage("RestoreDataServerBackup", Json::array({"estoque", "nota.txt"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "backup inválido");

  // The pages of the data server this program runs are let in while it runs.
  const int dataPort = test::freeLoopbackPort();
  // The port is stored before the start so that the test knows the data server's origin in
  // advance. It can then send the same origin before, during and after the run and expect 403, 200
  // and 403.
  ASSERT_TRUE(app->db().setConfig("data_server.estoque", "port", std::to_string(dataPort)));
  ASSERT_TRUE(writeFile(tmp_.path() / "quorvel" / "apps" / "estoque" / "index.html", "<title>e</title>", 0644));
  const std::string dataOrigin = "Origin: http://127.0.0.1:" + std::to_string(dataPort) + "\r\n";
  const std::string target = "/__quorvel__/api/data-server/config?app_id=estoque";
  EXPECT_EQ(test::rawGet(port_, target, dataOrigin).status, 403);
  auto started = shell_.callFromPage("StartDataServer", Json::array({"estoque"}));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ((*started)["active"], true) << started->dump();
  auto let = test::rawGet(port_, target, dataOrigin);
  EXPECT_EQ(let.status, 200) << let.body;
  EXPECT_EQ(let.header("access-control-allow-origin"), "http://127.0.0.1:" + std::to_string(dataPort));
  // It acts for its own app only.
  auto beside = test::rawGet(port_, "/__quorvel__/api/data-server/config?app_id=painel", dataOrigin);
  EXPECT_EQ(beside.status, 403) << beside.body;
  EXPECT_EQ(beside.body, "origem não permitida\n");
  ASSERT_TRUE(shell_.callFromPage("StopDataServer", Json::array({"estoque"})));
  EXPECT_EQ(test::rawGet(port_, target, dataOrigin).status, 403);
  app->shutdown();
}

// The server keeps the allowed origins until the catalogue changes; a remote
// app stored by another process (another connection) counts at its next request.
TEST_F(AppTest, ARemoteAppStoredByAnotherProcessIsLetInWithoutARestart) {
  // A second Database object, opened while the App holds its own, plays the part of the other
  // process: all that the two share is the file.
  auto app = make({});
  app->startup(&shell_);
  ASSERT_TRUE(app->dbReady());
  const std::string origin = "Origin: https://painel.example.com\r\nContent-Type: application/json\r\n";
  // This request does more than check the refusal: it makes the server judge the origin while
  // painel is unknown. The 400 that follows the insert therefore shows that an answer already
  // given was not kept past the change.
  auto before = test::rawSend(port_, "POST", "/__quorvel__/api/skills/painel/scheme-links/submit", R"({"url":""})", origin);
  EXPECT_EQ(before.status, 403) << before.body;
  {
    Database other;
    ASSERT_TRUE(other.init());
    ManagedApp painel{.id = "painel", .name = "Painel", .description = "",
                      .created_at = "2026-01-01 10:00:00", .updated_at = "2026-01-01 10:00:00"};
    ASSERT_TRUE(other.createApp(painel));
    ASSERT_TRUE(other.setConfig(remoteAppConfigCategory("painel"), "url", "https://painel.example.com/inicio"));
  }
  auto after = test::rawSend(port_, "POST", "/__quorvel__/api/skills/painel/scheme-links/submit", R"({"url":""})", origin);
  EXPECT_EQ(after.status, 400) << after.body;  // past the origin check, stopped by the empty link
  {
    Database other;
    ASSERT_TRUE(other.init());
    // Changing the address must also take the old origin away. A table that only gained entries
    // would pass the check before this one and fail here.
    ASSERT_TRUE(other.setConfig(remoteAppConfigCategory("painel"), "url", "https://outro.example.com/"));
  }
  auto moved = test::rawSend(port_, "POST", "/__quorvel__/api/skills/painel/scheme-links/submit", R"({"url":""})", origin);
  EXPECT_EQ(moved.status, 403) << moved.body;
  app->shutdown();
}

// A foreign Origin is judged against a kept table, not by reading the catalogue.
TEST_F(AppTest, AForeignOriginAtTenThousandAppsAnswersAsFastAsNoOrigin) {
  {
    Database db;
    ASSERT_TRUE(db.init());
    ASSERT_TRUE(db.withConnection([](sqlite3* conn) -> Status {
      // One transaction around all the inserts. Without it each statement would commit on its own,
      // and ten thousand commits to disk would dominate the test's time.
      sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr);
      for (int i = 0; i < 10000; ++i) {
        const std::string id = "app-" + std::to_string(i);
        std::string sql = "INSERT INTO apps (id, name, description, created_at, updated_at) VALUES ('" + id + "', '" +
                          id + "', '', '2026-01-01 10:00:00', '2026-01-01 10:00:00')";
        // Every tenth app is remote, which gives 1000 allowed origins among 10000 apps. "app-420"
        // below is one of them, since 420 % 10 is 0.
        if (i % 10 == 0)
          sql += "; INSERT INTO config (category, item, valor) VALUES ('remote_app." + id + "', 'url', 'https://" + id +
                 ".example.com/')";
        if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(conn));
      }
      sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
      return ok();
    }));
  }
  auto app = make({});
  app->startup(&shell_);
  ASSERT_TRUE(app->dbReady());
  // A well-formed job id that no job has. A request that passes the checks ends in 404 and a
  // refused one in 403, so the status shows how far it got without any job having to run.
  const std::string poll = "/__quorvel__/api/skills/jobs/0123456789abcdef0123";
  const std::string foreign = "Origin: https://outro.example.com\r\n";
  // These two untimed requests prove that the table is loaded and right, for a refused and an
  // allowed origin, and they keep the cost of building it out of the measurements.
  ASSERT_EQ(test::rawSend(port_, "GET", poll, "", foreign).status, 403);
  ASSERT_EQ(test::rawSend(port_, "GET", poll, "", "Origin: https://app-420.example.com\r\n").status, 404);
  // The app's own page, beside: the secret is looked up instead of the table.
  const std::string own = secretHeader(*app, "estoque");
  std::vector<double> withOrigin, without;
  // Times a whole request as the client sees it, in microseconds. The status is checked in the
  // same step, so a fast but wrong answer cannot improve the figures.
  auto timeOne = [&](const std::string& headers, int want) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(test::rawSend(port_, "GET", poll, "", headers).status, want);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  // The two kinds alternate instead of running in two blocks, so a slow spell of the machine falls
  // on both lists alike.
  for (int i = 0; i < 60; ++i) {
    withOrigin.push_back(timeOne(foreign, 403));
    without.push_back(timeOne(own, 404));
  }
  // Takes its list by value because it sorts it. With 60 samples it returns index 30, the upper of
  // the two middle values; a few very slow requests hardly move it, as they would an average. If
  // requests without an origin take 300 us, the limit below is 2 * 300 + 1000 = 1600 us.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // A millisecond of slack for a loaded machine; reading the catalogue cost 175 ms here.
  EXPECT_LT(median(withOrigin), 2 * median(without) + 1000) << median(withOrigin) << " us against " << median(without);
  app->shutdown();
}

// The app is found although it is typed with a capital letter, and from there on the stored id is
// used. The suffix "page=2" has no mark of its own, so it goes behind a "#"; one that begins with
// "?" is kept as a query, as the distribution test below shows.
TEST_F(AppTest, AppModeNamesTheAppAndGivesItsPage) {
  auto app = make({"--open-app", "Estoque", "--app-url-suffix", encodeLaunchValue("page=2")});
  app->startup(&shell_);
  auto state = app->Bootstrap();
  EXPECT_EQ(state.launch_mode, "app");
  EXPECT_EQ(state.launch_app_id, "estoque");
  EXPECT_EQ(state.launch_app_name, "Controle de Estoque");
  EXPECT_EQ(state.launch_error, "");
  EXPECT_EQ(state.launch_url, base() + "/apps/estoque/#page=2");
  app->shutdown();
}

// The launched app's window, and no other, gets that app's secret for its page.
TEST_F(AppTest, OnlyTheLaunchedAppsWindowGetsItsSecret) {
  {
    Database db;
    ASSERT_TRUE(db.init());
    addRemotePainel(db);
  }
  struct Case {
    std::vector<std::string> args;
    std::string app;  // whose secret the window gets; none when empty
  };
  // The remote app is launched by id like the local one, yet its window gets nothing: its page
  // lives on another site, and handing it the secret would give that site what is meant for pages
  // of the local server.
  const Case cases[] = {{{}, ""}, {{"--open-app", "Estoque"}, "estoque"}, {{"--open-app", "painel"}, ""}};
  for (const auto& c : cases) {
    // A window of its own for each case, so that the list of secrets starts empty and a secret
    // from the case before cannot be mistaken for this one's.
    FakeWindowShell shell;
    auto app = make(c.args);
    app->startup(&shell);
    ASSERT_TRUE(app->dbReady());
    auto asked = app->callOperation("LaunchAppSecret", Json::array());
    if (c.app.empty()) {
      EXPECT_TRUE(shell.appSecrets.empty()) << c.args.size();
      if (c.args.empty()) {
        EXPECT_FALSE(asked);
      }
    } else {
      const fs::path file = tmp_.path() / "quorvel" / "sys" / "app-secrets" / c.app;
      auto stored = readFile(file);
      ASSERT_TRUE(stored);
      // Only the owner may read or write the secret file. Masking with perms::all leaves just the
      // permission bits for the comparison.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_EQ(shell.appSecrets.size(), 1u);
      EXPECT_EQ(shell.appSecrets[0].serverOrigin, base());
      EXPECT_EQ(shell.appSecrets[0].appID, c.app);
      // The window, the stored file and the LaunchAppSecret operation must agree on one secret. If
      // one of them made a new secret, the page would send a value the server does not accept.
      EXPECT_EQ(shell.appSecrets[0].secret, *stored);
      ASSERT_TRUE(asked) << asked.error().text();
      EXPECT_EQ(*asked, *stored);
    }
    app->shutdown();
  }
}

// The front end's start in one call: each answer under its call, as the call would give it.
TEST_F(AppTest, TheStartStateAnswersTheStartsCallsForEachLaunchMode) {
  ScopedEnv site{"QUORVEL_PRODUCT_SITE_URL", "http://127.0.0.1:9"};  // the update check stays on this machine
  // Each key is the JSON text of a call, the name followed by its arguments, which keeps
  // ListSkills for all skills apart from ListSkills for "estoque". The browser window needs only
  // Bootstrap, so nothing else is worked out for it.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{},
       {R"(["Bootstrap"])", R"(["GetRecentAIProvider"])", R"(["ListSkills",""])", R"(["CheckProductUpdate"])",
        R"(["ListApps"])"}},
      {{"--open-app", "estoque"},
       {R"(["Bootstrap"])", R"(["GetRecentAIProvider"])", R"(["ListSkills",""])", R"(["CheckProductUpdate"])",
        R"(["ListSkills","estoque"])"}},
      {{"--open-internal-browser"}, {R"(["Bootstrap"])"}},
  };
  for (const auto& [args, want] : cases) {
    auto app = make(args);
    app->startup(&shell_);
    auto start = app->callOperation("StartState", Json::array());
    ASSERT_TRUE(start) << start.error().text();
    std::vector<std::string> keys;
    // Collected as a list and compared as one, so the order of the answers counts as well as their
    // names.
    for (const auto& [key, _] : start->items()) keys.push_back(key);
    EXPECT_EQ(keys, want) << args.size();
    EXPECT_EQ((*start)[R"(["Bootstrap"])"], *app->callOperation("Bootstrap", Json::array()));
    if (start->contains(R"(["ListApps"])")) {
      EXPECT_EQ((*start)[R"(["ListApps"])"], *app->callOperation("ListApps", Json::array()));
    }
    app->shutdown();
  }
}

// Worked out while the page loads, the start state goes to the page's first
// call only: a later call (the page reloaded) sees the catalogue as it is then.
TEST_F(AppTest, AStartStateWorkedOutAheadGoesToTheFirstCallOnly) {
  ScopedEnv site{"QUORVEL_PRODUCT_SITE_URL", "http://127.0.0.1:9"};
  auto app = make({});
  app->startup(&shell_);
  // Asks for the work before the page's call, as happens while a page loads. The first call must
  // then agree with a ListApps made directly.
  app->prepareStartState();
  auto first = app->callOperation("StartState", Json::array());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)[R"(["ListApps"])"], *app->callOperation("ListApps", Json::array()));

  ManagedApp painel{.id = "painel", .name = "Painel", .description = "", .created_at = "2026-01-02 10:00:00",
                    .updated_at = "2026-01-02 10:00:00"};
  ASSERT_TRUE(app->db().createApp(painel));
  app->prepareStartState();  // too late: the first call has been answered
  auto again = app->callOperation("StartState", Json::array());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)[R"(["ListApps"])"], *app->callOperation("ListApps", Json::array()));
  // Guards the check above it: it proves that the new app really changed the list, so an old
  // prepared answer could not have matched by chance.
  EXPECT_NE((*again)[R"(["ListApps"])"], (*first)[R"(["ListApps"])"]);
  app->shutdown();
}

// A wrong app id is an error of the launch, not of the start: the message goes into launch_error
// while startup_error stays empty and the server keeps listening. The launch hooks are skipped,
// since there is no app to run them for.
TEST_F(AppTest, UnknownAppKeepsTheServerAndReportsTheCatalogueError) {
  int phpHooks = 0;
  auto app = make({"--open-app", "nao-existe"}, {launchStep([&](std::string_view) { ++phpHooks; })});
  app->startup(&shell_);
  auto state = app->Bootstrap();
  EXPECT_EQ(state.launch_error, "sql: no rows in result set");
  EXPECT_EQ(state.startup_error, "");
  EXPECT_EQ(state.server_url, base());
  EXPECT_EQ(state.launch_url, "");
  EXPECT_TRUE(test::loopbackListening(port_));
  EXPECT_EQ(phpHooks, 0);
  app->shutdown();
}

TEST_F(AppTest, LaunchHooksRunForAKnownAppEvenAfterAFailedPHPStart) {
  std::vector<std::string> order;
  // The hook needs the App, but the App is built from the modules, so the pointer is filled in
  // between. It must be set before startup, because that is when the hook runs.
  App* running = nullptr;
  Module php = launchStep([&](std::string_view id) {
    order.push_back("php " + std::string(id));
    running->setLaunchError("php falhou");
  });
  // Comes after the failing step in the module list. Its entry in the order shows that an error
  // set by one hook neither stops the next hook nor is wiped by it.
  Module data = launchStep([&](std::string_view) { order.push_back("data"); });
  data.stop = [&](std::string_view id) { order.push_back("stop " + std::string(id)); };
  auto app = make({"--open-app", "estoque"}, {php, data});
  running = app.get();
  app->startup(&shell_);
  EXPECT_EQ(app->Bootstrap().launch_error, "php falhou");
  app->shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"php estoque", "data", "stop estoque"}));
}

// The address window has no page from the program's own server, so no port is opened and
// server_url is empty. Its size must not be stored as the main window's either, or closing a
// browser window would change how the manager opens next time.
TEST_F(AppTest, InternalBrowserModeRunsNoServerAndIgnoresPageLoads) {
  auto app = make({"--open-internal-browser", encodeLaunchValue("https://example.com/")});
  auto options = appWindowOptions(*app);
  EXPECT_TRUE(options.startHidden);
  EXPECT_EQ(options.title, "Quorvel - v1.0.135 - Navegador Interno");
  app->startup(&shell_);
  EXPECT_FALSE(test::loopbackListening(port_));
  auto state = app->Bootstrap();
  EXPECT_EQ(state.server_url, "");
  EXPECT_EQ(state.launch_url, "https://example.com/");
  // Cleared so that only what domReady does is seen; startup may have made calls of its own.
  shell_.calls.clear();
  app->domReady();
  EXPECT_TRUE(shell_.calls.empty());
  shell_.size = {1500, 900};
  app->beforeClose();
  app->shutdown();
  EXPECT_EQ(*config("window", "main_width"), "");
}

// Only the manager's own screens go without composited layers: an app's page, an
// outside site or the AI page may need them.
TEST_F(AppTest, OnlyTheManagerWindowGoesWithoutCompositedLayers) {
  // No App is started here: the window options follow from the arguments alone, since the window
  // has to be created before startup receives it.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"--open-app", "estoque"}, true},
      {{"--open-ai", encodeLaunchValue("https://chat.example/")}, true},
      {{"--open-internal-browser", encodeLaunchValue("https://example.com/")}, true},
      {{"--open-remote-app", encodeLaunchValue("https://painel.example.com/")}, true},
  };
  for (const auto& [args, layers] : cases)
    EXPECT_EQ(appWindowOptions(*make(args)).acceleratedCompositing, layers) << (args.empty() ? "manage" : args[0]);
}

// Both browser windows carry the menu bar from their start; no other window has one.
TEST_F(AppTest, OnlyTheBrowserWindowsHaveAMenuBar) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"--open-ai", encodeLaunchValue("https://chat.example/")}, false},
      {{"--open-internal-browser"}, true},
      {{"--open-remote-app", encodeLaunchValue("https://painel.example.com/")}, true},
  };
  for (const auto& [args, bar] : cases) {
    // The menu is copied out because the App made for this line is destroyed at its end.
    auto menu = appWindowOptions(*make(args)).menu;
    const char* mode = args.empty() ? "manage" : args[0].c_str();
    if (!bar) {
      EXPECT_TRUE(menu.empty()) << mode;
      continue;
    }
    ASSERT_EQ(menu.size(), 2u) << mode;
    EXPECT_EQ(menu[0].label, "Arquivo") << mode;
    EXPECT_EQ(menu[1].label, "Sistema") << mode;
  }
}

// Without an internal-browser host in the build, a hidden window would stay
// hidden for good: it shows its page with the reason instead.
TEST_F(AppTest, AddressModesWithoutABrowserHostShowTheirWindowWithTheReason) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--open-internal-browser"},
                                        std::vector<std::string>{"--open-remote-app", encodeLaunchValue("https://painel.example.com/")}}) {
    FakeWindowShell shell;
    // Built without make(), which would replace this module list. Every module that offers an
    // address window is taken out, leaving the program as a build without that part would be.
    AppOptions options;
    options.modules = [](App& app) {
      auto all = programModules(app);
      std::erase_if(all, [](const Module& m) { return static_cast<bool>(m.addressWindow.open); });
      return all;
    };
    auto app = App::NewApp(args, std::move(options));
    // The options still ask for a hidden window, since they do not depend on the host being there.
    // It is startup that finds the host missing and shows the window.
    EXPECT_TRUE(appWindowOptions(*app).startHidden) << args[0];
    app->startup(&shell);
    EXPECT_TRUE(shell.visible) << args[0];
    EXPECT_EQ(app->Bootstrap().launch_error, "o navegador interno não está disponível nesta versão do Quorvel")
        << args[0];
    app->shutdown();
  }
}

// Both address modes start the browser host, which names this process in the
// launch-state file until the stop; an address the rule refuses is the launch
// error and starts none.
TEST_F(AppTest, AddressModesStartTheBrowserHost) {
  const fs::path record = tmp_.path() / "quorvel" / "sys" / "internal-browser-window.json";
  struct Case {
    std::vector<std::string> args;
    std::string launchError, launchURL;
  };
  const Case cases[] = {
      {{"--open-internal-browser"}, "", ""},
      {{"--open-internal-browser", encodeLaunchValue(" example.com ")}, "", "https://example.com"},
      {{"--open-remote-app", encodeLaunchValue("https://painel.example.com/")}, "", "https://painel.example.com/"},
      {{"--open-internal-browser", encodeLaunchValue("ftp://example.com/")},
       "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank", ""},
  };
  for (const auto& c : cases) {
    FakeWindowShell shell;
    auto app = make(c.args);
    app->startup(&shell);
    auto state = app->Bootstrap();
    EXPECT_EQ(state.launch_error, c.launchError) << c.args.back();
    if (c.launchError.empty()) {
      EXPECT_EQ(state.launch_url, c.launchURL) << c.args.back();
      auto text = readFile(record);
      ASSERT_TRUE(text) << c.args.back();
      // The comma is part of the search so that the whole number has to match: process 12 must not
      // be found inside "pid":123.
      EXPECT_NE(text->find(fmt::format("\"pid\":{},", ::getpid())), std::string::npos) << *text;
      EXPECT_FALSE(shell.visible) << c.args.back();  // shown by the first command or navigation
    } else {
      EXPECT_FALSE(fs::exists(record));
    }
    app->shutdown();
    // Holds for the refused address too, where there was nothing to remove: the stop has to cope
    // with a host that was never started.
    EXPECT_FALSE(fs::exists(record)) << c.args.back();
  }
}

// A skill route from a module of its own, outside the skills' folder, is served
// by the skill interface like the skills' own: checks, job, poll.
TEST_F(AppTest, ASkillRouteOfAnotherModuleIsServed) {
  {
    Database db;
    ASSERT_TRUE(db.init());
    // The catalogue knows the key "data_server" with the word "data-server", and the app has to
    // have the skill, or the submission would be refused before this route's own checks run.
    ASSERT_TRUE(SetAppSkills(db, {}, "estoque", {"data_server"}));
  }
  struct Ask {
    std::string text;
  };
  Module other;
  other.name = "other";
  other.skills.push_back(makeSkillRoute(SkillDef<Ask, Ask>{
      .key = "data_server",
      .route = "data-server",
      .received = "Solicitacao recebida.",
      .unaccented = true,
      .decode = [](const LenientObject& body) -> Result<Ask> {
        // The decoder asks for "text" while the accepted request further down sends "Text", so
        // that request also shows that field names match whatever their case.
        Ask a;
        if (auto s = body.readString("text", a.text); !s) return fail(s.error());
        return a;
      },
      .validate = [](const Ask& a, std::string_view) -> Result<Ask> {
        // Runs before a job exists, which is why its text comes back at once as a 400 and not as
        // the outcome of a job.
        if (a.text.empty()) return fail("texto obrigatorio");
        return a;
      },
      .run = [](const Ask& a, SkillContext& ctx) -> SkillResult {
        return SkillOutcome{"feito para " + ctx.appID, OrderedJson{{"text", a.text}}};
      },
  }));
  auto app = make({}, {other});
  app->startup(&shell_);
  ASSERT_TRUE(app->dbReady());
  const std::string target = "/__quorvel__/api/skills/estoque/data-server/submit";
  const std::string estoque = secretHeader(*app, "estoque");
  auto refused = test::rawSend(port_, "POST", target, R"({"text":""})", estoque);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, "texto obrigatorio\n");
  auto accepted = test::rawSend(port_, "POST", target, R"({"Text":"oi"})", estoque);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The match points into accepted.body instead of copying from it, so the response has to stay
  // alive and unchanged while id is used.
  std::smatch id;
  ASSERT_TRUE(std::regex_search(accepted.body, id, std::regex("\"id\":\"([0-9a-f]+)\"")));
  test::RawResponse done;
  // The job runs apart from the request, so its state is asked for every 10 ms, for up to 60 s.
  // Giving up is not checked here: the last answer would still say pending and fail the checks
  // that follow.
  test::eventually([&] {
    done = test::rawSend(port_, "GET", "/__quorvel__/api/skills/jobs/" + id[1].str(), "", estoque);
    return done.body.find("\"status\":\"pending\"") == std::string::npos;
  }, 60s, 10ms);
  EXPECT_NE(done.body.find("\"status\":\"success\""), std::string::npos) << done.body;
  EXPECT_NE(done.body.find("\"message\":\"feito para estoque\""), std::string::npos) << done.body;
  EXPECT_NE(done.body.find("\"result\":{\"text\":\"oi\"}"), std::string::npos) << done.body;
  // The program's own skills are still served beside it.
  auto own = test::rawSend(port_, "POST", "/__quorvel__/api/skills/estoque/scheme-links/submit", R"({"url":""})", estoque);
  EXPECT_EQ(own.status, 400) << own.body;
  app->shutdown();
}

// A module's page script reaches the HTML pages of the apps that have its skill, and no other page.
TEST_F(AppTest, PageScriptsOfAModuleGoToThePagesOfAppsWithTheirSkill) {
  {
    Database db;
    ASSERT_TRUE(db.init());
    ManagedApp outro{.id = "outro", .name = "Outro", .description = "",
                     .created_at = "2026-01-01 10:00:00", .updated_at = "2026-01-01 10:00:00"};
    ASSERT_TRUE(db.createApp(outro));
    ASSERT_TRUE(SetAppSkills(db, {}, "estoque", {"global_hotkeys"}));
  }
  // Both apps get the very same page, so the skill is the one difference that can explain
  // different output.
  for (const char* id : {"estoque", "outro"}) {
    fs::create_directories(productAppsDir() / id);
    ASSERT_TRUE(writeFile(productAppsDir() / id / "index.html", "<html><body>oi</body></html>"));
  }
  Module hotkeys;
  hotkeys.name = "atalhos";
  hotkeys.pageScripts.push_back({.skillKey = "global_hotkeys", .script = [](std::string_view appID) {
                                   return "<script>" + std::string(appID) + "</script>";
                                 }});
  auto app = make({}, {hotkeys});
  app->startup(&shell_);
  ASSERT_TRUE(app->dbReady());
  // The script goes in just before the closing body tag and receives the id of the app whose page
  // is served. The other page must come through byte for byte.
  EXPECT_EQ(test::rawSend(port_, "GET", "/apps/estoque/", "").body, "<html><body>oi<script>estoque</script></body></html>");
  EXPECT_EQ(test::rawSend(port_, "GET", "/apps/outro/", "").body, "<html><body>oi</body></html>");
  app->shutdown();
}

// Two modules offering one name would leave one of them silently unused: the
// start fails with the reason, and nothing is served.
TEST_F(AppTest, TwoModulesOfferingTheSameNameFailTheStart) {
  auto named = [](std::string name) {
    Module m;
    m.name = std::move(name);
    return m;
  };
  // From here on each module offers one thing that collides with the program's own modules or with
  // the skill catalogue, and nothing else, so each case can fail for one reason only.
  Module sameOperation = named("extra");
  sameOperation.operations.push_back(fn("ListApps", [] { return 1; }));
  Module sameHook = named("extra");
  sameHook.serving.appPageRequested = [](std::string_view, std::string_view) {};
  Module sameEntry = named("extra");
  sameEntry.appEntries.push_back({"index.php", [](HttpExchange&, const AppEntryRequest&) {}});
  auto route = [](std::string_view key, std::string_view word) {
    SkillRoute r;
    r.key = key;
    r.route = word;
    return r;
  };
  // Skills can clash in two ways: by key, as here with a new route word, or by route word, as in
  // the next module with a different key. Either would leave one of the two routes unreachable.
  Module sameSkill = named("extra");
  sameSkill.skills.push_back(route("scheme_links", "outra"));
  Module sameRoute = named("extra");
  // The data server has no submission route of its own, so its key is free
  // for these cases whichever skills have landed.
  sameRoute.skills.push_back(route("data_server", "smtp"));
  // A skill must also stand in the catalogue under the same key and the same route word. "fax" is
  // missing there altogether, while "data_server" is known but not under "correio".
  Module unknownSkill = named("extra");
  unknownSkill.skills.push_back(route("fax", "fax"));
  Module otherWord = named("extra");
  otherWord.skills.push_back(route("data_server", "correio"));
  Module secondServer = named("extra");
  secondServer.serveSkills = [](std::span<const SkillRoute>) { return ServerRoute{}; };
  // Used for an equal path and for one below it. A path that ends in a slash answers for
  // everything under it, so "/__quorvel__/api/backup/extra" would never be reached although the
  // two texts differ.
  auto routed = [&](std::string path) {
    Module m = named("extra");
    m.routes.push_back({.path = std::move(path), .handler = [](HttpExchange&) {}});
    return m;
  };
  Module secondBrowser = named("outro");
  secondBrowser.addressWindow.open = [](std::string_view url) -> Result<std::string> { return std::string(url); };
  const std::pair<std::vector<Module>, std::string> cases[] = {
      {{sameOperation}, "os módulos catalogue e extra oferecem a operação ListApps"},
      {{sameHook}, "os módulos dataserver e extra oferecem o gancho appPageRequested"},
      {{sameEntry}, "os módulos dataserver e extra oferecem a entrada de app index.php"},
      {{sameSkill}, "os módulos skills e extra oferecem a habilidade scheme_links"},
      {{sameRoute}, "os módulos skills e extra oferecem a rota de habilidade smtp"},
      {{unknownSkill}, "a habilidade fax do módulo extra não está no catálogo com a rota fax"},
      {{otherWord}, "a habilidade data_server do módulo extra não está no catálogo com a rota correio"},
      {{secondServer}, "os módulos skills e extra oferecem o gancho serveSkills"},
      {{secondBrowser}, "os módulos browser e outro oferecem o gancho addressWindow"},
      {{routed("/__quorvel__/api/backup/")}, "os módulos workspace e extra oferecem a rota /__quorvel__/api/backup/"},
      {{routed("/__quorvel__/api/backup/extra")},
       "a rota /__quorvel__/api/backup/ do módulo workspace encobre a rota /__quorvel__/api/backup/extra do módulo extra"},
  };
  for (const auto& [extra, text] : cases) {
    FakeWindowShell shell;
    auto app = make({}, extra);
    app->startup(&shell);
    auto state = app->Bootstrap();
    EXPECT_EQ(state.startup_error, text);
    // The clash is reported in both fields even in manage mode, unlike a taken port, which leaves
    // launch_error empty there.
    EXPECT_EQ(state.launch_error, text);
    EXPECT_FALSE(test::loopbackListening(port_)) << text;
    app->shutdown();
  }
}

TEST_F(AppTest, AIWindowWritesItsStateAndClearsOnlyItsOwn) {
  auto app = make({"--open-ai", encodeLaunchValue(" https://chat.example/ ")});
  app->startup(&shell_);
  auto state = readAIWindowState();
  // Two questions in one: whether the state could be read, and whether there was one. A missing
  // file is a valid answer without a state, not a failure.
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->pid, static_cast<long long>(::getpid()));
  EXPECT_EQ((*state)->url, "https://chat.example/");
  EXPECT_EQ(app->Bootstrap().launch_url, "https://chat.example/");
  app->shutdown();
  EXPECT_FALSE(fs::exists(aiWindowStatePath()));

  // A newer AI window's file survives this window's stop.
  auto again = make({"--open-ai", encodeLaunchValue("https://chat.example/")});
  again->startup(&shell_);
  // Overwrites the file with another process number while the window still runs. At the stop that
  // number, not the address, must decide whether the file may be removed.
  ASSERT_TRUE(writeAIWindowState(999999, "https://other.example/"));
  again->shutdown();
  EXPECT_TRUE(fs::exists(aiWindowStatePath()));
}

TEST_F(AppTest, InvalidAIAddressWritesNoState) {
  auto app = make({"--open-ai", encodeLaunchValue("https://")});
  app->startup(&shell_);
  // The expected text is taken from the address rule itself, so rewording the message does not
  // break this test, while replacing it on the way to launch_error does.
  EXPECT_EQ(app->Bootstrap().launch_error, normalizeExternalURL("https://").error().text());
  EXPECT_FALSE(fs::exists(aiWindowStatePath()));
  app->shutdown();
}

TEST_F(AppTest, CatalogueFailureStopsStartUpUntilARepair) {
  // Has to happen before startup, which is where the App opens the catalogue. Once that fails,
  // nothing that depends on it is started, the server included.
  breakCatalogue();

  auto app = make({});
  app->startup(&shell_);
  auto state = app->Bootstrap();
  EXPECT_FALSE(app->dbReady());
  EXPECT_NE(state.startup_error, "");
  EXPECT_EQ(state.launch_error, state.startup_error);
  EXPECT_EQ(state.server_url, "");
  EXPECT_FALSE(test::loopbackListening(port_));
  EXPECT_FALSE(app->RepairMainDatabase());  // still not repairable

  mendCatalogue();
  // On a start that had failed, a repair does more than mend the file: it goes on with the
  // start-up that was cut short. That is why the server is listening and both errors are gone
  // afterwards, without a new startup call.
  auto report = app->RepairMainDatabase();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(app->dbReady());
  state = app->Bootstrap();
  EXPECT_EQ(state.startup_error, "");
  EXPECT_EQ(state.launch_error, "");
  EXPECT_EQ(state.server_url, base());
  EXPECT_TRUE(test::loopbackListening(port_));
  app->shutdown();
}

TEST_F(AppTest, RepairWhenReadyOnlyRepairsTheSchema) {
  int hooksRun = 0;
  auto app = make({"--open-app", "estoque"}, {launchStep([&](std::string_view) { ++hooksRun; })});
  app->startup(&shell_);
  // The count of 1 is taken before the repair so that the same count afterwards has a meaning: a
  // repair on a running program must not launch the app a second time.
  ASSERT_EQ(hooksRun, 1);
  auto report = app->RepairMainDatabase();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->success);
  EXPECT_EQ(hooksRun, 1);
  app->shutdown();
}

TEST_F(AppTest, ServerFailureSetsTheLaunchErrorOnlyWhereAPageIsShown) {
  // Something else holds the port and does not answer as this program.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening without ever accepting: the system completes connections from its queue, but no
  // answer is ever sent. The start must therefore recognise a stranger by its silence and must not
  // wait for it without limit.
  ASSERT_EQ(::listen(fd, 4), 0);

  auto manage = make({});
  manage->startup(&shell_);
  // The manager's screens do not come from the server, so its launch goes on and only
  // startup_error is set. The app window below has nothing to show without the server and gets the
  // same text as its launch error.
  auto m = manage->Bootstrap();
  EXPECT_NE(m.startup_error, "");
  EXPECT_EQ(m.launch_error, "");
  manage->shutdown();

  auto app = make({"--open-app", "estoque"});
  app->startup(&shell_);
  auto a = app->Bootstrap();
  EXPECT_NE(a.startup_error, "");
  EXPECT_EQ(a.launch_error, a.startup_error);
  EXPECT_EQ(a.launch_url, "");
  app->shutdown();
  ::close(fd);
}

TEST_F(AppTest, BootstrapWaitsForStartUp) {
  auto app = make({"--open-app", "estoque"});
  // The call is made on another thread before startup, as a page may do when it loads faster than
  // the program starts. It must block instead of returning a half-filled state. The future from
  // std::async waits for its call when destroyed, so startup has to follow or the test would hang.
  auto pending = std::async(std::launch::async, [&] { return app->Bootstrap(); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  app->startup(&shell_);
  auto state = pending.get();
  EXPECT_EQ(state.launch_app_name, "Controle de Estoque");
  EXPECT_EQ(state.server_url, base());
  app->shutdown();
}

// A repair call that reaches the App once the stop has begun (queued while the
// window closed) must neither reopen the catalogue nor start what the stop ended.
TEST_F(AppTest, ARepairAfterTheStopStartsNothing) {
  breakCatalogue();
  int launched = 0;
  auto app = make({"--open-app", "estoque"}, {launchStep([&](std::string_view) { ++launched; })});
  app->startup(&shell_);
  ASSERT_FALSE(app->dbReady());
  app->shutdown();
  // Makes the file good again first, so that a repair could succeed and only the finished stop can
  // be the reason why it is refused.
  mendCatalogue();
  auto late = app->RepairMainDatabase();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "sql: database is closed");
  EXPECT_EQ(launched, 0);
  EXPECT_FALSE(test::loopbackListening(port_));
  EXPECT_FALSE(app->db().getConfig("server", "preferred_port"));  // the catalogue stays closed
}

TEST_F(AppTest, TwoRepairsAtOnceFinishStartUpOnce) {
  breakCatalogue();
  // Atomic because either of the two repairing threads may be the one that runs the hook.
  std::atomic<int> finished{0};
  auto app = make({"--open-app", "estoque"}, {launchStep([&](std::string_view) {
                    ++finished;
                    // Keeps the first repair inside start-up long enough for the second to arrive.
                    // Without the pause the two might simply run one after the other and prove
                    // nothing about overlap.
                    std::this_thread::sleep_for(50ms);
                  })});
  app->startup(&shell_);
  mendCatalogue();
  auto r1 = std::async(std::launch::async, [&] { return app->RepairMainDatabase(); });
  auto r2 = std::async(std::launch::async, [&] { return app->RepairMainDatabase(); });
  // Both callers are told of success, including the one that found the work already done or under
  // way.
  EXPECT_TRUE(r1.get());
  EXPECT_TRUE(r2.get());
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(app->Bootstrap().launch_app_name, "Controle de Estoque");
  app->shutdown();
}

TEST_F(AppTest, WindowSizeIsStoredAtCloseUnlessMaximisedOrMinimised) {
  {
    auto app = make({});
    // With nothing stored yet, the size falls back to the defaults of the main window.
    EXPECT_EQ(app->loadSavedWindowSize().width, 1140);
    EXPECT_EQ(app->loadSavedWindowSize().height, 660);
    app->startup(&shell_);
    shell_.size = {1300, 700};
    EXPECT_FALSE(app->beforeClose());
    app->shutdown();
  }
  EXPECT_EQ(*config("window", "main_width"), "1300");
  EXPECT_EQ(*config("window", "main_height"), "700");
  // A maximised or minimised window reports a size the user did not choose. The 1600 given here
  // must not replace the 1300 stored by the first run.
  for (auto [maximised, minimised] : {std::pair{true, false}, std::pair{false, true}}) {
    auto app = make({});
    app->startup(&shell_);
    shell_.size = {1600, 900};
    shell_.maximised = maximised;
    shell_.minimised = minimised;
    app->beforeClose();
    app->shutdown();
    EXPECT_EQ(*config("window", "main_width"), "1300") << maximised << minimised;
  }
  // App windows keep a size of their own, with their own minimum.
  shell_.maximised = shell_.minimised = false;
  auto app = make({"--open-app", "estoque"});
  EXPECT_EQ(app->sizeProfile().widthItem, "app_width");
  app->startup(&shell_);
  // Below the minimum in both directions, so the stored size is raised from 150 x 90 to 200 x 100.
  shell_.size = {150, 90};
  app->beforeClose();
  app->shutdown();
  EXPECT_EQ(*config("window", "app_width"), "200");
  EXPECT_EQ(*config("window", "app_height"), "100");
  // The app "x" does not exist and need not: app windows share one stored size, whichever app they
  // show.
  auto next = make({"--open-app", "x"});
  EXPECT_EQ(next->loadSavedWindowSize().width, 200);
}

// A page load reads the size through the App's own catalogue: under its guard
// (which the general restore holds exclusively) and with no schema repair.
TEST_F(AppTest, PageLoadsReadTheSizeThroughTheAppsOwnCatalogue) {
  auto app = make({});
  app->startup(&shell_);
  ASSERT_TRUE(app->persistMainWindowSize(1200, 700));
  // Counts the table's entry in the schema and not its rows, so 1 means present and 0 dropped. It
  // starts at -1 so that a query that yields no row cannot pass for a dropped table.
  auto tableCount = [&] {
    long long n = -1;
    EXPECT_TRUE(app->db().withConnection([&](sqlite3* db) -> Status {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'requirements'", -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      return ok();
    }));
    return n;
  };
  // The missing table serves as a marker: a schema repair during the page load would create it
  // again, and the count at the end would no longer be 0.
  ASSERT_TRUE(app->db().withConnection([](sqlite3* db) -> Status {
    if (sqlite3_exec(db, "DROP TABLE requirements", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("drop");
    return ok();
  }));
  shell_.size = {1000, 600};
  // Declared outside the block on purpose. The future waits for its thread when destroyed, so
  // inside the block a failed step would wait for domReady while the guard domReady needs was
  // still held, and neither would end.
  std::future<void> load;
  {
    // Held to the end of the block. While it lasts domReady must not finish; once it is released
    // the load can read the stored 1200 x 700 and apply it over the 1000 x 600 set above.
    auto held = app->db().lockExclusive();
    load = std::async(std::launch::async, [&] { app->domReady(); });
    EXPECT_EQ(load.wait_for(200ms), std::future_status::timeout) << "the page load waits for the guard";
  }
  load.get();
  EXPECT_EQ(shell_.size.width, 1200);
  EXPECT_EQ(shell_.size.height, 700);
  EXPECT_EQ(tableCount(), 0) << "a page load repairs nothing";
  app->shutdown();
}

TEST_F(AppTest, NoSizeIsStoredWhileTheCatalogueFailed) {
  breakCatalogue();
  auto app = make({});
  app->startup(&shell_);
  shell_.size = {1500, 800};
  app->beforeClose();
  app->shutdown();
  // The good file was out of reach during the whole run, so an empty value here means the size was
  // not kept and written later either.
  mendCatalogue();
  EXPECT_EQ(*config("window", "main_width"), "");
}

TEST_F(AppTest, PageLoadFitsTheSavedSizeToTheScreenAndCentres) {
  {
    Database db;
    ASSERT_TRUE(db.init());
    ASSERT_TRUE(db.setConfig("window", "main_width", "1600"));
    ASSERT_TRUE(db.setConfig("window", "main_height", "900"));
  }
  auto app = make({});
  // Before the start the saved size is taken as it is, because no screen is known yet. Fitting it
  // is left to domReady.
  EXPECT_EQ(appWindowOptions(*app).width, 1600);
  EXPECT_EQ(appWindowOptions(*app).minWidth, 880);
  app->startup(&shell_);
  shell_.size = {1600, 900};
  // Smaller than the saved size both ways, so the window ends at 1366 x 768: min(1600, 1366) by
  // min(900, 768).
  shell_.screenList = {ScreenInfo{.isCurrent = true, .isPrimary = true, .width = 1366, .height = 768,
                                  .logicalWidth = 1366, .logicalHeight = 768, .geometry = {}, .workArea = {}}};
  shell_.calls.clear();
  app->domReady();
  EXPECT_EQ(shell_.size.width, 1366);
  EXPECT_EQ(shell_.size.height, 768);
  ASSERT_FALSE(shell_.calls.empty());
  // Centring has to be the last call: done before the resize, it would place the window by its old
  // size and leave it off centre.
  EXPECT_EQ(shell_.calls.back(), "center");
  app->shutdown();
}

TEST_F(AppTest, WindowsShowTheProgramsIconAndAppWindowsTheirLogo) {
  const std::string own(*embeddedProgramIcon());
  {
    auto app = make({});
    app->startup(&shell_);
    app->domReady();
    // Exactly one icon after both startup and domReady, so the two do not each set it for an
    // ordinary window.
    EXPECT_EQ(shell_.icons, std::vector<std::string>{own});
    app->shutdown();
  }
  shell_.icons.clear();
  // The content is plain text and no image, which shows that the logo's bytes are handed to the
  // window as they are, without being decoded.
  ASSERT_TRUE(writeFile(ensureAppDir("estoque").value() / "logo.png", "logo do estoque"));
  {
    auto app = make({"--open-app", "estoque"});
    app->startup(&shell_);
    app->domReady();
    EXPECT_EQ(shell_.icons, std::vector<std::string>{"logo do estoque"});
    app->shutdown();
  }
  // an address window gets its icon once, at start, not from the pages it loads
  shell_.icons.clear();
  auto browser = make({"--open-internal-browser"});
  browser->startup(&shell_);
  EXPECT_EQ(shell_.icons, std::vector<std::string>{own});
  browser->domReady();
  EXPECT_EQ(shell_.icons.size(), 1u);
  browser->shutdown();
}

TEST_F(AppTest, DamagedDistributionRunsTheCommandLineModeWithBothErrors) {
  AppOptions options;
  // A failing loader is different from one that finds no distribution: the program runs as if
  // there were none, but must keep the reason until a page can show it.
  options.loadDistribution = []() -> Result<std::optional<DistributionRuntime>> {
    return fail("bundle de distribuição inválido");
  };
  auto app = make({}, {}, options);
  EXPECT_EQ(app->launchMode(), LaunchMode::Manage);
  app->startup(&shell_);
  auto state = app->Bootstrap();
  EXPECT_EQ(state.launch_error, "bundle de distribuição inválido");
  // Start-up itself went on and wrote nothing over the error.
  EXPECT_EQ(state.startup_error, "bundle de distribuição inválido");
  app->shutdown();
}

TEST_F(AppTest, DistributionTakesItsRootModeAndName) {
  auto distRoot = tmp_.path() / "dist-root";
  DistributionRuntime dist;
  dist.manifest.app_id = "estoque";
  // A name of blanks counts as no name, so the window is expected to show the app's id instead.
  dist.manifest.name = "  ";
  // A port of its own, different from the preferred one in the seeded catalogue, so that the
  // launch address shows which of the two was used.
  dist.manifest.local_server_port = test::freeLoopbackPort();
  dist.rootDir = distRoot;
  dist.appsRoot = distRoot / "apps";
  dist.appDir = distRoot / "apps" / "estoque";
  int stateWrites = 0;
  AppOptions options;
  // Hands out a copy of the local dist, captured by reference, so dist has to outlive the App's
  // construction.
  options.loadDistribution = [&]() -> Result<std::optional<DistributionRuntime>> { return dist; };
  Module manifest;
  manifest.name = "distribution";
  manifest.catalogueReady = [&]() -> Status {
    ++stateWrites;
    return ok();
  };
  // The command line asks for another app, and the distribution wins: mode and app id come from
  // its manifest. Only the address suffix is still taken from the arguments.
  auto app = make({"--open-app", "other", "--app-url-suffix", encodeLaunchValue("?x=1")}, {manifest}, options);
  // Already true before startup, so NewApp itself moves the program's root. Anything that opens
  // files afterwards works in the distribution's folder.
  EXPECT_EQ(productRootDir(), distRoot);
  EXPECT_EQ(app->launchMode(), LaunchMode::Distributed);
  EXPECT_EQ(app->launchAppID(), "estoque");
  EXPECT_EQ(&app->sizeProfile(), &kAppWindowProfile);
  app->startup(&shell_);
  auto state = app->Bootstrap();
  EXPECT_EQ(stateWrites, 1);
  EXPECT_EQ(state.launch_app_name, "estoque");
  EXPECT_EQ(state.launch_url,
            "http://127.0.0.1:" + std::to_string(dist.manifest.local_server_port) + "/apps/estoque/?x=1");
  EXPECT_TRUE(state.distribution_skills.has_value());
  app->shutdown();
}

// The desktop under a distribution's hotkey thread: presses the test makes.
struct PressedKeys {
  // Guards both lists, which the test and the App's hotkey thread use at the same time. The struct
  // is held by shared pointer because the grabber belongs to the App while the test goes on
  // reading it.
  std::mutex mu;
  std::deque<GlobalKeyEvent> events;
  std::vector<int> grabbed;
};
class PressingGrabber : public GlobalHotkeyGrabber {
 public:
  explicit PressingGrabber(std::shared_ptr<PressedKeys> keys) : keys_(std::move(keys)) {}
  // Accepts every key and remembers only the id, since the test needs just that to make a matching
  // press.
  Status grab(int id, std::uint32_t, unsigned) override {
    std::lock_guard lock(keys_->mu);
    keys_->grabbed.push_back(id);
    return ok();
  }
  Result<bool> ungrab(int) override { return true; }
  // Hands over at most one waiting press per call. The lock is released before the sleep, or the
  // test could not add a press meanwhile. One added during the sleep is found by the next call, so
  // it arrives up to one timeout late.
  std::optional<GlobalKeyEvent> waitForEvent(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(keys_->mu);
      if (!keys_->events.empty()) {
        auto e = keys_->events.front();
        keys_->events.pop_front();
        return e;
      }
    }
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }

 private:
  std::shared_ptr<PressedKeys> keys_;
};

// In its distribution the embedded app's pages get the hotkey bridge, its jobs
// reach the App's one manager, and a press minimises the window and tells the
// front end; every other app is refused before the skill check.
TEST_F(AppTest, ADistributionsHotkeysReachItsWindowAndItsPage) {
  auto distRoot = tmp_.path() / "dist-root";
  DistributionRuntime dist;
  dist.manifest.app_id = "estoque";
  dist.manifest.name = "Estoque";
  // The skills of a distribution come from its manifest; none is stored for the app in a catalogue
  // here.
  dist.manifest.skills = {"global_hotkeys"};
  dist.manifest.local_server_port = test::freeLoopbackPort();
  dist.rootDir = distRoot;
  dist.appsRoot = distRoot / "apps";
  dist.appDir = distRoot / "apps" / "estoque";
  fs::create_directories(dist.appDir);
  ASSERT_TRUE(writeFile(dist.appDir / "index.html", "<html><body>oi</body></html>"));
  auto keys = std::make_shared<PressedKeys>();
  AppOptions options;
  options.loadDistribution = [&]() -> Result<std::optional<DistributionRuntime>> { return dist; };
  options.hotkeyGrabber = [keys]() -> Result<std::unique_ptr<GlobalHotkeyGrabber>> {
    return std::make_unique<PressingGrabber>(keys);
  };
  // The window tells the test when its front end heard of the press.
  struct Window : FakeWindowShell {
    // A promise can be set once only, and a second hotkey event would throw on the hotkey thread.
    // The test therefore makes exactly one press.
    std::promise<Json> heard;
    void emit(const std::string& event, const Json& data) override {
      // Passes the event on to the fake window first, so it is recorded as usual before the
      // waiting test is woken.
      FakeWindowShell::emit(event, data);
      if (event == "quorvel:global-hotkey") heard.set_value(data);
    }
  } window;
  auto app = make({}, {}, options);
  app->startup(&window);
  ASSERT_TRUE(app->dbReady());
  const int port = dist.manifest.local_server_port;
  EXPECT_NE(test::rawGet(port, "/apps/estoque/").body.find("global-hotkeys/submit"), std::string::npos);

  auto other = test::rawSend(port, "POST", "/__quorvel__/api/skills/outro/global-hotkeys/submit",
                             R"({"id":"b","accelerator":"Ctrl+B"})", secretHeader(*app, "outro"));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "a habilidade Teclas de atalho só funciona no executável distribuído do app\n");

  const std::string estoque = secretHeader(*app, "estoque");
  auto accepted = test::rawSend(port, "POST", "/__quorvel__/api/skills/estoque/global-hotkeys/submit",
                                R"({"id":"b","accelerator":"Ctrl+B","window_action":"minimize","payload":{"p":2}})",
                                estoque);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string job = "/__quorvel__/api/skills/jobs/" + Json::parse(accepted.body)["id"].get<std::string>();
  Json done;
  test::eventually([&] {
    done = Json::parse(test::rawGet(port, job, estoque).body);
    return done["status"] != "pending";
  }, 60s, 10ms);
  ASSERT_EQ(done["status"], "success") << done.dump();
  {
    std::lock_guard lock(keys->mu);
    EXPECT_EQ(keys->grabbed, std::vector<int>{1001});
    // Pressed only after the job has succeeded, when the key is registered under this id. Before
    // that, no hotkey would answer to 1001.
    keys->events.push_back({.id = 1001, .pressed = true});
  }
  // Asking for the future after the press loses nothing: a value set earlier is kept in the
  // promise.
  auto heard = window.heard.get_future();
  ASSERT_EQ(heard.wait_for(5s), std::future_status::ready);
  // The request gave neither function_name nor target, and both come out as its id "b". The
  // payload comes back unchanged, and the whole event is wrapped in an array as the argument list
  // of the page's handler.
  EXPECT_EQ(heard.get(), Json::array({Json{{"id", "b"}, {"accelerator", "Ctrl+B"}, {"function_name", "b"}, {"target", "b"},
                                           {"window_action", "minimize"}, {"payload", {{"p", 2}}}}}));
  // Read only after the event was heard, so the window has to be minimised before the front end is
  // told.
  EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "minimise"), 1);
  app->shutdown();
}

TEST_F(AppTest, OperationsAreBoundByNameAndErrorsCrossAsText) {
  auto app = make({});
  app->bindOperations(shell_);
  EXPECT_TRUE(shell_.has("Bootstrap"));
  EXPECT_TRUE(shell_.has("RepairMainDatabase"));
  app->startup(&shell_);
  auto state = shell_.callFromPage("Bootstrap");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["launch_mode"], "manage");
  EXPECT_EQ((*state)["server_url"], base());
  // Null and not an empty list: outside a distribution there is no skill list at all, while a
  // distribution without skills would have an empty one.
  EXPECT_TRUE((*state)["distribution_skills"].is_null());
  auto report = shell_.callFromPage("RepairMainDatabase");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["success"], true);
  auto skills = shell_.callFromPage("SetAppSkills", Json::array({"nao-existe", Json::array({"smtp_email"})}));
  ASSERT_FALSE(skills);
  EXPECT_EQ(skills.error().text(), "sql: no rows in result set");
  auto listed = shell_.callFromPage("ListSkills", Json::array({"estoque"}));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->is_array());
  // A number where a text is expected must come back as an error naming the argument, counted from
  // 1, and must not escape as an exception.
  auto bad = shell_.callFromPage("ListSkills", Json::array({42}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("argumento 1 inválido")) << bad.error().text();
  app->shutdown();
}

TEST_F(AppTest, StopWaitsForARunningCall) {
  auto app = make({});
  app->startup(&shell_);
  // Entering the gate by hand acts as an operation still in progress, without needing one that is
  // slow. Each enter has to be matched by a leave, or the stop would wait until its limit.
  ASSERT_TRUE(app->callsGate().enter());
  auto stopped = std::async(std::launch::async, [&] { app->shutdown(); });
  EXPECT_EQ(stopped.wait_for(150ms), std::future_status::timeout);
  // The stop has begun but may not close the catalogue yet, since a running operation could be in
  // the middle of using it.
  EXPECT_TRUE(app->db().getConfig("server", "preferred_port"));  // still open under the call
  app->callsGate().leave();
  EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready);  // woken, not polling out its limit
  stopped.get();
  EXPECT_FALSE(app->db().getConfig("server", "preferred_port"));
  // After the stop the gate refuses new calls with a text of its own, so a late page call learns
  // that the program is closing instead of meeting a closed database.
  auto late = app->callOperation("ListSkills", Json::array({"estoque"}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "o programa está sendo encerrado");
}

}  // namespace
}  // namespace quorvel
