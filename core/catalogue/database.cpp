/*
 * Stores apps, requirement notes, enabled skills and settings in one SQLite file, and creates or
 * completes its schema. Operations on the open connection go through run(), which takes the guard
 * shared, then the connection mutex, and passes the raw handle to a lambda. The connection has to
 * be opened first by init, ensureOpen or repairSchema; until then run() answers with the closed
 * error. An ExclusiveLock keeps other threads' operations out while its own thread goes on
 * working. The last app listing is cached and reused only while the change stamp stays the same.
 */
#include "core/catalogue/database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>
#include <set>
#include <thread>
#include <variant>

#include "base/build_settings.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "core/catalogue/catalogue_texts.h"
#include "core/catalogue/sqlite_statement.h"

namespace quorvel {
namespace {

using namespace sql;

// Another process of the same data root may hold the write lock for a short
// write; waiting this long keeps "database is locked" away from the user.
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kBusyNap = std::chrono::milliseconds(1);
// 5000 ms in naps of 1 ms gives 5000 naps. The nap is the divisor, so a longer one lowers the
// count and keeps the total wait about the same.
constexpr int kBusyNaps = kBusyTimeoutMs / static_cast<int>(kBusyNap.count());

// SQLite's own wait sleeps up to 100 ms between tries, so a process writing
// in a steady stream keeps another out for the whole timeout; short naps find
// the gaps between its writes. The bound counts naps, never the clock, so a
// loaded machine waits longer rather than less.
int napWhenBusy(void*, int tries) {
  // SQLite passes the number of earlier calls for the same lock, so 0 to 4999 nap and 5000 gives
  // up. Returning 0 makes the statement fail with SQLITE_BUSY; a nonzero answer makes SQLite try
  // again.
  if (tries >= kBusyNaps) return 0;
  std::this_thread::sleep_for(kBusyNap);
  return 1;
}

void waitWhenBusy(sqlite3* db) { sqlite3_busy_handler(db, napWhenBusy, nullptr); }

bool isBusy(sqlite3* db) { return sqlite3_errcode(db) == SQLITE_BUSY; }

// SQLite gives up at once, without the wait above, where waiting could
// deadlock: two connections both upgrading their lock (the switch to WAL of a
// file in the old journal mode). Such a step starts over, within the same
// bound; a transaction it leaves open is rolled back first.
template <class Step>
Status retryWhenBusy(sqlite3* db, Step step) {
  for (int tries = 0;; ++tries) {
    Status done = step();
    // Read before the ROLLBACK below, because that statement replaces the connection's last error
    // code and a busy failure would no longer be recognised.
    const bool busy = !done && isBusy(db);
    if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
    // Only a busy failure is repeated; another error goes back at once. The step can run many
    // times, so it must start from scratch on each run and carry nothing over from a failed one.
    if (done || !busy || tries >= kBusyNaps) return done;
    std::this_thread::sleep_for(kBusyNap);
  }
}

Result<std::int64_t> queryCount(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> args) {
  auto n = queryOne(db, sql, args, [](const Statement& s) { return s.integer(0); });
  if (!n) return fail(n.error());
  // A query without a row counts as 0 rather than as an error.
  return n->value_or(0);
}

// data_version moves with the other connections' commits, total_changes with
// this one's; each stays far below 2^32 in one run.
Result<std::uint64_t> changeStampOn(sqlite3* db) {
  auto others = queryOne(db, "PRAGMA data_version", {}, [](const Statement& s) { return s.integer(0); });
  if (!others) return fail(others.error());
  const auto own = static_cast<std::uint64_t>(sqlite3_total_changes64(db));
  // Data version 3 and 5 own changes give 3 * 2^32 + 5 = 12884901893. As the halves do not
  // overlap, XOR merely joins them and different pairs give different stamps. Stamps are for
  // testing equality on one connection; a larger one does not mean a later one.
  return (static_cast<std::uint64_t>(others->value_or(0)) << 32) ^ own;
}

struct DatabaseColumnSpec {
  std::string_view name;
  // SQLite refuses to add a NOT NULL column without a default that is not null, so these
  // statements carry DEFAULT '' even where the CREATE TABLE text has none.
  std::string_view alterSQL;
};
struct DatabaseIndexSpec {
  std::string_view name;
  std::string_view createSQL;
};
struct DatabaseTableSpec {
  std::string_view name;
  std::string_view createSQL;
  // Only the fields that repair looks for and can add. Others, such as apps.id or config.category,
  // come with CREATE TABLE alone.
  std::vector<DatabaseColumnSpec> columns;
  std::vector<DatabaseIndexSpec> indexes;
};

// A new column belongs in two places: in the CREATE text for new files, and in the column list for
// existing ones, since CREATE TABLE IF NOT EXISTS leaves a table that is already there untouched.
// The views point at string literals, so they stay valid for the whole run.
const std::vector<DatabaseTableSpec>& mainDatabaseSchema() {
  static const std::vector<DatabaseTableSpec> schema = {
      {"config",
       "CREATE TABLE IF NOT EXISTS config ("
       "category TEXT NOT NULL, item TEXT NOT NULL, valor TEXT NOT NULL DEFAULT '', "
       "PRIMARY KEY (category, item))",
       {{"valor", "ALTER TABLE config ADD COLUMN valor TEXT NOT NULL DEFAULT ''"}},
       {}},
      {"apps",
       "CREATE TABLE IF NOT EXISTS apps ("
       "id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       {{"name", "ALTER TABLE apps ADD COLUMN name TEXT NOT NULL DEFAULT ''"},
        {"description", "ALTER TABLE apps ADD COLUMN description TEXT NOT NULL DEFAULT ''"},
        {"created_at", "ALTER TABLE apps ADD COLUMN created_at TEXT NOT NULL DEFAULT ''"},
        {"updated_at", "ALTER TABLE apps ADD COLUMN updated_at TEXT NOT NULL DEFAULT ''"}},
       {}},
      {"requirements",
       "CREATE TABLE IF NOT EXISTS requirements ("
       "id INTEGER PRIMARY KEY AUTOINCREMENT, app_id TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
       "FOREIGN KEY (app_id) REFERENCES apps(id) ON DELETE CASCADE)",
       {{"app_id", "ALTER TABLE requirements ADD COLUMN app_id TEXT NOT NULL DEFAULT ''"},
        {"content", "ALTER TABLE requirements ADD COLUMN content TEXT NOT NULL DEFAULT ''"},
        {"created_at", "ALTER TABLE requirements ADD COLUMN created_at TEXT NOT NULL DEFAULT ''"},
        {"updated_at", "ALTER TABLE requirements ADD COLUMN updated_at TEXT NOT NULL DEFAULT ''"}},
       {{"idx_requirements_app_id",
         "CREATE INDEX IF NOT EXISTS idx_requirements_app_id ON requirements(app_id)"}}},
      {"app_skills",
       "CREATE TABLE IF NOT EXISTS app_skills ("
       "app_id TEXT NOT NULL, skill_key TEXT NOT NULL, enabled_at TEXT NOT NULL, "
       "PRIMARY KEY (app_id, skill_key), "
       "FOREIGN KEY (app_id) REFERENCES apps(id) ON DELETE CASCADE)",
       {{"skill_key", "ALTER TABLE app_skills ADD COLUMN skill_key TEXT NOT NULL DEFAULT ''"},
        {"enabled_at", "ALTER TABLE app_skills ADD COLUMN enabled_at TEXT NOT NULL DEFAULT ''"}},
       {{"idx_app_skills_app_id",
         "CREATE INDEX IF NOT EXISTS idx_app_skills_app_id ON app_skills(app_id)"}}},
  };
  return schema;
}

Result<bool> tableExists(sqlite3* db, std::string_view name) {
  auto n = queryCount(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<bool> indexExists(sqlite3* db, std::string_view name) {
  auto n = queryCount(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
  if (!n) return fail(n.error());
  return *n > 0;
}

// Reads the name from field 1 of each table_info row. A table that does not exist yields no rows,
// so the answer is an empty set and not an error; the counting pass of the repair relies on this.
Result<std::set<std::string>> tableColumns(sqlite3* db, std::string_view table) {
  // The table name comes from the fixed schema list, never from outside.
  auto stmt = prepare(db, fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return fail(stmt.error());
  std::set<std::string> names;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return names;
    names.insert(stmt->text(1));
  }
}

Status ensureConfigOn(sqlite3* db, std::string_view category, std::string_view item, std::string_view value) {
  // OR IGNORE leaves a row that already exists as it is, so a default never overwrites a stored
  // value.
  return exec(db, "INSERT OR IGNORE INTO config (category, item, valor) VALUES (?, ?, ?)", {category, item, value});
}

ManagedApp readApp(const Statement& s) {
  // Field numbers follow the column order of kAppColumns, so the two must change together. The
  // apps table holds no remote flag or logo data: is_remote starts as false and the logo fields
  // keep their defaults.
  return ManagedApp{.id = s.text(0), .name = s.text(1), .description = s.text(2),
                    .created_at = s.text(3), .updated_at = s.text(4), .is_remote = false};
}

Requirement readRequirement(const Statement& s) {
  return Requirement{.id = s.integer(0), .app_id = s.text(1), .content = s.text(2),
                     .created_at = s.text(3), .updated_at = s.text(4)};
}

// Every table, column and index of the schema that the file lacks, made when
// `apply`, else only counted in the report.
Status repairTablesOn(sqlite3* db, DatabaseRepairReport& report, bool apply = true) {
  for (const auto& table : mainDatabaseSchema()) {
    // Asked before the CREATE, which succeeds whether or not the table was there and so could not
    // tell a new table from an old one.
    auto existed = tableExists(db, table.name);
    if (!existed) return fail(existed.error().wrap(fmt::format("falha ao verificar a tabela {}", table.name)));
    if (auto s = apply ? exec(db, table.createSQL) : ok(); !s)
      return fail(s.error().wrap(fmt::format("falha ao criar a tabela {}", table.name)));
    if (*existed) {
      report.steps.push_back(fmt::format("Tabela {} conferida.", table.name));
    } else {
      ++report.tables_created;
      report.steps.push_back(fmt::format("Tabela {} criada.", table.name));
    }

    // Read after the CREATE, so a table just made already has its columns and only older tables
    // get an ALTER. Without `apply` a missing table has no columns yet, and each listed one is
    // counted too: a missing config adds 1 to tables_created and 1 to columns_added.
    auto columns = tableColumns(db, table.name);
    if (!columns) return fail(columns.error().wrap(fmt::format("falha ao listar os campos da tabela {}", table.name)));
    for (const auto& column : table.columns) {
      if (columns->contains(std::string(column.name))) continue;
      if (auto s = apply ? exec(db, column.alterSQL) : ok(); !s)
        return fail(s.error().wrap(fmt::format("falha ao criar o campo {}.{}", table.name, column.name)));
      ++report.columns_added;
      report.steps.push_back(fmt::format("Campo {}.{} criado.", table.name, column.name));
    }

    // Indexes come after the columns because they need them: idx_requirements_app_id cannot be
    // made on an older table until app_id has been added.
    for (const auto& index : table.indexes) {
      auto present = indexExists(db, index.name);
      if (!present) return fail(present.error().wrap(fmt::format("falha ao verificar o índice {}", index.name)));
      if (*present) continue;
      if (auto s = apply ? exec(db, index.createSQL) : ok(); !s)
        return fail(s.error().wrap(fmt::format("falha ao criar o índice {}", index.name)));
      ++report.indexes_created;
      report.steps.push_back(fmt::format("Índice {} criado.", index.name));
    }
  }

  return ok();
}

constexpr std::string_view kAppColumns = "SELECT id, name, description, created_at, updated_at FROM apps";
constexpr std::string_view kRequirementColumns =
    "SELECT id, app_id, content, created_at, updated_at FROM requirements";

}  // namespace

OrderedJson toJson(const ManagedApp& app) {
  // Built field by field: the app list carries thousands of these, and a
  // braced list builds each field twice over.
  OrderedJson out(OrderedJson::value_t::object);
  auto& fields = out.get_ref<OrderedJson::object_t&>();
  // Eight matches the fields below. emplace_back appends without looking for an equal key, so each
  // name may be added only once.
  fields.reserve(8);
  fields.emplace_back("id", app.id);
  fields.emplace_back("name", app.name);
  fields.emplace_back("description", app.description);
  fields.emplace_back("created_at", app.created_at);
  fields.emplace_back("updated_at", app.updated_at);
  fields.emplace_back("is_remote", app.is_remote);
  fields.emplace_back("has_logo", app.has_logo);
  fields.emplace_back("logo_nonce", app.logo_nonce);
  return out;
}

OrderedJson toJson(const Requirement& r) {
  return OrderedJson{{"id", r.id}, {"app_id", r.app_id}, {"content", r.content},
                     {"created_at", r.created_at}, {"updated_at", r.updated_at}};
}

OrderedJson toJson(const DatabaseRepairReport& report) {
  return OrderedJson{{"success", report.success}, {"message", report.message},
                     {"steps", report.steps}, {"tables_created", report.tables_created},
                     {"columns_added", report.columns_added}, {"indexes_created", report.indexes_created}};
}

// Shared hold of the guard (skipped by the thread that holds it exclusively)
// plus the connection itself for the whole operation.
class Database::Access {
 public:
  explicit Access(Database& d) : d_(d) {
    // A thread that already owns the shared_mutex exclusively must not lock it again, shared or
    // not. The guard comes before connMu_, the same order as in close(); taking them the other way
    // round could deadlock.
    if (!d.heldExclusivelyHere()) shared_ = std::shared_lock(d.guard_);
    conn_ = std::unique_lock(d.connMu_);
  }
  // The handle may be used only while this Access lives, since its locks are what keep close()
  // from freeing it.
  Result<sqlite3*> db() const {
    if (!d_.db_) return fail(databaseClosedError());
    return d_.db_;
  }

 private:
  Database& d_;
  std::shared_lock<std::shared_mutex> shared_;
  std::unique_lock<std::mutex> conn_;
};

Database::ExclusiveLock::ExclusiveLock(Database& db) : db_(db) {
  db_.guard_.lock();
  // Recorded only once the lock is held, so the id names the real holder. From here this thread's
  // operations skip the shared lock while those of other threads wait. The lock does not nest: a
  // second one on the same thread would block on itself.
  db_.exclusiveOwner_ = std::this_thread::get_id();
}

Database::ExclusiveLock::~ExclusiveLock() {
  // Cleared while the guard is still held. After the unlock another thread could already have
  // stored its own id, and this line would wipe it.
  db_.exclusiveOwner_ = std::thread::id();
  db_.guard_.unlock();
}

// A default-constructed id equals that of no running thread, so the answer is false for everyone
// while nobody holds the lock exclusively.
bool Database::heldExclusivelyHere() const { return exclusiveOwner_.load() == std::this_thread::get_id(); }

Database::Database() = default;

Database::~Database() {
  std::lock_guard lock(connMu_);
  closeLocked();
}

Status Database::init() {
  Access access(*this);
  if (auto s = ensureOpenLocked(); !s) return s;
  auto report = repairLocked();
  if (!report) return fail(report.error());
  return ok();
}

Status Database::ensureOpen() {
  Access access(*this);
  return ensureOpenLocked();
}

// Expects connMu_ to be held by the caller. Opens the file once; with a connection already open it
// only makes sure of the directory and sets the path.
Status Database::ensureOpenLocked() {
  auto sys = productRootDir() / "sys";
  if (auto s = makeDirs(sys); !s) return fail(s.error().wrap("falha ao criar diretório de dados"));
  dbPath_ = sys / "quorvel.db";
  if (db_) return ok();
  // SQLite gives the WAL and shared-memory files the catalogue's own mode.
  if (auto s = ensurePrivateFile(dbPath_); !s) return fail(s.error().wrap("falha ao abrir banco de dados"));
  // Side files left by an earlier run keep the mode they had, so they are handled apart from the
  // main file. Often there are none, and the result is ignored.
  for (const char* side : {"-wal", "-shm"}) (void)makePrivate(dbPath_.string() + side);

  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so connMu_ alone keeps two threads
  // from using it at once. Code that touches db_ must hold that mutex.
  int rc = sqlite3_open_v2(dbPath_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle that owns the message, so the text is read
    // before the close. The handle is null only when SQLite could not allocate it; the message
    // then comes from the result code, and closing null does nothing.
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(e.wrap("falha ao abrir banco de dados"));
  }
  waitWhenBusy(db);
  if (auto s = retryWhenBusy(db, [&] { return exec(db, "PRAGMA journal_mode = WAL"); }); !s) {
    sqlite3_close_v2(db);
    return fail(s.error().wrap("falha ao abrir banco de dados"));
  }
  // SQLite sets this per connection, and usually has it off by default. Without it ON DELETE
  // CASCADE does nothing, and deleteApp would leave the app's notes and skills behind.
  if (auto s = exec(db, "PRAGMA foreign_keys = ON"); !s) {
    sqlite3_close_v2(db);
    return s;
  }
  // Stored only after the whole set-up succeeded, so a failed open leaves db_ null and the next
  // call starts again.
  db_ = db;
  return ok();
}

// Completes tables, columns and indexes on the caller's connection, without the default settings
// rows. It opens no transaction, so after a failure the earlier steps remain unless the caller has
// wrapped the call in one.
Status repairCatalogueTables(sqlite3* db) {
  DatabaseRepairReport report;
  return repairTablesOn(db, report);
}

// Reads one setting over a short-lived connection of its own, without a Database object. A missing
// file and a missing row both give an empty string, and nothing is created on disk.
Result<std::string> readConfigReadOnly(std::string_view category, std::string_view item) {
  const auto file = productRootDir() / "sys" / "quorvel.db";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::string();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(e.wrap("falha ao abrir banco de dados"));
  }
  waitWhenBusy(db);
  auto value = queryOne(db, "SELECT valor FROM config WHERE category = ? AND item = ?", {category, item},
                        [](const Statement& s) { return s.text(0); });
  sqlite3_close_v2(db);
  if (!value) return fail(value.error());
  return value->value_or(std::string());
}

void Database::close() {
  std::unique_lock<std::shared_mutex> exclusive;
  // Exclusive, so the close waits for running operations to finish; skipped when this thread
  // already has the guard through ExclusiveLock. Later operations get the closed error until the
  // connection is opened again.
  if (!heldExclusivelyHere()) exclusive = std::unique_lock(guard_);
  std::lock_guard lock(connMu_);
  closeLocked();
}

void Database::closeLocked() {
  // A new connection counts its changes from zero again, so a stamp from the old one could match
  // by chance and bring back a stale listing.
  listing_.reset();
  if (!db_) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::filesystem::path Database::path() const {
  std::lock_guard lock(connMu_);
  return dbPath_;
}

Result<DatabaseRepairReport> Database::repairSchema() {
  Access access(*this);
  return repairLocked();
}

Result<DatabaseRepairReport> Database::repairLocked() {
  listing_.reset();
  if (auto s = ensureOpenLocked(); !s) return fail(s.error());
  sqlite3* db = db_;

  const std::string dataRoot = productRootDir().string();
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"system", "app_id"}, {"system", "data_root"}, {"server", "preferred_port"},
      {"prompt", "general_guidelines"}, {"ai", "recent_name"}, {"ai", "recent_url"}, {"ai", "recent_at"},
  };
  const std::string port = std::to_string(settings::kDefaultPort);
  // Paired with keys by position: keys[2], the preferred port, gets values[2]. The views point
  // into dataRoot and port, which therefore have to be named variables that outlive the passes
  // below.
  const std::string_view values[] = {settings::kProductAppID, dataRoot, port, "", "", "", ""};
  // The schema and the default rows, made (or, without `apply`, only counted);
  // the answer says whether anything was missing.
  auto repairOn = [&](DatabaseRepairReport& report, bool apply) -> Result<bool> {
    if (auto s = repairTablesOn(db, report, apply); !s) return fail(s.error());
    bool missing = report.tables_created > 0 || report.columns_added > 0 || report.indexes_created > 0;
    for (size_t i = 0; i < std::size(keys); ++i) {
      if (apply) {
        if (auto s = ensureConfigOn(db, keys[i].first, keys[i].second, values[i]); !s) return fail(s.error());
        continue;
      }
      if (missing) break;  // the table itself may be missing
      auto n = queryCount(db, "SELECT COUNT(*) FROM config WHERE category = ? AND item = ?",
                          {keys[i].first, keys[i].second});
      if (!n) return fail(n.error());
      // The break above means that missing is still false here, so the assignment cannot lose an
      // earlier true. The first absent row ends the loop on the next turn.
      missing = *n == 0;
    }
    report.steps.push_back("Configurações padrão conferidas.");
    return missing;
  };

  // Read first: a whole catalogue, the usual case, takes no write lock, so a
  // process opening it never waits behind another's writes.
  DatabaseRepairReport report;
  // When nothing is missing, the report of this counting pass is the one returned, with its
  // counters at zero and a step for each table checked.
  auto missing = repairOn(report, false);
  if (!missing) return fail(missing.error());
  if (*missing) {
    // Looked at again and completed holding the write lock: a process doing
    // the same at once then finds the work done instead of repeating it.
    auto repaired = retryWhenBusy(db, [&]() -> Status {
      // Emptied on each try, because the counting pass and a try that ended busy have already
      // added to it; otherwise the same table would be reported twice.
      report = DatabaseRepairReport{};
      if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
      auto done = repairOn(report, true);
      // Tables, columns, indexes and default rows become visible together or not at all. On
      // failure the transaction stays open here, and retryWhenBusy rolls it back.
      return done ? exec(db, "COMMIT") : fail(done.error());
    });
    if (!repaired) return fail(repaired.error());
  }

  report.success = true;
  // Only structural changes count for the message. A file that lacked nothing but a default row
  // gets that row and still the second text.
  if (report.tables_created > 0 || report.columns_added > 0 || report.indexes_created > 0) {
    report.message = fmt::format(
        "Reparação concluída. {} tabela(s) criada(s), {} campo(s) adicionado(s) e {} índice(s) criado(s).",
        report.tables_created, report.columns_added, report.indexes_created);
  } else {
    report.message = "Banco conferido. Nenhum ajuste estrutural foi necessário.";
  }
  return report;
}

// Common path for work on the open connection. The result type comes from work itself, through a
// decltype that never calls it, so a lambda may return a Status or a Result. connMu_ is a plain
// mutex and stays locked while work runs: calling another public operation of the same Database
// from inside it would deadlock.
template <class Work>
auto Database::run(Work&& work) {
  using R = decltype(work(static_cast<sqlite3*>(nullptr)));
  Access access(*this);
  auto db = access.db();
  if (!db) return R(fail(db.error()));
  return work(*db);
}

Status Database::withConnection(const std::function<Status(sqlite3*)>& work) {
  return run([&](sqlite3* db) {
    // Outside statements may change the schema, which no change stamp counts.
    listing_.reset();
    return work(db);
  });
}

Result<std::uint64_t> Database::changeStamp() {
  return run([&](sqlite3* db) { return changeStampOn(db); });
}

Status Database::ensureConfig(std::string_view category, std::string_view item, std::string_view value) {
  return run([&](sqlite3* db) { return ensureConfigOn(db, category, item, value); });
}

Result<std::string> Database::getConfig(std::string_view category, std::string_view item) {
  return run([&](sqlite3* db) -> Result<std::string> {
    auto value = queryOne(db, "SELECT valor FROM config WHERE category = ? AND item = ?", {category, item},
                          [](const Statement& s) { return s.text(0); });
    if (!value) return fail(value.error());
    return value->value_or(std::string());
  });
}

Status Database::setConfig(std::string_view category, std::string_view item, std::string_view value) {
  return run([&](sqlite3* db) {
    // An upsert rather than INSERT OR REPLACE: replacing deletes the row and gives it a new rowid,
    // which would move a changed setting to the end of listConfig.
    return exec(db,
                "INSERT INTO config (category, item, valor) VALUES (?, ?, ?) "
                "ON CONFLICT(category, item) DO UPDATE SET valor = excluded.valor",
                {category, item, value});
  });
}

Result<std::vector<std::pair<std::string, std::string>>> Database::listConfig(std::string_view category) {
  return run([&](sqlite3* db) {
    return queryAll(db, "SELECT item, valor FROM config WHERE category = ? ORDER BY rowid", {category},
                    [](const Statement& s) { return std::pair(s.text(0), s.text(1)); });
  });
}

Result<std::vector<ManagedApp>> Database::listApps() {
  return run([&](sqlite3* db) {
    return queryAll(db, std::string(kAppColumns) + " ORDER BY updated_at DESC, name ASC", {}, readApp);
  });
}

// The last answer of listAppsWithConfig and the question it belongs to. There is one slot, so
// asking with another prefix or item replaces it.
struct Database::Listing {
  std::uint64_t stamp = 0;
  std::string categoryPrefix;
  std::string item;
  std::vector<std::pair<ManagedApp, std::string>> rows;
};

Result<std::vector<std::pair<ManagedApp, std::string>>> Database::listAppsWithConfig(std::string_view categoryPrefix,
                                                                                     std::string_view item) {
  using Rows = std::vector<std::pair<ManagedApp, std::string>>;
  return run([&](sqlite3* db) -> Result<Rows> {
    // The few rows of the item are read once and matched here: a join looks
    // the configuration up once per app, which at thousands of apps costs more
    // than reading the apps. One read transaction keeps both reads of one moment.
    if (auto s = exec(db, "BEGIN"); !s) return fail(s.error());
    auto body = [&]() -> Result<Rows> {
      // Taken in the same transaction as the rows and before they are read, so the stamp kept with
      // the listing belongs to exactly that state of the file.
      auto stamp = changeStampOn(db);
      if (!stamp) return fail(stamp.error());
      if (listing_ && listing_->stamp == *stamp && listing_->categoryPrefix == categoryPrefix &&
          listing_->item == item) {
        // The hit has to end the transaction too; left open, it would make the next BEGIN on this
        // connection fail.
        if (auto s = exec(db, "COMMIT"); !s) return fail(s.error());
        return listing_->rows;
      }
      auto stored = queryAll(db, "SELECT category, valor FROM config WHERE item = ?", {item},
                             [](const Statement& s) { return std::pair(s.text(0), s.text(1)); });
      if (!stored) return fail(stored.error());
      std::unordered_map<std::string, std::string> byApp;
      // With the prefix "p." a category "p.loja" is filed under the app id "loja"; categories with
      // another start are passed over. Category and item form the primary key, so no app id turns
      // up twice.
      for (auto& [category, value] : *stored)
        if (category.starts_with(categoryPrefix)) byApp.emplace(category.substr(categoryPrefix.size()), std::move(value));
      auto apps = queryAll(db, kAppColumns, {}, readApp);
      if (!apps) return fail(apps.error());
      // From here on the work is in memory only, so the read transaction ends before the sort.
      if (auto s = exec(db, "COMMIT"); !s) return fail(s.error());
      // The order of listApps, sorted here: SQLite would sort whole rows in a
      // temporary tree, several times slower for a long list. Both compare
      // bytes; the positions are sorted, so each record moves once.
      std::vector<std::uint32_t> order(apps->size());
      std::iota(order.begin(), order.end(), 0u);
      // Newest updated_at first, then name ascending: of two apps changed at the same moment,
      // "Agenda" comes before "Caixa". Positions equal in both keep the order in which they were
      // read.
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t i, std::uint32_t j) {
        const ManagedApp& a = (*apps)[i];
        const ManagedApp& b = (*apps)[j];
        if (int c = a.updated_at.compare(b.updated_at); c != 0) return c > 0;
        return a.name < b.name;
      });
      Rows out;
      out.reserve(apps->size());
      for (std::uint32_t i : order) {
        ManagedApp& app = (*apps)[i];
        // Looked up before the move below, which may leave app.id empty. An app without the
        // setting is paired with an empty string, just like one whose stored value is empty.
        auto it = byApp.find(app.id);
        out.emplace_back(std::move(app), it == byApp.end() ? std::string() : it->second);
      }
      listing_ = std::make_unique<Listing>(
          Listing{*stamp, std::string(categoryPrefix), std::string(item), out});
      return out;
    };
    auto out = body();
    // Ends the transaction that a failed step left open. Its own result is dropped so that the
    // caller sees the first error.
    if (!out) (void)exec(db, "ROLLBACK");
    return out;
  });
}

Result<ManagedApp> Database::getApp(std::string_view id) {
  return run([&](sqlite3* db) -> Result<ManagedApp> {
    auto app = queryOne(db, std::string(kAppColumns) + " WHERE id = ?", {id}, readApp);
    if (!app) return fail(app.error());
    // An unknown id is an error here, with the fixed no-rows text; appExists answers the same case
    // with false.
    if (!*app) return fail(std::string(kNoRowsText));
    return std::move(**app);
  });
}

Result<bool> Database::appExists(std::string_view id) {
  return run([&](sqlite3* db) -> Result<bool> {
    auto n = queryCount(db, "SELECT COUNT(*) FROM apps WHERE id = ?", {id});
    if (!n) return fail(n.error());
    return *n > 0;
  });
}

Status Database::createApp(const ManagedApp& app) {
  // The limits apply to the trimmed text, which is also what is stored, so blanks around a name do
  // not count. Id and time stamps are taken as given, and a duplicate id fails on the primary key.
  if (auto s = checkAppTexts(trimSpace(app.name), trimSpace(app.description)); !s) return s;
  return run([&](sqlite3* db) {
    return exec(db, "INSERT INTO apps (id, name, description, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                {app.id, trimSpace(app.name), trimSpace(app.description), app.created_at, app.updated_at});
  });
}

Status Database::updateApp(std::string_view id, std::string_view name, std::string_view description) {
  if (auto s = checkAppTexts(trimSpace(name), trimSpace(description)); !s) return s;
  return run([&](sqlite3* db) {
    const std::string now = nowStamp();
    // An UPDATE that matches no row is no error in SQLite, so an unknown id returns success and
    // changes nothing.
    return exec(db, "UPDATE apps SET name = ?, description = ?, updated_at = ? WHERE id = ?",
                {trimSpace(name), trimSpace(description), now, id});
  });
}

Status Database::deleteApp(std::string_view id) {
  // The foreign keys remove the app's notes and skills along with it. Rows in config have no such
  // link, so settings kept under the app's id stay.
  return run([&](sqlite3* db) { return exec(db, "DELETE FROM apps WHERE id = ?", {id}); });
}

Result<std::vector<std::string>> Database::listAppSkills(std::string_view appID) {
  return run([&](sqlite3* db) {
    return queryAll(db, "SELECT skill_key FROM app_skills WHERE app_id = ? ORDER BY enabled_at ASC, skill_key ASC",
                    {appID}, [](const Statement& s) { return s.text(0); });
  });
}

// Swaps the whole set in one transaction. An empty list just clears it; a key given twice breaks
// the primary key, and the rollback brings the former set back. Skills that stay enabled get a new
// enabled_at as well, so their order in listAppSkills can change.
Status Database::replaceAppSkills(std::string_view appID, const std::vector<std::string>& keys) {
  return run([&](sqlite3* db) {
    // IMMEDIATE takes the write lock up front, so a writer in another process
    // makes this wait (busy timeout) instead of failing half-way.
    if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
    auto body = [&]() -> Status {
      if (auto s = exec(db, "DELETE FROM app_skills WHERE app_id = ?", {appID}); !s) return s;
      for (const auto& key : keys) {
        const std::string now = nowStamp();
        if (auto s = exec(db, "INSERT INTO app_skills (app_id, skill_key, enabled_at) VALUES (?, ?, ?)",
                          {appID, key, now});
            !s)
          return s;
      }
      return exec(db, "COMMIT");
    };
    auto s = body();
    if (!s) (void)exec(db, "ROLLBACK");
    return s;
  });
}

Result<bool> Database::appSkillEnabled(std::string_view appID, std::string_view key) {
  return run([&](sqlite3* db) -> Result<bool> {
    auto n = queryCount(db, "SELECT COUNT(*) FROM app_skills WHERE app_id = ? AND skill_key = ?", {appID, key});
    if (!n) return fail(n.error());
    return *n > 0;
  });
}

Result<std::vector<Requirement>> Database::listRequirements(std::string_view appID) {
  return run([&](sqlite3* db) {
    // Oldest first; the id decides between notes whose stamps are equal.
    return queryAll(db, std::string(kRequirementColumns) + " WHERE app_id = ? ORDER BY created_at ASC, id ASC",
                    {appID}, readRequirement);
  });
}

Result<Requirement> Database::addRequirement(std::string_view appID, std::string_view content) {
  if (auto s = checkRequirementContent(trimSpace(content)); !s) return fail(s.error());
  return run([&](sqlite3* db) -> Result<Requirement> {
    Requirement r{.id = 0, .app_id = std::string(appID), .content = std::string(trimSpace(content)),
                  .created_at = nowStamp(), .updated_at = {}};
    r.updated_at = r.created_at;
    // The foreign key makes this fail for an app that does not exist. The app's own updated_at is
    // not touched, so adding a note does not move it in the app list.
    if (auto s = exec(db, "INSERT INTO requirements (app_id, content, created_at, updated_at) VALUES (?, ?, ?, ?)",
                      {r.app_id, r.content, r.created_at, r.updated_at});
        !s)
      return fail(s.error());
    // Belongs to the INSERT above because connMu_ is still held: no other thread can insert on
    // this connection in between, and SQLite keeps the value per connection.
    r.id = sqlite3_last_insert_rowid(db);
    return r;
  });
}

Status Database::updateRequirement(std::int64_t id, std::string_view content) {
  if (auto s = checkRequirementContent(trimSpace(content)); !s) return s;
  return run([&](sqlite3* db) {
    const std::string now = nowStamp();
    // created_at stays as it was, so an edited note keeps its place in listRequirements.
    return exec(db, "UPDATE requirements SET content = ?, updated_at = ? WHERE id = ?",
                {trimSpace(content), now, id});
  });
}

Status Database::deleteRequirement(std::int64_t id) {
  return run([&](sqlite3* db) { return exec(db, "DELETE FROM requirements WHERE id = ?", {id}); });
}

Result<std::optional<Requirement>> Database::lastRequirement(std::string_view appID) {
  return run([&](sqlite3* db) {
    // The exact reverse of the order in listRequirements, cut to one row, so this is the last note
    // of that list. An app without notes gives an empty optional, not an error.
    return queryOne(db, std::string(kRequirementColumns) + " WHERE app_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                    {appID}, readRequirement);
  });
}

}  // namespace quorvel
