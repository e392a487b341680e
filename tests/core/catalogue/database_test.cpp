/*
 * Runs the SQLite catalogue store against real database files in a temporary folder, which the
 * fixture exposes as APPDATA so that a Database built in a test body opens there. Tests open the
 * store with init() or repairSchema(), then drive its methods and compare rows, reports and error
 * texts word for word. Changes that must come from elsewhere are made on a second sqlite3
 * connection to the same file or by forked child processes, and the store has to notice or wait
 * for them.
 */
#include "core/catalogue/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The last three members depend on their declaration order: root_ copies the path of dir_, and
// appdata_ takes its value from root_. Destruction runs the other way, so appdata_ goes before the
// folder it names.
class DatabaseTest : public ::testing::Test {
 protected:

  fs::path dbFile() const { return root_ / "quorvel" / "sys" / "quorvel.db"; }

  // Runs one statement outside the store, on a connection of its own.
  void rawExec(const std::string& sql) {
    // SQLite creates a missing file but not a missing folder, and some tests call this before a
    // Database has made one.
    fs::create_directories(dbFile().parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &raw), SQLITE_OK);
    char* msg = nullptr;
    // sqlite3_exec runs the statements of a semicolon-separated string in order and stops at the
    // first error, so one call can build several old tables. EXPECT rather than ASSERT keeps the
    // free and the close below reachable on failure.
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(raw);
  }

  std::string pragma(Database& db, const std::string& name) {
    std::string value;
    auto s = db.withConnection([&](sqlite3* conn) -> Status {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(conn, ("PRAGMA " + name).c_str(), -1, &st, nullptr);
      if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
      return ok();
    });
    EXPECT_TRUE(s);
    return value;
  }

  ManagedApp app(std::string id, std::string name, std::string updated = "2026-01-01 10:00:00") {
    return ManagedApp{.id = std::move(id), .name = std::move(name), .description = "",
                      .created_at = "2026-01-01 09:00:00", .updated_at = std::move(updated), .is_remote = false};
  }

  TempDir dir_;
  fs::path root_ = dir_.path();
  ScopedEnv appdata_{"APPDATA", root_.string()};
};

TEST_F(DatabaseTest, FreshFileIsCreatedAndASecondRepairChangesNothing) {
  Database db;
  auto first = db.repairSchema();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(fs::is_regular_file(dbFile()));
  EXPECT_EQ(db.path(), dbFile());
  EXPECT_TRUE(first->success);
  EXPECT_EQ(first->message,
            "Reparação concluída. 4 tabela(s) criada(s), 0 campo(s) adicionado(s) e 2 índice(s) criado(s).");
  // Seven steps for four tables and two indexes: the closing one reports the default settings and
  // is counted in none of the three totals.
  EXPECT_EQ(first->steps, (std::vector<std::string>{
                              "Tabela config criada.", "Tabela apps criada.", "Tabela requirements criada.",
                              "Índice idx_requirements_app_id criado.", "Tabela app_skills criada.",
                              "Índice idx_app_skills_app_id criado.", "Configurações padrão conferidas."}));
  EXPECT_EQ(first->tables_created, 4);
  EXPECT_EQ(first->columns_added, 0);
  EXPECT_EQ(first->indexes_created, 2);

  auto second = db.repairSchema();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "Banco conferido. Nenhum ajuste estrutural foi necessário.");
  EXPECT_EQ(second->steps, (std::vector<std::string>{"Tabela config conferida.", "Tabela apps conferida.",
                                                     "Tabela requirements conferida.", "Tabela app_skills conferida.",
                                                     "Configurações padrão conferidas."}));
  EXPECT_EQ(toJson(*second).dump(),
            R"({"success":true,"message":"Banco conferido. Nenhum ajuste estrutural foi necessário.","steps":)"
            R"(["Tabela config conferida.","Tabela apps conferida.","Tabela requirements conferida.",)"
            R"("Tabela app_skills conferida.","Configurações padrão conferidas."],)"
            R"("tables_created":0,"columns_added":0,"indexes_created":0})");

  EXPECT_EQ(pragma(db, "journal_mode"), "wal");
  EXPECT_EQ(pragma(db, "foreign_keys"), "1");
  // Waiting for another process's writes: TwoProcessesWriteAtOnce.
}

TEST_F(DatabaseTest, DefaultConfigurationRows) {
  Database db;
  ASSERT_TRUE(db.init());
  // data_root follows APPDATA, so it is compared with the temporary folder. The last pair is one
  // this test does not store: getConfig must still succeed for it, so a missing row is not an
  // error.
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"system", "app_id"}, "quorvel"},
      {{"system", "data_root"}, (root_ / "quorvel").string()},
      {{"server", "preferred_port"}, "49219"},
      {{"prompt", "general_guidelines"}, ""},
      {{"ai", "recent_url"}, ""},
      {{"never", "written"}, ""},
  };
  for (const auto& [key, want] : cases) {
    auto got = db.getConfig(key.first, key.second);
    ASSERT_TRUE(got) << key.first;
    EXPECT_EQ(*got, want) << key.first << "/" << key.second;
  }
  auto rows = db.listConfig("ai");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
}

TEST_F(DatabaseTest, MissingColumnIsAddedWithAnEmptyDefault) {
  // The file holds a single table, apps without its description column, with one row. Repair
  // therefore has to create the other three tables and add one column, while the row stays.
  rawExec("CREATE TABLE apps (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
          "INSERT INTO apps VALUES ('velho', 'Velho', '2025-01-01 00:00:00', '2025-01-01 00:00:00');");
  Database db;
  auto report = db.repairSchema();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->tables_created, 3);
  EXPECT_EQ(report->columns_added, 1);
  EXPECT_EQ(report->message,
            "Reparação concluída. 3 tabela(s) criada(s), 1 campo(s) adicionado(s) e 2 índice(s) criado(s).");
  // Steps follow the table order of a fresh file: index 0 is config, 1 is apps, and an added
  // column is reported right after its table.
  EXPECT_EQ(report->steps.at(1), "Tabela apps conferida.");
  EXPECT_EQ(report->steps.at(2), "Campo apps.description criado.");
  auto old = db.getApp("velho");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->description, "");
}

TEST_F(DatabaseTest, ChangedPreferredPortSurvivesRepairAndADeletedOneComesBack) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.setConfig("server", "preferred_port", "50001"));
  // Repair writes a default just where the row is missing: 50001 stays here, and the row deleted
  // below returns as 49219.
  ASSERT_TRUE(db.repairSchema());
  EXPECT_EQ(*db.getConfig("server", "preferred_port"), "50001");

  ASSERT_TRUE(db.withConnection([](sqlite3* c) -> Status {
    sqlite3_exec(c, "DELETE FROM config WHERE category = 'server'", nullptr, nullptr, nullptr);
    return ok();
  }));
  ASSERT_TRUE(db.repairSchema());
  EXPECT_EQ(*db.getConfig("server", "preferred_port"), "49219");
}

TEST_F(DatabaseTest, SetConfigOverwritesAndEnsureConfigKeeps) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.setConfig("x", "k", "1"));
  ASSERT_TRUE(db.setConfig("x", "k", "2"));
  ASSERT_TRUE(db.ensureConfig("x", "k", "3"));
  EXPECT_EQ(*db.getConfig("x", "k"), "2");
  // Values that look like SQL are only data.
  ASSERT_TRUE(db.setConfig("x", "q", "'); DROP TABLE apps; --"));
  EXPECT_EQ(*db.getConfig("x", "q"), "'); DROP TABLE apps; --");
  EXPECT_TRUE(db.listApps());
}

// Each app gets the value of its own row of the item, in the list's order;
// rows of another item, another prefix or no app match nobody.
TEST_F(DatabaseTest, AppsWithConfigMatchEachAppItsOwnRow) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(app("loja", "Loja", "2026-01-03 10:00:00")));
  ASSERT_TRUE(db.createApp(app("estoque", "Estoque", "2026-01-02 10:00:00")));
  ASSERT_TRUE(db.createApp(app("vendas", "Vendas", "2026-01-01 10:00:00")));
  // A match needs the whole category to equal prefix plus id: for vendas that is
  // remote_app.vendas, so remote_app.vendas2 must not count although it starts the same. The token
  // row of loja must neither replace its url nor list it twice, and estoque stays in the list
  // although it has no matching row.
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"remote_app.loja", "url", "https://a/"}, {"remote_app.loja", "token", "x"},
      {"outro.estoque", "url", "https://b/"},   {"remote_app.", "url", "https://c/"},
      {"remote_app.vendas2", "url", "https://d/"}, {"remote_app.vendas", "url", ""},
  };
  for (const auto& [category, item, value] : rows) ASSERT_TRUE(db.setConfig(category, item, value));
  auto listed = db.listAppsWithConfig("remote_app.", "url");
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> got;
  for (const auto& [a, value] : *listed) got.push_back(a.id + "=" + value);
  EXPECT_EQ(got, (std::vector<std::string>{"loja=https://a/", "estoque=", "vendas="}));
}

// The list kept from an earlier read answers only while nothing changed: a
// change through this connection, another one (another process's), or an
// outside statement, and the next list shows it.
TEST_F(DatabaseTest, AKeptListFollowsEveryChange) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(app("loja", "Loja", "2026-01-02 10:00:00")));
  ASSERT_TRUE(db.createApp(app("vendas", "Vendas", "2026-01-01 10:00:00")));
  auto listOf = [&] {
    auto listed = db.listAppsWithConfig("remote_app.", "url");
    std::string out;
    if (!listed) return "error: " + listed.error().text();
    for (const auto& [a, value] : *listed) out += a.id + ":" + a.name + "=" + value + " ";
    return out;
  };
  auto other = [&](const char* sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
  };
  // Entries build on one another and must keep their order: each expected text includes the
  // changes before it. updateApp stamps loja with the current time, which keeps it ahead of caixa,
  // dated 2026-01-03. The raw UPDATEs of a name leave the stamp, and so the order, alone.
  const std::pair<std::function<void()>, std::string> changes[] = {
      {[&] { ASSERT_TRUE(db.updateApp("loja", "Loja 2", "")); }, "loja:Loja 2= vendas:Vendas= "},
      {[&] { ASSERT_TRUE(db.setConfig("remote_app.vendas", "url", "https://v/")); }, "loja:Loja 2= vendas:Vendas=https://v/ "},
      {[&] { other("UPDATE apps SET name = 'Vendas 3' WHERE id = 'vendas'"); }, "loja:Loja 2= vendas:Vendas 3=https://v/ "},
      {[&] { other("DELETE FROM config WHERE category = 'remote_app.vendas'"); }, "loja:Loja 2= vendas:Vendas 3= "},
      {[&] { ASSERT_TRUE(db.createApp(app("caixa", "Caixa", "2026-01-03 10:00:00"))); },
       "loja:Loja 2= caixa:Caixa= vendas:Vendas 3= "},  // the renamed one is the newest
      {[&] { ASSERT_TRUE(db.deleteApp("loja")); }, "caixa:Caixa= vendas:Vendas 3= "},
      {[&] {
         // Bypasses the store's own write methods yet uses its connection, so dropping the kept
         // list inside those methods alone would miss this change.
         ASSERT_TRUE(db.withConnection([](sqlite3* conn) -> Status {
           sqlite3_exec(conn, "UPDATE apps SET name = 'Caixa 4' WHERE id = 'caixa'", nullptr, nullptr, nullptr);
           return ok();
         }));
       },
       "caixa:Caixa 4= vendas:Vendas 3= "},
  };
  EXPECT_EQ(listOf(), "loja:Loja= vendas:Vendas= ");
  for (const auto& [change, expected] : changes) {
    EXPECT_EQ(listOf(), listOf());  // read twice, kept the second time
    change();
    EXPECT_EQ(listOf(), expected);
  }
  // A change made while the store is closed: the list kept before close() must not answer after
  // ensureOpen().
  db.close();
  other("UPDATE apps SET name = 'Fechado' WHERE id = 'caixa'");
  ASSERT_TRUE(db.ensureOpen());
  EXPECT_EQ(listOf(), "caixa:Fechado= vendas:Vendas 3= ");
}

TEST_F(DatabaseTest, AppsRowsAndTheirErrors) {
  Database db;
  ASSERT_TRUE(db.init());
  auto missing = db.getApp("nada");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");

  ManagedApp a = app("a", "  Alfa  ");
  a.description = "\t desc \n";
  ASSERT_TRUE(db.createApp(a));
  auto dup = db.createApp(app("a", "Outro"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: apps.id");

  auto got = db.getApp("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Alfa");
  EXPECT_EQ(got->description, "desc");
  EXPECT_EQ(got->created_at, "2026-01-01 09:00:00");
  EXPECT_FALSE(got->is_remote);
  // appExists wraps its answer in a Result, so the star matters: testing the Result itself would
  // be true for an unknown id as well.
  EXPECT_TRUE(*db.appExists("a"));
  EXPECT_FALSE(*db.appExists("b"));

  ASSERT_TRUE(db.updateApp("a", " Alfa 2 ", " nova "));
  got = db.getApp("a");
  EXPECT_EQ(got->name, "Alfa 2");
  EXPECT_EQ(got->description, "nova");
  EXPECT_NE(got->updated_at, "2026-01-01 10:00:00");
  // An UPDATE that matches no row is not a failure, so a caller who must know whether the app
  // exists has to ask appExists or getApp.
  EXPECT_TRUE(db.updateApp("ninguem", "x", "y"));
}

TEST_F(DatabaseTest, ListAppsNewestFirstThenByName) {
  Database db;
  ASSERT_TRUE(db.init());
  EXPECT_TRUE(db.listApps()->empty());
  // Inserted as c, b, a so that insertion order cannot pass for the right answer: b has the latest
  // stamp, then a and c share one and Acacia sorts before Cedro.
  ASSERT_TRUE(db.createApp(app("c", "Cedro", "2026-01-01 10:00:00")));
  ASSERT_TRUE(db.createApp(app("b", "Bambu", "2026-01-02 10:00:00")));
  ASSERT_TRUE(db.createApp(app("a", "Acacia", "2026-01-01 10:00:00")));
  auto list = db.listApps();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[1].id, "a");
  EXPECT_EQ((*list)[2].id, "c");
}

TEST_F(DatabaseTest, DeletingAnAppCascadesButKeepsItsConfiguration) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(app("a", "A")));
  ASSERT_TRUE(db.createApp(app("b", "B")));
  ASSERT_TRUE(db.addRequirement("a", "nota"));
  ASSERT_TRUE(db.addRequirement("b", "outra"));
  ASSERT_TRUE(db.replaceAppSkills("a", {"smtp_email", "web_get"}));
  // Configuration is tied to an app by the text of its category alone, with no foreign key, so
  // deleting the app leaves these rows.
  ASSERT_TRUE(db.setConfig("remote_app.a", "url", "https://exemplo.test"));
  ASSERT_TRUE(db.setConfig("data_server.a", "mode", "inactive"));

  ASSERT_TRUE(db.deleteApp("a"));
  EXPECT_TRUE(db.listRequirements("a")->empty());
  EXPECT_TRUE(db.listAppSkills("a")->empty());
  EXPECT_EQ(db.listRequirements("b")->size(), 1u);
  EXPECT_EQ(*db.getConfig("remote_app.a", "url"), "https://exemplo.test");
  EXPECT_EQ(*db.getConfig("data_server.a", "mode"), "inactive");

  auto orphan = db.addRequirement("a", "sem app");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(DatabaseTest, ReplaceAppSkillsIsAllOrNothing) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(app("a", "A")));
  ASSERT_TRUE(db.replaceAppSkills("a", {"web_get", "smtp_email"}));
  // Same stamp: the key breaks the tie.
  EXPECT_EQ(*db.listAppSkills("a"), (std::vector<std::string>{"smtp_email", "web_get"}));
  EXPECT_TRUE(*db.appSkillEnabled("a", "web_get"));
  EXPECT_FALSE(*db.appSkillEnabled("a", "imap_email"));

  // The second imap_email breaks the unique pair of app and skill after the first has passed. The
  // old rows must then still be there, so removing them and inserting the new ones has to be one
  // transaction.
  auto failed = db.replaceAppSkills("a", {"imap_email", "imap_email"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "UNIQUE constraint failed: app_skills.app_id, app_skills.skill_key");
  EXPECT_EQ(*db.listAppSkills("a"), (std::vector<std::string>{"smtp_email", "web_get"}));

  auto noApp = db.replaceAppSkills("ninguem", {"web_get"});
  ASSERT_FALSE(noApp);
  EXPECT_EQ(noApp.error().text(), "FOREIGN KEY constraint failed");

  // The connection is usable after a rollback.
  ASSERT_TRUE(db.replaceAppSkills("a", {}));
  EXPECT_TRUE(db.listAppSkills("a")->empty());
}

TEST_F(DatabaseTest, RequirementsOrderAndLast) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(app("a", "A")));
  // A Result around an optional: having no requirement yet is a success that holds nothing, not an
  // error.
  EXPECT_FALSE(db.lastRequirement("a")->has_value());
  EXPECT_TRUE(db.listRequirements("a")->empty());

  auto r1 = db.addRequirement("a", "  primeira ");
  auto r2 = db.addRequirement("a", "segunda");
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r1->content, "primeira");
  EXPECT_EQ(r1->created_at, r1->updated_at);
  EXPECT_GT(r2->id, r1->id);

  auto list = db.listRequirements("a");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, r1->id);
  EXPECT_EQ((*list)[1].id, r2->id);
  auto last = db.lastRequirement("a");
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->id, r2->id);

  ASSERT_TRUE(db.updateRequirement(r1->id, " mudou "));
  EXPECT_EQ((*db.listRequirements("a"))[0].content, "mudou");
  ASSERT_TRUE(db.deleteRequirement(r2->id));
  EXPECT_EQ(db.listRequirements("a")->size(), 1u);
}

TEST_F(DatabaseTest, OpeningFailuresSayWhatFailed) {
  // A plain file named sys will sit where the store needs a folder, so creating the data directory
  // has to fail.
  fs::create_directories(root_ / "quorvel");
  { std::ofstream(root_ / "quorvel" / "sys") << "not a folder"; }
  Database db;
  auto s = db.init();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("falha ao criar diretório de dados: ")) << s.error().text();

  fs::remove(root_ / "quorvel" / "sys");
  fs::create_directories(dbFile());  // a folder where the file should be
  // The same object is used again after a failed init(), which must therefore leave it able to try
  // anew.
  s = db.init();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("falha ao abrir banco de dados: ")) << s.error().text();
}

TEST_F(DatabaseTest, ClosedConnectionAndReopen) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(app("a", "A")));
  db.close();
  auto closed = db.listApps();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "sql: database is closed");

  ASSERT_TRUE(db.ensureOpen());
  // SQLite starts a connection with foreign keys off by default, so reopening has to switch them
  // on again.
  EXPECT_EQ(pragma(db, "foreign_keys"), "1");
  EXPECT_EQ(db.listApps()->size(), 1u);
}

TEST_F(DatabaseTest, ExclusiveHolderReopensWhileOthersWait) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.setConfig("x", "k", "antes"));

  // Declared before the block so that the lock is gone before the future is destroyed: the
  // destructor of a std::async future waits for its task, and that task waits for the lock.
  // Declared inside, an early return from ASSERT could wait for ever.
  std::future<Result<std::string>> reader;
  {
    auto exclusive = db.lockExclusive();
    // Closing under the lock makes a reader that did not wait stand out: it would get the
    // closed-database error instead of a value.
    db.close();
    reader = std::async(std::launch::async, [&] { return db.getConfig("x", "k"); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The file can be swapped while nobody else touches it.
    rawExec("UPDATE config SET valor = 'depois' WHERE category = 'x'");
    ASSERT_TRUE(db.init());
    EXPECT_EQ(*db.getConfig("x", "k"), "depois");  // the holder does not block itself
  }
  auto got = reader.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "depois");
}

// Within a process every statement waits for a running transaction, so a
// reader sees either the old or the new skill rows, never a mixture.
TEST_F(DatabaseTest, ReadersNeverSeeHalfAReplacement) {
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(app("a", "A")));
  // The two sets share no key, so a mixture cannot equal either. Both are in alphabetical order
  // because listAppSkills returns keys of equal stamp that way and the vectors are compared
  // element by element.
  const std::vector<std::string> one{"imap_email", "smtp_email"}, two{"data_server", "web_get"};
  ASSERT_TRUE(db.replaceAppSkills("a", one));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts with two at i = 0, since one is already stored, and ends with one at i = 59, so each
    // round really changes the rows.
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(db.replaceAppSkills("a", i % 2 ? one : two));
    done = true;
  });
  int reads = 0;
  while (!done) {
    auto keys = db.listAppSkills("a");
    ASSERT_TRUE(keys);
    EXPECT_TRUE(*keys == one || *keys == two) << keys->size();
    ++reads;
  }
  writer.join();
  // Guards against a run in which the writer finished before the first read and nothing was
  // checked.
  EXPECT_GT(reads, 0);
}

// Two processes writing the same catalogue at once: short writes of one must
// wait for the other, never fail with "database is locked".
TEST_F(DatabaseTest, TwoProcessesWriteAtOnce) {
  {
    // The inner block closes this connection before fork(): SQLite connections must not be carried
    // into a child process.
    Database db;
    ASSERT_TRUE(db.init());
    ASSERT_TRUE(db.createApp(app("shared", "Shared")));
  }
  // Returns an exit code, because gtest failures recorded in a child would stay in the child's
  // memory. Codes 10 to 14 each stand for one step, so the parent's mismatch tells which call
  // failed.
  auto worker = [](int who) -> int {
    // The child's failure, told on its stderr, which the test's log keeps.
    auto failed = [](int code, const Error& e) {
      fmt::print(stderr, "worker step {}: {}\n", code, e.text());
      return code;
    };
    Database db;
    if (auto s = db.init(); !s) return failed(10, s.error());
    const std::string category = "worker." + std::to_string(who);
    for (int i = 0; i < 150; ++i) {
      if (auto s = db.setConfig(category, std::to_string(i), "v"); !s) return failed(11, s.error());
      if (auto s = db.addRequirement("shared", category); !s) return failed(12, s.error());
      std::vector<std::string> keys{who == 0 ? "smtp_email" : "web_get"};
      if (auto s = db.replaceAppSkills("shared", keys); !s) return failed(13, s.error());
      if (auto s = db.repairSchema(); !s) return failed(14, s.error());
    }
    return 0;
  };
  pid_t pids[2];
  for (int who = 0; who < 2; ++who) {
    pids[who] = fork();
    ASSERT_GE(pids[who], 0);
    // _exit ends the child without running exit handlers or the rest of the test, which belong to
    // the parent.
    if (pids[who] == 0) _exit(worker(who));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Database db;
  ASSERT_TRUE(db.init());
  EXPECT_EQ(db.listConfig("worker.0")->size(), 150u);
  EXPECT_EQ(db.listConfig("worker.1")->size(), 150u);
  // Two workers times 150 rounds. The skills end at one row whichever worker wrote last, as each
  // replacement clears the other's key.
  EXPECT_EQ(db.listRequirements("shared")->size(), 300u);
  EXPECT_EQ(db.listAppSkills("shared")->size(), 1u);
}

// The window process and the main one can open a catalogue of an older
// version at the same moment: each must find it whole, none may fail adding a
// column the other just added.
TEST_F(DatabaseTest, ProcessesOpeningAnOldCatalogueAtOnceEachFindItRepaired) {
  constexpr int kProcesses = 4;
  for (int round = 0; round < 5; ++round) {
    // Side files go too: a -wal left from the previous round must not be paired with the new file.
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(dbFile().string() + side);
    // This old schema has no config table and its apps table lacks description, so a child that
    // opens it finds repairs to make.
    rawExec("CREATE TABLE apps (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
            "CREATE TABLE requirements (id INTEGER PRIMARY KEY AUTOINCREMENT, app_id TEXT NOT NULL);"
            "CREATE TABLE app_skills (app_id TEXT NOT NULL, skill_key TEXT NOT NULL);"
            "INSERT INTO apps VALUES ('velho', 'Velho');");
    // Every child waits on the pipe, and closing it lets them all go at once.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t pids[kProcesses];
    for (pid_t& pid : pids) {
      pid = fork();
      ASSERT_GE(pid, 0);
      // read() returns at end of file once no process holds the write end, so a child closes its
      // inherited copy before it waits. No byte is sent, and c is not used.
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);
        Database db;
        if (auto s = db.init(); !s) {
          fmt::print(stderr, "init: {}\n", s.error().text());
          _exit(1);
        }
        _exit(0);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    Database db;
    // Run after the children have ended: a report of nothing to adjust shows that they completed
    // the repair between them.
    auto report = db.repairSchema();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->message, "Banco conferido. Nenhum ajuste estrutural foi necessário.") << "round " << round;
    EXPECT_EQ(db.getApp("velho").value_or(ManagedApp{}).name, "Velho");
  }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// The mask 07777 drops the file type and keeps the permission bits. A failed stat gives 0, which
// cannot pass for the expected 0600.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The catalogue holds every app's name, requirement notes and mail settings:
// with the system's usual umask SQLite would leave it and its side files 0644.
TEST_F(DatabaseTest, CatalogueAndItsSideFilesArePrivate) {
  // With 022 a file asked for as 0666 comes out 0644, so finding 0600 shows that the store
  // narrowed it. The umask belongs to the whole process and is put back at the end.
  const mode_t old = ::umask(022);
  {
    Database db;
    ASSERT_TRUE(db.init());
    ASSERT_TRUE(db.setConfig("t", "k", "v"));
    // Checked while the store is open, because SQLite normally removes -wal and -shm when the last
    // connection closes.
    for (const char* side : {"", "-wal", "-shm"}) {
      const fs::path p = dbFile().string() + side;
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(modeOf(p), 0600u) << p;
    }
    db.close();
  }
  // A catalogue left open by an earlier version is tightened at the next open.
  for (const char* side : {"", "-wal", "-shm"})
    if (fs::exists(dbFile().string() + side)) ::chmod((dbFile().string() + side).c_str(), 0644);
  rawExec("INSERT OR REPLACE INTO config (category, item, valor) VALUES ('t', 'k', 'w')");
  Database again;
  ASSERT_TRUE(again.init());
  EXPECT_EQ(again.getConfig("t", "k").value_or(""), "w");
  EXPECT_EQ(modeOf(dbFile()), 0600u);
  ::umask(old);
}

TEST_F(DatabaseTest, ChangeStampMovesWithEveryCommitOfAnyConnection) {
  Database db;
  ASSERT_TRUE(db.init());
  auto first = db.changeStamp();
  ASSERT_TRUE(first);
  EXPECT_EQ(*db.changeStamp(), *first);  // reading changes nothing
  (void)db.getConfig("t", "k");
  EXPECT_EQ(*db.changeStamp(), *first);
  ASSERT_TRUE(db.setConfig("t", "k", "v"));
  auto own = db.changeStamp();
  EXPECT_NE(*own, *first);
  // Another process's commit, as another connection to the same file.
  rawExec("INSERT OR REPLACE INTO config (category, item, valor) VALUES ('t', 'k', 'w')");
  EXPECT_NE(*db.changeStamp(), *own);
  db.close();
  EXPECT_FALSE(db.changeStamp());
}

}  // namespace
}  // namespace quorvel
