// The managed router and data API under a real `php -S`.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/database.h"
#include "core/catalogue/skill_catalogue.h"
#include "dataserver/managed_files.h"
#include "dataserver/php_confinement.h"
#include "dataserver/php_server_access.h"
#include "tests/dataserver/php_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::PHPServer;
using test::RawResponse;

Json jsonOf(const RawResponse& r) { return Json::parse(r.body, nullptr, false); }

// A small SQLite handle for the test's own reads and writes of the app database.
class Sqlite {
 public:
  // Opening creates the file when it is missing, but not its folder. The timeout of 8 seconds is
  // set before any statement runs, since PHP or another connection may hold a lock. WAL mode is
  // recorded in the database file, so opening a backup with this class changes that file too.
  explicit Sqlite(const fs::path& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_busy_timeout(db_, 8000);
    exec("PRAGMA journal_mode=WAL");
  }
  ~Sqlite() { sqlite3_close(db_); }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Returns the ids in ascending order. A missing table gives an empty list, just as an empty
  // table does, so a check has to expect particular rows to notice the difference. `table` is
  // pasted into the SQL and must be a plain table name.
  std::vector<long long> ids(const std::string& table = "itens") {
    std::vector<long long> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, ("SELECT id FROM " + table + " ORDER BY id").c_str(), -1, &st, nullptr) != SQLITE_OK)
      return out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    // sqlite3_close refuses a connection that still has an unfinalised statement, so the statement
    // has to end here.
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Backup names PHP will make in the next two minutes (its own clock and zone):
// room for a busy machine between this look and the backup it blocks.
std::vector<std::string> upcomingBackupNames(const std::string& prefix) {
  // The shell would expand `$i` inside the double quotes, hence the backslashes; PHP then sees a
  // plain `$i`. It prints one name for each of 120 seconds from now on: the prefix, `_`, the date
  // as `Y-m-d-H-i-s` and `.sqlite`. `prefix` lands inside a single-quoted PHP string and must not
  // contain quotes.
  std::string script = "php -r \"date_default_timezone_set('America/Sao_Paulo'); for (\\$i = 0; \\$i < 120; \\$i++) echo '" +
                       prefix + "_' . date('Y-m-d-H-i-s', time() + \\$i) . '.sqlite', PHP_EOL;\"";
  std::vector<std::string> out;
  if (FILE* p = ::popen(script.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      out.push_back(s);
    }
    ::pclose(p);
  }
  return out;
}

// Every test begins with API files prepared without a password and starts a server itself through
// `serve`, with the environment it wants to try. `folder` is filled in SetUp, once APPDATA points
// at the temporary folder.
class DataAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensureDataServerAPIFilesWithPassword("loja", ""));
    folder = appDir("loja");
  }
  // Confined as the program starts an app's server, so the API is seen working within its limits.
  std::unique_ptr<PHPServer> serve(std::vector<std::pair<std::string, std::string>> env = {}) {
    // The checks use EXPECT because ASSERT needs a function that returns nothing. The function
    // therefore goes on after a failed confinement, and the arguments fall back to an empty list
    // instead of reading a value that is not there.
    auto confinement = phpConfinementFor("loja", false);
    EXPECT_TRUE(confinement) << confinement.error().text();
    auto server = std::make_unique<PHPServer>(folder, std::move(env),
                                              confinement ? phpConfinementArgs(*confinement) : std::vector<std::string>{});
    EXPECT_TRUE(server->running());
    return server;
  }

  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  fs::path folder;
};

TEST_F(DataAPI, StatusAnswersAtEveryEntryOfTheAPI) {
  auto php = serve();
  // The app has no `index.php` here, so the root address also reaches the API. A missing action
  // and an empty one both mean `status`.
  for (const char* target : {"/?action=status", "/api/api.php", "/api/", "/api/index.php?action=status",
                             "/api?action=status", "/api/api.php?action="}) {
    auto r = php->get(target);
    ASSERT_EQ(r.status, 200) << target << "\n" << r.raw;
    auto body = jsonOf(r);
    EXPECT_EQ(body["ok"], true) << target;
    EXPECT_EQ(body["engine"], "sqlite");
    EXPECT_EQ(body["database"], "data.sqlite");
    EXPECT_EQ(body["requires_password"], false);
    EXPECT_TRUE(std::string(body["time"]).ends_with("-03:00")) << body["time"];
    // A request without an Origin gets `*`, while one with an accepted Origin gets that very value
    // back. Because the answer depends on that header, `Vary: Origin` keeps a cache from handing
    // it to another origin.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("vary"), "Origin");
    EXPECT_EQ(r.header("access-control-allow-headers"),
              "Content-Type, X-Quorvel-App-ID, X-Requested-With, X-Quorvel-Access-Password");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  }
  // The keys in the order the page reads them.
  auto status = php->get("/api/api.php");
  // 45 characters reach exactly to `data`. The raw text is compared because looking keys up in the
  // parsed value says nothing about their order.
  EXPECT_EQ(status.body.substr(0, 45), R"({"ok":true,"engine":"sqlite","database":"data)");
  EXPECT_EQ(jsonOf(php->get("/api/api.php?action=nada"))["error"], "Ação inválida.");
  for (const char* sql : {"query", "execute", "transaction"}) {
    auto r = php->post("/api/api.php", std::string(R"({"action":")") + sql + R"(","sql":"DROP TABLE x"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(jsonOf(r)["code"], "arbitrary_sql_disabled") << sql;
  }
}

TEST_F(DataAPI, RootActionsGoToTheAppWhenItsIndexReadsThem) {
  // This index echoes the action, so the body tells who answered: `app:status` comes from the app,
  // JSON from the API. The address under `/api/` stays with the API even so.
  ASSERT_TRUE(writeFile(folder / "index.php", "<?php if (($_GET['action'] ?? '') !== '') { echo 'app:' . $_GET['action']; exit; } echo 'pagina';"));
  auto php = serve();
  EXPECT_EQ(php->get("/?action=status").body, "app:status");
  EXPECT_EQ(php->get("/").body, "pagina");
  EXPECT_EQ(jsonOf(php->get("/api/?action=status"))["engine"], "sqlite");
  // An index that never reads the action leaves root actions to the API.
  ASSERT_TRUE(writeFile(folder / "index.php", "<?php echo 'pagina';"));
  // The index was changed under the running server, so the router has to go by its present content
  // and not by what it was at the start.
  EXPECT_EQ(jsonOf(php->get("/?action=status"))["engine"], "sqlite");
}

TEST_F(DataAPI, DatabaseSideFilesAndBackupsAreNeverServed) {
  for (const char* name : {"api/data.sqlite", "api/data.sqlite-wal", "api/data.sqlite-shm", "api/velho.db-journal",
                           "api/Outro.Sqlite3-WAL", "api/backup/b.sqlite", "api/leia.txt", "loja.db"})
    ASSERT_TRUE(writeFile(folder / name, "linhas"));
  // The link has a harmless name and lies outside `api`. It is refused for the file it points to,
  // so the rule has to follow links.
  fs::create_symlink(folder / "api" / "data.sqlite", folder / "atalho.txt");
  auto php = serve();
  // The protected files in many spellings: changed case, `%2e` for the dot, `%2f` and `%5c` for
  // the separators, dot segments, an added query, and extra path after the file name.
  for (const char* target :
       {"/api/data.sqlite", "/API/DATA.SQLITE", "/api/data%2esqlite", "/api%2fdata.sqlite", "/api%5cdata.sqlite",
        "/x/../api/data.sqlite", "/api/./data.sqlite", "/api/data.sqlite-wal", "/api/DATA.SQLITE-SHM",
        "/api/velho.db-journal", "/api/Outro.Sqlite3-WAL", "/loja.db", "/api/backup", "/api/backup/",
        "/api/backup/b.sqlite", "/API/Backup/.htaccess", "/api/data.sqlite?action=status", "/atalho.txt",
        "/api/data.sqlite/x"}) {
    auto r = php->get(target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "") << target;
  }
  // An ordinary file in the same folder is still served, so the refusals do not come from a ban on
  // all of `api`.
  EXPECT_EQ(php->get("/api/leia.txt").body, "linhas");
}

TEST_F(DataAPI, OnlyTheProgramsOwnOriginsMayCallTheAPI) {
  const std::string lan = "192.168.1.5";
  auto php = serve(dataServerPHPEnvironment(true, lan, {"http://127.0.0.1:49219"}));
  const std::string port = std::to_string(php->port());
  for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://" + lan + ":" + port,
                                   std::string("http://127.0.0.1:49219"), std::string("quorvel://app")}) {
    auto r = php->get("/api/api.php", "Origin: " + origin + "\r\n");
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
  }
  auto preflight = test::rawSend(php->port(), "OPTIONS", "/api/api.php", "", "Origin: http://127.0.0.1:49219\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");

  // Some of these are near misses, with only the port or the scheme wrong. The last one begins
  // with a complete accepted origin, so a comparison by prefix would let it through.
  for (const std::string& origin : {std::string("http://evil.example"), std::string("null"),
                                   std::string("http://127.0.0.1:1"), "https://127.0.0.1:" + port,
                                   "http://" + lan + ":" + port + ".evil.example"}) {
    auto r = php->post("/api/api.php", R"({"action":"backup"})", "Origin: " + origin + "\r\n");
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(jsonOf(r)["code"], "origin_not_allowed") << origin;
    EXPECT_EQ(r.header("access-control-allow-origin"), "") << origin;
  }
  EXPECT_FALSE(fs::exists(folder / "api" / "data.sqlite")) << "a refused backup opened the database";
}

TEST_F(DataAPI, TheLANAddressCountsOnlyWithNetworkAccess) {
  // The address is passed but access is off, so it must count neither as Host nor as Origin:
  // naming an address does not open it.
  auto closed = serve(dataServerPHPEnvironment(false, "192.168.1.5", {}));
  const std::string port = std::to_string(closed->port());
  EXPECT_EQ(closed->getWithHost("/api/api.php", "192.168.1.5:" + port).status, 403);
  EXPECT_EQ(closed->get("/api/api.php", "Origin: http://192.168.1.5:" + port + "\r\n").status, 403);
  closed.reset();

  auto open = serve(dataServerPHPEnvironment(true, "192.168.1.5", {}));
  const std::string port2 = std::to_string(open->port());
  EXPECT_EQ(open->getWithHost("/api/api.php", "192.168.1.5:" + port2).status, 200);
  EXPECT_EQ(open->getWithHost("/api/api.php", "LOCALHOST:" + port2).status, 200);
  // A name that resolves to this computer by DNS rebinding.
  for (const std::string& host : {"rebind.evil.example:" + port2, std::string("192.168.1.5"), std::string("127.0.0.1:1"), std::string()}) {
    // A Host must carry both a known name and the server's port: the bare address, another port
    // and an empty Host are refused like the foreign name. The check of the body makes sure that
    // the refusal does not carry the status answer, which names the engine `sqlite`.
    auto r = open->getWithHost("/?action=status", host);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body.find("sqlite"), std::string::npos);
  }
  EXPECT_EQ(dataServerBindAddress(false), "127.0.0.1");
  EXPECT_EQ(dataServerBindAddress(true), "0.0.0.0");
}

// A page of another site may send a form to the app's own actions: only reads
// pass; what changes data needs one of the origins the API accepts, or none.
TEST_F(DataAPI, AForeignPageCannotSendTheAppsActions) {
  ASSERT_TRUE(writeFile(folder / "index.php",
                        "<?php if (($_GET['action'] ?? '') === 'salvar') { file_put_contents(__DIR__ . '/salvo.txt', "
                        "'x', FILE_APPEND); echo 'salvo'; exit; } echo 'pagina';"));
  auto php = serve(dataServerPHPEnvironment(false, "", {"http://127.0.0.1:49219"}));
  const std::string port = std::to_string(php->port());
  struct Case {
    std::string method, origin;
    bool passes;
  };
  // Method and origin decide together: a foreign origin is refused for POST, PUT and DELETE but
  // passes for GET, and a POST without an Origin passes too.
  const Case cases[] = {
      {"POST", "http://evil.example", false},        {"PUT", "null", false},
      {"DELETE", "http://127.0.0.1:1", false},       {"POST", "https://127.0.0.1:" + port, false},
      {"POST", "http://127.0.0.1:" + port, true},    {"POST", "http://localhost:" + port, true},
      {"POST", "http://127.0.0.1:49219", true},      {"POST", "quorvel://app", true},
      {"POST", "", true},                            {"GET", "http://evil.example", true},
  };
  int written = 0;
  for (const auto& c : cases) {
    const std::string headers = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    auto r = test::rawSend(php->port(), c.method, "/?action=salvar", "", headers);
    if (c.passes) {
      ++written;
      EXPECT_EQ(r.status, 200) << c.method << " " << c.origin;
      EXPECT_EQ(r.body, "salvo");
    } else {
      EXPECT_EQ(r.status, 403) << c.method << " " << c.origin;
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(jsonOf(r), Json::parse(R"({"ok":false,"error":"Origem não permitida.","code":"origin_not_allowed"})"));
    }
    auto saved = readFile(folder / "salvo.txt");
    // The action appends one `x` per run, so the file size counts the runs, and a refused request
    // that still reached the app would show. A missing file counts as 0. The expected count stays
    // 0 over the first four cases and is 6 at the end.
    EXPECT_EQ(saved ? saved->size() : 0u, static_cast<std::size_t>(written)) << c.method << " " << c.origin;
  }
}

// With local-network access, the computer's addresses as they are now count,
// not only the one given when the server started (DHCP, a second interface).
TEST_F(DataAPI, TheLANHostFollowsTheComputersCurrentAddresses) {
  std::string current;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // Takes the first IPv4 address that does not start with `127.`. An interface may have no
    // address at all, so the pointer is tested before its family is read.
    for (auto* a = list; a && current.empty(); a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      if (!std::string_view(text).starts_with("127.")) current = text;
    }
    ::freeifaddrs(list);
  }
  if (current.empty()) GTEST_SKIP() << "no network interface besides loopback";
  auto open = serve(dataServerPHPEnvironment(true, "127.0.0.2", {}));
  const std::string port = std::to_string(open->port());
  EXPECT_EQ(open->getWithHost("/api/api.php", current + ":" + port).status, 200);
  EXPECT_EQ(open->getWithHost("/api/api.php", "127.0.0.2:" + port).status, 200);
  auto fromPage = open->get("/api/api.php", "Origin: http://" + current + ":" + port + "\r\n");
  EXPECT_EQ(fromPage.status, 200);
  EXPECT_EQ(fromPage.header("access-control-allow-origin"), "http://" + current + ":" + port);
  for (const std::string& host : {"198.51.100.7:" + port, current + ":1", current})
    EXPECT_EQ(open->getWithHost("/api/api.php", host).status, 403) << host;
  EXPECT_EQ(open->get("/api/api.php", "Origin: http://198.51.100.7:" + port + "\r\n").status, 403);
  open.reset();

  // Loopback only: no address of the network counts.
  auto closed = serve(dataServerPHPEnvironment(false, "", {}));
  const std::string port2 = std::to_string(closed->port());
  EXPECT_EQ(closed->getWithHost("/api/api.php", current + ":" + port2).status, 403);
}

TEST_F(DataAPI, ANoteWithAPasswordGuardsTheAPI) {
  Database db;
  ASSERT_TRUE(db.init());
  CatalogueContext ctx;
  ctx.db = &db;
  CatalogueOperations ops(ctx);
  ASSERT_TRUE(ops.CreateApp("Loja", "loja", ""));
  // The password contains quotes and a backslash, which could break a PHP string if they were
  // inserted as they are.
  ASSERT_TRUE(ops.AddRequirement("loja", "Cadastro de clientes.\nSenha de acesso: \"abre 'te' \\ sesamo\""));
  // `ctx` has no hooks, so adding the note left the API file from SetUp alone; this call reads the
  // note and writes the hash.
  ASSERT_TRUE(ensureDataServerAPIFiles(db, "loja"));
  const std::string api = *readFile(dataServerAPIPath("loja"));
  EXPECT_EQ(api.find("sesamo"), std::string::npos) << "the password is stored in clear";
  EXPECT_NE(api.find("const QUORVEL_ACCESS_PASSWORD = '$2y$"), std::string::npos);

  auto php = serve();
  EXPECT_EQ(jsonOf(php->get("/api/api.php"))["requires_password"], true);
  const std::string password = "abre 'te' \\ sesamo";
  auto refused = php->post("/api/api.php", R"({"action":"backup"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(jsonOf(refused)["code"], "invalid_password");
  EXPECT_EQ(jsonOf(refused)["error"], "Senha de acesso invalida.");
  EXPECT_EQ(php->get("/api/api.php?action=list_backups", "X-Quorvel-Access-Password: errada\r\n").status, 403);
  EXPECT_FALSE(fs::exists(folder / "api" / "data.sqlite"));

  auto byHeader = php->post("/api/api.php", R"({"action":"backup"})", "X-Quorvel-Access-Password: " + password + "\r\n");
  EXPECT_EQ(byHeader.status, 200) << byHeader.body;
  // Spaces around the password in the JSON are ignored. The one backup listed is the one just made
  // with the password in the header.
  Json body = {{"action", "list_backups"}, {"password", "  " + password + " "}};
  auto byPayload = php->post("/api/api.php", body.dump());
  EXPECT_EQ(byPayload.status, 200) << byPayload.body;
  EXPECT_EQ(jsonOf(byPayload)["backups"].size(), 1u);

  auto wrong = php->post("/api/api.php", R"({"action":"validate_password","password":"x"})");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(jsonOf(wrong)["valid"], false);
  auto right = php->post("/api/api.php", Json{{"action", "validate_password"}, {"password", password}}.dump());
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(jsonOf(right)["valid"], true);
  EXPECT_EQ(jsonOf(right)["requires_password"], true);
}

TEST_F(DataAPI, BackupListRestoreAndDelete) {
  auto php = serve();
  Sqlite live(folder / "api" / "data.sqlite");
  ASSERT_TRUE(live.exec("CREATE TABLE itens (id INTEGER PRIMARY KEY, nome TEXT)"));
  ASSERT_TRUE(live.exec("INSERT INTO itens (id, nome) VALUES (1, 'a'), (2, 'b')"));

  auto made = php->post("/api/api.php", R"({"action":"backup"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string name = jsonOf(made)["backup"];
  EXPECT_TRUE(name.starts_with("backup_") && name.ends_with(".sqlite")) << name;
  EXPECT_EQ(Sqlite(folder / "api" / "backup" / name).ids(), (std::vector<long long>{1, 2}));

  ASSERT_TRUE(live.exec("INSERT INTO itens (id, nome) VALUES (3, 'c')"));
  ASSERT_TRUE(writeFile(folder / "api" / "backup" / "notas.txt", "x"));
  auto listed = jsonOf(php->get("/api/?action=list_backups"));
  ASSERT_EQ(listed["backups"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["backups"][0]["name"], name);
  EXPECT_GT(listed["backups"][0]["size_bytes"].get<long long>(), 0);
  EXPECT_EQ(std::string(listed["backups"][0]["created_at"]).size(), 19u);

  // `../data.sqlite` names a real file one folder up, yet it gets the same 404 as a missing one:
  // the name must not lead out of the backup folder.
  for (const std::string bad : {"nada.sqlite", "notas.txt", "../data.sqlite", ""}) {
    auto r = php->post("/api/api.php", Json{{"action", "restore"}, {"file", bad}}.dump());
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(jsonOf(r)["error"], "Backup não encontrado.");
  }
  EXPECT_EQ(live.ids(), (std::vector<long long>{1, 2, 3}));

  // The test's connection stays open across the restore and sees its result.
  auto restored = php->post("/api/api.php?action=restore", Json{{"file", "sub/dir\\" + name}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The request asked for `sub/dir\` followed by the name. The folders are cut off at both kinds
  // of separator, and the answer gives the bare name.
  EXPECT_EQ(jsonOf(restored)["restored"], name);
  const std::string before = jsonOf(restored)["before_restore_backup"];
  EXPECT_TRUE(before.starts_with("antes_restaurar_")) << before;
  EXPECT_EQ(live.ids(), (std::vector<long long>{1, 2}));
  EXPECT_EQ(Sqlite(folder / "api" / "data.sqlite").ids(), (std::vector<long long>{1, 2}));
  EXPECT_EQ(Sqlite(folder / "api" / "backup" / before).ids(), (std::vector<long long>{1, 2, 3}));

  // Of the four names only the first is deleted: `../data.sqlite` points outside the folder,
  // `notas.txt` is no database and `x.sqlite` does not exist. They are passed over without failing
  // the request.
  auto deleted = php->post("/api/api.php",
                           Json{{"action", "delete_backups"}, {"files", {name, "../data.sqlite", "notas.txt", "x.sqlite"}}}.dump());
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(jsonOf(deleted)["deleted"], Json::array({name}));
  EXPECT_TRUE(fs::exists(folder / "api" / "data.sqlite"));
  EXPECT_TRUE(fs::exists(folder / "api" / "backup" / "notas.txt"));
  EXPECT_EQ(jsonOf(php->post("/api/api.php", R"({"action":"delete_backups","files":{"a":"x.sqlite"}})"))["deleted"],
            Json::array());
}

TEST_F(DataAPI, RowsWrittenDuringABackupAreInItOrAfterIt) {
  auto php = serve();
  {
    Sqlite setup(folder / "api" / "data.sqlite");
    ASSERT_TRUE(setup.exec("CREATE TABLE itens (id INTEGER PRIMARY KEY, nome TEXT)"));
  }
  // The highest id whose insert succeeded. Ids start at 1 and have no gaps, so once the writer has
  // ended this is also the number of rows.
  std::atomic<long long> committed{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Sqlite w(folder / "api" / "data.sqlite");
    // Small rows stay in the write-ahead log, where a plain file copy misses them.
    while (!stop) {
      // `committed` moves on only after a successful insert, so a failed one is tried again under
      // the same id and leaves no gap.
      const long long next = committed + 1;
      if (w.exec("INSERT INTO itens (id, nome) VALUES (" + std::to_string(next) + ", 'x')")) committed = next;
    }
  });
  while (committed < 50) std::this_thread::yield();
  for (int round = 0; round < 3; ++round) {
    // Rows committed before the request must be in the backup, and the reading after the answer is
    // the upper limit. With readings of 60 and 75, a backup of 60 to 75 rows passes, provided its
    // ids run from 1 without a hole.
    const long long atLeast = committed;
    auto r = php->post("/api/api.php", R"({"action":"backup"})");
    const long long atMost = committed;
    ASSERT_EQ(r.status, 200) << r.body;
    auto ids = Sqlite(folder / "api" / "backup" / std::string(jsonOf(r)["backup"])).ids();
    ASSERT_GE(static_cast<long long>(ids.size()), atLeast) << "committed rows missing from the backup";
    ASSERT_LE(static_cast<long long>(ids.size()), atMost);
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<long long>(i + 1));
    // Read by the name the answer gave: a round within the same second takes the earlier one's place.
  }
  stop = true;
  writer.join();
  EXPECT_EQ(static_cast<long long>(Sqlite(folder / "api" / "data.sqlite").ids().size()), committed.load());
}

TEST_F(DataAPI, AFailedCopyIsAFailureAndStopsARestore) {
  auto php = serve();
  Sqlite live(folder / "api" / "data.sqlite");
  ASSERT_TRUE(live.exec("CREATE TABLE itens (id INTEGER PRIMARY KEY, nome TEXT)"));
  ASSERT_TRUE(live.exec("INSERT INTO itens (id, nome) VALUES (1, 'a')"));
  auto made = php->post("/api/api.php", R"({"action":"backup"})");
  ASSERT_EQ(made.status, 200);
  const std::string name = jsonOf(made)["backup"];
  ASSERT_TRUE(live.exec("INSERT INTO itens (id, nome) VALUES (2, 'b')"));

  // A folder with content where the copies must go: no rename can replace it.
  for (const auto& prefix : {"backup", "antes_restaurar"})
    for (const auto& blocked : upcomingBackupNames(prefix))
      if (blocked != name) fs::create_directories(folder / "api" / "backup" / blocked / "sub");
  // Names change once a second, and the first backup's name was left unblocked. Within that same
  // second a new backup could still take its place and succeed; after 1.1 seconds the names that
  // come up are blocked ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the name of the first backup
  auto failed = php->post("/api/api.php", R"({"action":"backup"})");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(jsonOf(failed)["ok"], false);
  EXPECT_FALSE(std::string(jsonOf(failed)["error"]).empty());

  // A restore first saves the present database under an `antes_restaurar_` name. Those names are
  // blocked too, so it must give up there, with row 2 still in the live database.
  auto restore = php->post("/api/api.php", Json{{"action", "restore"}, {"file", name}}.dump());
  EXPECT_EQ(restore.status, 500) << restore.body;
  EXPECT_EQ(jsonOf(restore)["ok"], false);
  EXPECT_EQ(live.ids(), (std::vector<long long>{1, 2})) << "restored without its safety backup";
  // A copy that could not be put under its final name must not leave its temporary file behind.
  for (const auto& entry : fs::directory_iterator(folder / "api" / "backup"))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace quorvel
