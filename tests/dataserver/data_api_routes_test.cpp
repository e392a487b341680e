// The data-server routes of the local server and the database backups,
// against the real data API under real php-cli: answers, the origin rule, the
// stored password by origin, start failures, and the backups made, listed
// and restored through the API.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/server/local_app_server.h"
#include "dataserver/data_api_client.h"
#include "dataserver/database_backups.h"
#include "dataserver/managed_files.h"
#include "dataserver/module.h"
#include "dataserver/php_server.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawResponse;

// The fixture's origin rule lets kRemote act for the app loja only and refuses kForeign
// altogether.
constexpr std::string_view kRemote = "https://painel.example.com";
constexpr std::string_view kForeign = "https://outro.example.com";
constexpr std::string_view kRequest = "/__quorvel__/api/data-server/request";
constexpr std::string_view kConfig = "/__quorvel__/api/data-server/config";

// A body that is not JSON gives a discarded value instead of an exception, so a test that polls
// can check is_object first.
Json jsonOf(const RawResponse& r) { return Json::parse(r.body, nullptr, false); }

// Builds the data server module on a database and data folder of the test's own and hands its
// routes to a real LocalAppServer. Tests reach the module in three ways: over HTTP with post and
// get, through its named operations with call, and directly through hooks_.
class DataAPIRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    // The callbacks capture the fixture, not copies of its values, because origin_ is still empty
    // here and gets its value only after the server has started.
    DataServerDeps deps{.db = [this] { return &db_; },
                        .distribution = nullptr,
                        .executor = executor_,
                        .localServerOrigin = [this] { return origin_; },
                        .setLaunchError = [](std::string) {},
                        .log = [](std::string_view) {},
                        .opener = &opener_,
                        .lanAddress = [] { return std::string(); },
                        // A remote app's page acts for its own app only; the rest as the skill routes' rule has it.
                        .pageOrigin = [this](const HttpRequest& req) {
                          PageOriginVerdict v;
                          // A request without an Origin header keeps the default verdict; this is
                          // how a native caller arrives.
                          if (!req.hasHeader("Origin")) return v;
                          v.origin = std::string(req.headers.get("Origin"));
                          if (v.origin == kRemote) v.onlyAppIDs = {"loja"};
                          else v.allowed = v.origin == origin_;
                          return v;
                        },
                        .secrets = secrets_};
    // The fixture keeps its own share of secrets_, so the headers it builds later carry the very
    // secrets the module checks.
    auto made = makeDataServer(std::move(deps));
    module_ = std::move(made.module);
    hooks_ = std::move(made.backups);
    ctx_.db = &db_;
    ctx_.hooks = module_.catalogue;
    LocalServerDeps serverDeps;
    serverDeps.serving = module_.serving;
    serverDeps.appEntries = module_.appEntries;
    serverDeps.routes = module_.routes;
    server_ = std::make_unique<LocalAppServer>(std::move(serverDeps));
    ASSERT_TRUE(server_->Start(productAppsDir(), test::freeLoopbackPort()));
    // The port is part of the origin, so this can only be read after Start. The origin rule looks
    // at it on each request.
    origin_ = server_->BaseURL();
  }
  void TearDown() override {
    // The HTTP server closes first, so no new request reaches the module while it stops; the
    // executor goes last and gets up to two seconds.
    server_->Close();
    if (module_.stop) module_.stop("");
    executor_->stop(2s);
  }

  // An app on a port of its own; with the data server, its password from a note.
  void makeApp(const std::string& id, bool dataServer, const std::string& note = "") {
    CatalogueOperations ops(ctx_);
    ASSERT_TRUE(ops.CreateApp(id, id, ""));
    // The note is stored before the skill is turned on, so the password is already there to be
    // found.
    if (!note.empty()) {
      ASSERT_TRUE(ops.AddRequirement(id, note));
    }
    if (dataServer) {
      ASSERT_TRUE(SetAppSkills(db_, ctx_.hooks, id, {"data_server"}));
    }
    // Each app gets a free port of its own, so that two apps in one test do not compete for it.
    // The setting is kept as text and is written for apps without the data server too.
    ASSERT_TRUE(db_.setConfig("data_server." + id, "port", std::to_string(test::freeLoopbackPort())));
    ASSERT_TRUE(writeFile(appDir(id) / "index.html", "<!doctype html><title>" + id + "</title>", 0644));
  }
  Result<OrderedJson> call(std::string_view name, Json args) {
    // An unknown name gives an error with a text of its own, so a test that expects a certain
    // refusal does not pass because an operation was renamed.
    for (const auto& o : module_.operations)
      if (o.name == name) return o.call(args);
    return fail("sem operação");
  }
  std::string secretsOf(std::string_view app) const { return secrets_->secretOf(app).value(); }
  // The header with the app's secret, as its window has its page send it.
  std::string secretOf(std::string_view app) const {
    // Returns a whole header line with its line end, or nothing for an empty app, so callers can
    // join it to other headers without a check.
    return app.empty() ? "" : std::string(kAppSecretHeader) + ": " + secrets_->secretOf(app).value() + "\r\n";
  }
  // `as`: the app whose secret the request carries; none when empty.
  RawResponse post(std::string_view target, std::string_view body, std::string_view origin = {},
                   std::string_view as = {}) {
    std::string headers = "Content-Type: application/json\r\n" + secretOf(as);
    // Without an origin the header is left out entirely, not sent empty, since the origin rule
    // asks whether it is present.
    if (!origin.empty()) headers += "Origin: " + std::string(origin) + "\r\n";
    return test::rawSend(server_->port(), "POST", target, body, headers);
  }
  RawResponse get(std::string_view target, std::string_view origin = {}, std::string_view as = {}) {
    return test::rawGet(server_->port(), target,
                        secretOf(as) + (origin.empty() ? "" : "Origin: " + std::string(origin) + "\r\n"));
  }
  // Looks for the app's PHP processes. Tests use it to show that a refusal came before a server
  // was started, which the HTTP status alone cannot tell.
  bool serverRuns(const std::string& id) { return !managedPHPServerPIDs(id).empty(); }

  // Members are built in this order: root_ must come before appdata_, which reads its path, and
  // server_ comes after the module and database it uses, so it is destroyed before them.
  TempDir root_;
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  std::shared_ptr<const AppSecrets> secrets_ = std::make_shared<const AppSecrets>();
  Database db_;
  std::shared_ptr<Executor> executor_ = std::make_shared<Executor>("data-api-test", 8);
  FakeDesktopOpener opener_;
  DataServerBackupHooks hooks_;
  Module module_;
  CatalogueContext ctx_;
  std::unique_ptr<LocalAppServer> server_;
  std::string origin_;
};

// Who gets the stored password filled in: only the app's own window and
// native callers, both with the app's secret; a remote app's page must carry
// the password itself.
TEST_F(DataAPIRoutes, TheStoredPasswordGoesOnlyWithTheAppsSecret) {
  makeApp("loja", true, "senha fixa: abc123");
  // Listing backups needs the password, so the answer shows whether one was filled in.
  const std::string target = std::string(kRequest) + "?app_id=loja&action=list_backups";
  struct Case {
    std::string origin, body, as;
    int status;
    std::string code;
  };
  // The first two rows send no password and succeed through the secret. The remote page has no
  // secret, so "{}" fails and " abc123 " passes, which also shows that the spaces around a
  // password are ignored.
  const Case cases[] = {
      {"", "", "loja", 200, ""},
      {origin_, "{}", "loja", 200, ""},
      {std::string(kRemote), "{}", "", 403, "invalid_password"},
      {std::string(kRemote), R"({"password":" abc123 "})", "", 200, ""},
      {std::string(kRemote), R"({"password":"errada"})", "", 403, "invalid_password"},
      // A wrong password of the page's own is not replaced by the stored one.
      {origin_, R"({"password":"errada"})", "loja", 403, "invalid_password"},
  };
  for (const auto& c : cases) {
    auto r = post(target, c.body, c.origin, c.as);
    EXPECT_EQ(r.status, c.status) << c.origin << " " << c.body << ": " << r.body;
    auto j = jsonOf(r);
    // A missing "ok" counts as false, so a success must state it.
    EXPECT_EQ(j.value("ok", false), c.status == 200) << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(j.value("code", ""), c.code) << r.body;
    }
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    // The origin is echoed on the 403 answers too, so that the page can read the code in the body.
    // Vary keeps a cache from giving one origin's answer to another.
    if (!c.origin.empty()) {
      EXPECT_EQ(r.header("access-control-allow-origin"), c.origin);
      EXPECT_EQ(r.header("vary"), "Origin");
    } else {
      EXPECT_EQ(r.header("access-control-allow-origin"), "");
    }
  }
  // The header the page sends is not read: only the body's password counts.
  auto header = test::rawSend(server_->port(), "POST", target, "{}",
                              "Content-Type: application/json\r\nOrigin: " + std::string(kRemote) +
                                  "\r\nX-Quorvel-Access-Password: abc123\r\n");
  EXPECT_EQ(header.status, 403) << header.body;
  // Without the secret neither the server's own pages nor a native caller act for the app.
  const std::string noSecret =
      "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele\n";
  // The empty origin stands for a native caller and origin_ for a page of the local server; both
  // routes must refuse both with the same text.
  for (const std::string& origin : {std::string(), origin_}) {
    auto refused = post(target, "{}", origin);
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_EQ(refused.body, noSecret) << origin;
    auto config = get(std::string(kConfig) + "?app_id=loja", origin);
    EXPECT_EQ(config.status, 403) << origin;
    EXPECT_EQ(config.body, noSecret) << origin;
  }
  // Nor another app's secret.
  auto other = post(target, "{}", origin_, "caixa");
  // The app caixa is not created in this test: its secret alone identifies the caller, and the
  // refusal names the caller first and the app asked for second.
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "a página do app caixa não pode agir pelo app loja\n");
}

// A page of another site reaches no data API: refused before the app's server starts.
TEST_F(DataAPIRoutes, AForeignOriginIsRefusedOnBothRoutesBeforeAnyServerStarts) {
  // Both apps have the data server, so the refusals below cannot come from a missing skill.
  makeApp("loja", true);
  makeApp("caixa", true);
  const std::string request = std::string(kRequest) + "?app_id=loja&action=backup";
  auto viaRequest = post(request, "{}", kForeign);
  EXPECT_EQ(viaRequest.status, 403);
  EXPECT_EQ(viaRequest.body, "origem não permitida\n");
  // Without this header a browser also keeps the refusal from the page that asked.
  EXPECT_EQ(viaRequest.header("access-control-allow-origin"), "");
  // Browsers ask this before a cross-origin request with a JSON body, so a refusal here stops the
  // real request from being sent.
  auto preflight = test::rawSend(server_->port(), "OPTIONS", request, "", "Origin: " + std::string(kForeign) + "\r\n");
  EXPECT_EQ(preflight.status, 403);
  auto viaConfig = get(std::string(kConfig) + "?app_id=loja", kForeign);
  EXPECT_EQ(viaConfig.status, 403);
  EXPECT_EQ(viaConfig.body, "origem não permitida\n");
  // A remote app's page for another app than its own.
  auto other = post(std::string(kRequest) + "?app_id=caixa&action=backup", "{}", kRemote);
  // The remote page is bound to loja, so for caixa it gets the same answer as a foreign site.
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "origem não permitida\n");
  auto otherConfig = get(std::string(kConfig) + "?app_id=caixa", kRemote);
  EXPECT_EQ(otherConfig.status, 403);
  // Checked after every refusal above, so one request let through too far would show as a running
  // process.
  EXPECT_FALSE(serverRuns("loja"));
  EXPECT_FALSE(serverRuns("caixa"));
  // A host name that is not the server's own is refused for every route.
  auto rebound = test::rawRequest(server_->port(), "GET " + std::string(kConfig) +
                                                       "?app_id=loja HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
}

TEST_F(DataAPIRoutes, TheRequestRouteRefusesWhatItCannotForward) {
  makeApp("loja", true);
  makeApp("site", false);
  struct Case {
    std::string method, target, body, as;
    int status;
    std::string text;
  };
  const std::string route(kRequest);
  // The last text of each row is the whole body expected. A row with an app in "as" is sent with
  // its secret and no Origin; a row without one is sent as the remote page. Blank actions count as
  // none, whether they come from the query as %20 or from the body as two spaces.
  const Case cases[] = {
      {"GET", route + "?app_id=loja&action=status", "", "loja", 405, "método não permitido\n"},
      // A bound site's page must name its app.
      {"POST", route + "?action=status", "{}", "", 400, "app não identificado\n"},
      {"POST", route + "?app_id=site&action=status", "{}", "site", 400, "este app não usa servidor de dados\n"},
      {"POST", route + "?app_id=nao-existe&action=status", "{}", "nao-existe", 403, "sql: no rows in result set\n"},
      {"POST", route + "?app_id=loja&action=status", "[1,2]", "loja", 400, "payload inválido\n"},
      {"POST", route + "?app_id=loja&action=status", "{\"a\":", "loja", 400, "payload inválido\n"},
      {"POST", route + "?app_id=loja", "{}", "loja", 400, "ação não informada\n"},
      // Nested past any record (the forwarded copy is written out again).
      {"POST", route + "?app_id=loja&action=status", "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
       "loja", 400, "payload inválido\n"},
      {"POST", route + "?app_id=loja&action=%20", R"({"action":"  "})", "loja", 400, "ação não informada\n"},
  };
  for (const auto& c : cases) {
    auto r = test::rawSend(server_->port(), c.method, c.target, c.body,
                           "Content-Type: application/json\r\n" + secretOf(c.as) +
                               (c.as.empty() ? "Origin: " + std::string(kRemote) + "\r\n" : ""));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.target;
  }
  // All of the refusals above, malformed payloads included, must come before the app's server is
  // started.
  EXPECT_FALSE(serverRuns("loja"));

  // The preflight carries no secret, because a browser names the custom headers in it but does not
  // send their values. It must be answered without one.
  auto preflight = test::rawSend(server_->port(), "OPTIONS", route + "?app_id=loja", "", "Origin: " + origin_ + "\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "POST, OPTIONS");
  // A browser blocks the page's request if it carries a custom header that is missing from this
  // list, so the secret's header has to be in it.
  EXPECT_EQ(preflight.header("access-control-allow-headers"),
            "Content-Type, X-Quorvel-App-ID, X-Quorvel-App-Secret, X-Quorvel-Access-Password");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), origin_);

  // The action may come from the body; anything after the first JSON value is not read.
  auto fromBody = post(route + "?app_id=loja", R"({"action":"status"} trailing)", {}, "loja");
  // This is the first request of the test that is forwarded, so it also shows that the app's
  // server is started on demand.
  EXPECT_EQ(fromBody.status, 200) << fromBody.body;
  EXPECT_EQ(jsonOf(fromBody).value("engine", ""), "sqlite");
  EXPECT_NE(fromBody.header("cache-control"), "");
  // Brackets inside a text are no nesting.
  auto bracketsInText =
      post(route + "?app_id=loja", R"({"action":"status","nota":"\")" + std::string(600, '[') + "\"}", {}, "loja");
  // The text begins with an escaped quote. A depth count that took it for the end of the text
  // would count the 600 brackets after it and refuse the payload.
  EXPECT_EQ(bracketsInText.status, 200) << bracketsInText.body;
  // The app of the secret, which a page's Referer may name.
  auto referred = test::rawSend(server_->port(), "POST", route + "?action=status", "",
                                "Referer: " + origin_ + "/apps/loja/index.html\r\n" + secretOf("loja"));
  // The query has no app_id and the body is empty: the app is still identified, and an empty body
  // is accepted as a payload.
  EXPECT_EQ(referred.status, 200) << referred.body;
}

// A data-server app's PHP reaches its own folder and private temporary
// folder only, and starts no program unless the app holds the advanced
// commands: turning them on restarts its running server with them.
TEST_F(DataAPIRoutes, AnAppsPHPIsConfinedToItsFolderAndStartsProgramsOnlyWithAdvancedCommands) {
  makeApp("loja", true);
  makeApp("caixa", true);
  // The secret is fetched before the probe runs so that there is one to protect; a failed read of
  // something that never existed would prove nothing.
  const std::string secret = secretsOf("caixa");
  // The mode lets the owner read the file, and PHP runs as the same user, so it is not the file's
  // permissions that keep the probe out.
  ASSERT_TRUE(writeFile(appDir("caixa") / "segredo.txt", "de outra", 0600));
  ASSERT_TRUE(writeFile(appDir("loja") / "own.txt", "proprio", 0644));
  // The script reports what PHP can reach from inside. A failed read gives false, with its warning
  // silenced so that the output stays JSON. function_exists is false for a disabled function, so
  // "programs" lists only those that can be called, and "ran" is null when shell_exec is not among
  // them.
  ASSERT_TRUE(writeFile(appDir("loja") / "probe.php", R"php(<?php
header('Content-Type: application/json');
$read = fn ($p) => @file_get_contents($p);
$tmp = sys_get_temp_dir() . '/probe.txt';
$out = [
  'own' => $read(__DIR__ . '/own.txt'),
  'other' => $read($_GET['other']),
  'secret' => $read($_GET['secret']),
  'passwd' => $read('/etc/passwd') !== false,
  'temp' => @file_put_contents($tmp, 'ok') !== false && $read($tmp) === 'ok',
  'programs' => array_values(array_filter(['exec', 'shell_exec', 'system', 'passthru', 'proc_open', 'popen',
                                           'pcntl_exec', 'mail', 'putenv'], 'function_exists')),
  'ran' => function_exists('shell_exec') ? trim((string) shell_exec('echo oi')) : null,
];
echo json_encode($out);
)php", 0644));
  auto started = call("StartDataServer", Json::array({"loja"}));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ((*started)["active"], true) << started->dump();
  // The probe goes straight to the app's PHP server on its own port, not through the local server,
  // so no route stands between the request and the script.
  const int port = std::stoi(*db_.getConfig("data_server.loja", "port"));
  auto probe = [&] {
    const std::string target = "/probe.php?other=" + (appDir("caixa") / "segredo.txt").string() +
                               "&secret=" + (productSysDir() / "app-secrets" / "caixa").string();
    auto r = test::rawGet(port, target);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonOf(r);
  };
  auto confined = probe();
  EXPECT_EQ(confined["own"], "proprio") << confined.dump();
  EXPECT_EQ(confined["other"], false);
  EXPECT_EQ(confined["secret"], false);
  EXPECT_EQ(confined["passwd"], false);
  // Writing and reading back a temporary file must still work, so the confinement may not simply
  // shut out every folder but the app's.
  EXPECT_EQ(confined["temp"], true);
  EXPECT_EQ(confined["programs"], Json::array());
  EXPECT_TRUE(confined["ran"].is_null());
  EXPECT_FALSE(secret.empty());

  // With the advanced commands the programs come back, the folders stay.
  ASSERT_TRUE(SetAppSkills(db_, ctx_.hooks, "loja", {"data_server", "advanced_commands"}));
  Json freed;
  // The running server is restarted with the new setting, so early requests may fail or still
  // reach the old process. The loop waits for a JSON object before it looks into it, and keeps the
  // last answer for the failure message.
  ASSERT_TRUE(test::eventually([&] {
    auto r = test::rawGet(port, "/probe.php?other=/x&secret=/y");
    freed = jsonOf(r);
    return r.status == 200 && freed.is_object() && freed["ran"] == "oi";
  }, std::chrono::seconds(30))) << freed.dump();
  // pcntl_exec is left out because it exists only where PHP has the pcntl extension loaded.
  for (const char* name : {"exec", "shell_exec", "system", "passthru", "proc_open", "popen", "mail", "putenv"})
    EXPECT_NE(std::find(freed["programs"].begin(), freed["programs"].end(), name), freed["programs"].end()) << name;
  // The skill frees the starting of programs, while PHP's own file functions remain confined.
  EXPECT_EQ(freed["passwd"], false);
  // And go again when they are turned off.
  ASSERT_TRUE(SetAppSkills(db_, ctx_.hooks, "loja", {"data_server"}));
  // The same wait in the other direction: the change must reach the running server without a call
  // that starts or stops it.
  ASSERT_TRUE(test::eventually([&] {
    auto r = test::rawGet(port, "/probe.php?other=/x&secret=/y");
    auto j = jsonOf(r);
    return r.status == 200 && j.is_object() && j["ran"].is_null();
  }, std::chrono::seconds(30)));
}

// The app's server cannot start: the routes say why with 502.
TEST_F(DataAPIRoutes, AServerThatCannotStartGivesItsReasonWith502) {
  makeApp("loja", true);
  {
    // PATH points to a folder that is not created, so php cannot be found. The block limits this
    // to the first case; the second needs php to be found again to fail on the port instead.
    ScopedEnv noPHP{"PATH", (root_.path() / "sem-php").string()};
    auto r = post(std::string(kRequest) + "?app_id=loja&action=status", "{}", {}, "loja");
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with(kPHPNotFoundPrefix)) << r.body;
  }
  // Its port held by another program.
  LoopbackHttpServer squatter;
  // The port is the one stored for loja, so the app's server finds it taken.
  squatter.start(std::stoi(*db_.getConfig("data_server.loja", "port")));
  auto busy = post(std::string(kRequest) + "?app_id=loja&action=status", "{}", {}, "loja");
  EXPECT_EQ(busy.status, 502);
  // Only the word for port is looked for, which tells this failure from the missing program above.
  EXPECT_NE(busy.body.find("porta"), std::string::npos) << busy.body;
  EXPECT_FALSE(serverRuns("loja"));
}

TEST_F(DataAPIRoutes, TheConfigRouteGivesTheAppsStatus) {
  makeApp("loja", true);
  makeApp("site", false);
  auto r = get(std::string(kConfig) + "?app_id=loja", origin_, "loja");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = jsonOf(r);
  EXPECT_EQ(j.value("app_id", ""), "loja");
  // The default is the opposite of what is expected, so a missing "active" fails the test.
  EXPECT_EQ(j.value("active", true), false);
  // Asking for the status does not start the server: the app still reports it as off.
  EXPECT_EQ(j.value("message", ""), "Servidor de dados desativado.");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, OPTIONS");
  EXPECT_EQ(r.header("access-control-allow-origin"), origin_);
  EXPECT_NE(r.header("cache-control"), "");
  EXPECT_TRUE(r.body.ends_with("}\n"));

  // The bound remote page may read its own app's status without a secret.
  auto remote = get(std::string(kConfig) + "?app_id=loja", kRemote);
  EXPECT_EQ(remote.status, 200) << remote.body;
  auto without = get(std::string(kConfig) + "?app_id=site", {}, "site");
  // The secret is the right one, so the refusal is about the missing skill. This route answers 403
  // where the request route answers 400 for the same app.
  EXPECT_EQ(without.status, 403);
  EXPECT_EQ(without.body, "este app não tem a habilidade Servidor de dados habilitada\n");
  EXPECT_EQ(get(std::string(kConfig), kRemote).body, "app não identificado\n");
  auto posted = post(std::string(kConfig) + "?app_id=loja", "{}", {}, "loja");
  EXPECT_EQ(posted.status, 405);
}

// A backup made through the data API, listed first, restored: the data of
// before comes back and the replaced data is kept in a backup of its own.
TEST_F(DataAPIRoutes, ADatabaseBackupIsMadeListedAndRestored) {
  makeApp("loja", true, "senha fixa: abc123");
  const fs::path database = dataServerAPIDir("loja") / "data.sqlite";
  // The status request gets the app's server running before the test opens the database file
  // directly.
  auto status = post(std::string(kRequest) + "?app_id=loja&action=status", "{}", {}, "loja");
  ASSERT_EQ(status.status, 200) << status.body;
  // Each call opens and closes its own connection, so after a restore the next one sees the file
  // then in place and not the one it replaced.
  auto exec = [&](const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &h), SQLITE_OK);
    // The PHP server may hold a lock on the same file; the statement then waits up to 8 seconds
    // instead of failing at once.
    sqlite3_busy_timeout(h, 8000);
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  };
  auto count = [&] {
    sqlite3* h = nullptr;
    sqlite3_open(database.c_str(), &h);
    sqlite3_stmt* st = nullptr;
    // The count stays -1 when the table cannot be read, which tells a broken or missing table from
    // an empty one.
    int n = -1;
    if (sqlite3_prepare_v2(h, "SELECT count(*) FROM itens", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
  };
  // One row exists when the backup is made, and this is the count a restore must bring back.
  exec("CREATE TABLE IF NOT EXISTS itens (id INTEGER PRIMARY KEY); INSERT INTO itens DEFAULT VALUES;");

  // The app is still found with spaces around its id and a capital letter in it.
  auto made = call("CreateDataServerBackup", Json::array({" Loja "}));
  ASSERT_TRUE(made) << made.error().text();
  const std::string name = (*made)["name"];
  EXPECT_TRUE(name.starts_with("backup_") && name.ends_with(".sqlite")) << name;
  EXPECT_GT((*made)["size_bytes"].get<long long>(), 0);
  // The time varies from run to run, so only its length is compared, here 16 characters.
  EXPECT_EQ(std::string((*made)["created_at"]).size(), std::string("05/03/2026 14:07").size());

  // The hook reads the same backups as the operation made, so name and size must agree.
  auto listed = hooks_.list("loja");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, name);
  EXPECT_EQ(listed->front().size_bytes, (*made)["size_bytes"].get<long long>());

  // Two more rows bring the table to 3, so a restore that did nothing would be seen.
  exec("INSERT INTO itens DEFAULT VALUES; INSERT INTO itens DEFAULT VALUES;");
  ASSERT_EQ(count(), 3);
  // A path in front of the name is dropped.
  auto restored = call("RestoreDataServerBackup", Json::array({"loja", "../x\\" + name}));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(count(), 1);
  listed = hooks_.list("loja");
  ASSERT_TRUE(listed);
  // The restore has added a second file: the backup it used stays, and the data it replaced is
  // kept beside it.
  ASSERT_EQ(listed->size(), 2u);
  // Name order: the backup_ one before the later antes_restaurar one.
  EXPECT_EQ(listed->at(0).name, name);
  EXPECT_TRUE(listed->at(1).name.starts_with("antes_restaurar_")) << listed->at(1).name;

  auto missing = call("RestoreDataServerBackup", Json::array({"loja", "backup_nada.sqlite"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Backup não encontrado.");
  // A failed restore must leave the current data as it was.
  EXPECT_EQ(count(), 1);

  ASSERT_TRUE(hooks_.remove("loja", name));
  // Only the named file goes; the copy made by the restore remains.
  EXPECT_EQ(hooks_.list("loja")->size(), 1u);
  auto again = hooks_.remove("loja", name);
  EXPECT_FALSE(again) << "a missing file is an error";
  ASSERT_TRUE(hooks_.openFolder("loja"));
  // The fake opener records the path instead of opening a window, so the test can check that one
  // folder was asked for, and which.
  ASSERT_EQ(opener_.paths().size(), 1u);
  EXPECT_EQ(opener_.paths().front(), dataServerBackupDir("loja"));
}

TEST_F(DataAPIRoutes, BackupsOfAnAppWithoutTheDataServerOrWithABadNameAreRefused) {
  makeApp("site", false);
  makeApp("loja", true);
  struct Case {
    std::string operation;
    Json args;
    std::string text;
  };
  // The name is checked by its ending: "a.sqlite.bak" contains .sqlite but does not end in it. The
  // unknown app gets the text of the failed lookup, not the one about the missing data server.
  const Case cases[] = {
      {"CreateDataServerBackup", Json::array({"site"}), "aplicativo não usa servidor de dados"},
      {"RestoreDataServerBackup", Json::array({"site", "a.sqlite"}), "aplicativo não usa servidor de dados"},
      {"RestoreDataServerBackup", Json::array({"loja", "a.txt"}), "backup inválido"},
      {"RestoreDataServerBackup", Json::array({"loja", "a.sqlite.bak"}), "backup inválido"},
      {"RestoreDataServerBackup", Json::array({"loja", ""}), "backup inválido"},
      {"RestoreDataServerBackup", Json::array({"loja", ".."}), "backup inválido"},
      {"CreateDataServerBackup", Json::array({"nao-existe"}), "sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    auto r = call(c.operation, c.args);
    ASSERT_FALSE(r) << c.operation << " " << c.args.dump();
    EXPECT_EQ(r.error().text(), c.text) << c.operation << " " << c.args.dump();
  }
  // A bad name is refused before the app's server is started.
  EXPECT_FALSE(serverRuns("loja"));
  auto uses = hooks_.uses("site");
  ASSERT_TRUE(uses);
  EXPECT_FALSE(*uses);
  EXPECT_TRUE(*hooks_.uses("loja"));
  // Deleting applies the name rule as well, not only restoring.
  EXPECT_FALSE(hooks_.remove("loja", "a.txt"));
}

TEST(DatabaseBackupNames, OnlyTheLastElementEndingInSqliteCounts) {
  // Both slash and backslash separate elements, and a slash at the end is ignored, so "x.sqlite/"
  // gives x.sqlite. The ending matches in any case but the name is returned as written. An empty
  // result means the name is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"backup_2026.sqlite", "backup_2026.sqlite"}, {"../../x.sqlite", "x.sqlite"},
      {"pasta\\y.SQLITE", "y.SQLITE"},            {"a.txt", ""},
      {"a.sqlite.bak", ""},                        {".sqlite", ".sqlite"},
      {"", ""},                                    {"..", ""},
      {"x.sqlite/", "x.sqlite"}, {"a.sqlit", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validDataServerBackupName(in), want) << in;
}

TEST(DatabaseBackupList, FilesEndingInSqliteByNameDescending) {
  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  // The folder has not been created yet at this point.
  auto none = listLocalDataServerBackups("loja");
  ASSERT_TRUE(none) << "a missing folder is an empty list";
  EXPECT_TRUE(none->empty());
  const fs::path dir = dataServerBackupDir("loja");
  // A folder whose name ends like a backup must not be listed. Creating it also creates the backup
  // folder the files below go into.
  ASSERT_TRUE(makeDirs(dir / "pasta.sqlite"));
  ASSERT_TRUE(writeFile(dir / "backup_2026-03-05-10-00-00.sqlite", "abc", 0644));
  ASSERT_TRUE(writeFile(dir / "antes_restaurar_2026-03-06-10-00-00.sqlite", "abcd", 0644));
  ASSERT_TRUE(writeFile(dir / "MAIUSCULO.SQLITE", "x", 0644));
  ASSERT_TRUE(writeFile(dir / "notas.txt", "x", 0644));
  auto list = listLocalDataServerBackups("loja");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b.name);
  // The order is by byte value, descending: b (98) comes before a (97), and capitals such as M
  // (77) follow the small letters. The dates in the names therefore order only files with the same
  // prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"backup_2026-03-05-10-00-00.sqlite",
                                             "antes_restaurar_2026-03-06-10-00-00.sqlite", "MAIUSCULO.SQLITE"}));
  // The second entry holds "abcd", so the size of 4 also shows that it belongs to its own name.
  EXPECT_EQ(list->at(1).size_bytes, 4);
  EXPECT_FALSE(list->at(1).created_at.empty());
}

TEST(DataServerPayload, ThePasswordJoinsOnlyAnObject) {
  struct Case {
    std::optional<Json> payload;
    std::string password;
    Json want;
  };
  // The password is trimmed and replaces one already there, while a blank one changes nothing. An
  // array is passed on unchanged because it has no place for a password, and a missing payload
  // becomes an empty object.
  const Case cases[] = {
      {Json{{"a", 1}}, " s ", Json{{"a", 1}, {"password", "s"}}},
      {Json{{"password", "velha"}}, "nova", Json{{"password", "nova"}}},
      {Json{{"a", 1}}, "  ", Json{{"a", 1}}},
      {Json::array({1}), "s", Json::array({1})},
      {std::nullopt, "", Json::object()},
      {std::nullopt, "s", Json{{"password", "s"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dataServerPayloadWithPassword(c.payload, c.password), c.want) << (c.payload ? c.payload->dump() : "none");
  EXPECT_EQ(dataServerRequestPassword(Json{{"password", " x "}}), "x");
  // A password that is not text reads as empty instead of raising an error.
  EXPECT_EQ(dataServerRequestPassword(Json{{"password", 5}}), "");
  EXPECT_EQ(dataServerRequestPassword(Json::array()), "");
}

// Older settings in mode "client": the backups live on the remote data server.
class ClientModeBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    // Only the database and the opener are supplied: with the backups on a remote server, these
    // tests need no executor, secrets or local origin.
    auto made = makeDataServer({.db = [this] { return &db_; }, .opener = &opener_});
    module_ = std::move(made.module);
    hooks_ = std::move(made.backups);
    CatalogueContext ctx;
    ctx.db = &db_;
    ctx.hooks = module_.catalogue;
    CatalogueOperations ops(ctx);
    ASSERT_TRUE(ops.CreateApp("loja", "loja", ""));
    ASSERT_TRUE(SetAppSkills(db_, ctx.hooks, "loja", {"data_server"}));
    // Written after the skill is turned on, so it stands over any mode set by that step. The
    // spaces and the capital check that the mode is compared in normalized form.
    ASSERT_TRUE(db_.setConfig("data_server.loja", "mode", " Client "));
  }
  // May be called again during a test, since the address is looked up in the settings for the
  // calls that follow.
  void remoteAt(const std::string& url) { ASSERT_TRUE(db_.setConfig("data_server.loja", "server_url", url)); }

  TempDir root_;
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  Database db_;
  FakeDesktopOpener opener_;
  DataServerBackupHooks hooks_;
  Module module_;
};

TEST_F(ClientModeBackups, ListAndDeleteAskTheRemoteServerAndItsFailuresCarryItsText) {
  LoopbackHttpServer remote;
  std::string answer = R"({"ok":true,"backups":[{"name":"a.sqlite","created_at":"x","size_bytes":3},{"name":"b.sqlite"}]})";
  int status = 200;
  std::vector<std::string> bodies;
  // The handler takes any path and reads answer and status by reference, so the test changes the
  // remote server's behaviour by assigning to them between calls.
  remote.post(".*", [&](const TestRequest& req, HttpAnswer& res) {
    bodies.push_back(req.queryValue("action") + " " + req.body);
    res.status = status;
    res.setContent(answer, "application/json");
  });
  remote.start();
  remoteAt(remote.base() + "/");
  auto list = hooks_.list("loja");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // The remote server sent a.sqlite first, so the list is sorted here, by name descending. The
  // entry for b.sqlite has neither time nor size and is still accepted.
  EXPECT_EQ(list->at(0).name, "b.sqlite");
  EXPECT_EQ(list->at(1).size_bytes, 3);
  ASSERT_TRUE(hooks_.remove("loja", "dir/a.sqlite"));
  // Exactly one request for each call: no status probe goes ahead of them.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "list_backups {}");
  // The folder in front of the name is dropped before sending, and the single file travels in a
  // list.
  EXPECT_EQ(bodies[1], R"(delete_backups {"files":["a.sqlite"]})");

  struct Case {
    int status;
    std::string body, text;
  };
  // The reason is taken from the error field of the body, then from the plain body, each trimmed.
  // With an empty body the standard phrase of the status is used, so 500 gives "Internal Server
  // Error". A success whose backups are not a list is an error too.
  const Case cases[] = {
      {200, R"({"ok":false,"error":" Senha de acesso invalida. "})", "Senha de acesso invalida."},
      {500, "", "Internal Server Error"},
      {404, " nada aqui ", "nada aqui"},
      {200, R"({"backups":"nao"})", "resposta inválida do servidor de dados: backups não é uma lista"},
  };
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    auto r = hooks_.list("loja");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto folder = hooks_.openFolder("loja");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "em modo cliente, os backups ficam no servidor remoto informado");
  // The refusal must come before the opener is used.
  EXPECT_TRUE(opener_.paths().empty());

  // An address without a scheme is refused with a text of its own, not with that of a failed
  // connection.
  remoteAt("127.0.0.1:9");
  auto bad = hooks_.list("loja");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "URL do servidor de dados inválida");
}

}  // namespace
}  // namespace quorvel
