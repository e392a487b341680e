/*
 * Turns the catalogue of an unpacked general backup into in-memory snapshots, one per app, and
 * writes such snapshots into a live catalogue. Loading opens the database file under restrictive
 * settings, checks and repairs it, then gathers each app's requirements, skill keys and config
 * rows. The remaining functions vet a snapshot's id and texts, delete an app's own config rows and
 * insert a snapshot. They work on the connection they are given and open no transaction
 * themselves, so undoing a half-written app is up to the caller. One config condition serves both
 * reading and deleting, which keeps the two in step.
 */
#include "workspace/general_restore_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/ascii.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "base/zip_failure.h"
#include "core/catalogue/catalogue_texts.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/launch/distribution_runtime.h"
#include "workspace/backup_archive.h"
#include "workspace/general_backup.h"

namespace quorvel {
namespace restore_steps {
namespace {

// Rows of texts, one vector per row.
Result<std::vector<std::vector<std::string>>> rows(sqlite3* db, std::string_view text,
                                                   std::initializer_list<sql::SqlValue> args, int columns) {
  return sql::queryAll(db, text, args, [columns](const sql::Statement& s) {
    std::vector<std::string> row;
    for (int c = 0; c < columns; ++c) row.push_back(s.text(c));
    return row;
  });
}

// The condition on `config` that selects an app's own rows, with its four values.
constexpr std::string_view kAppConfigClause =
    "(category = 'remote_app.' || ?1 OR category = 'data_server.' || ?1 "
    "OR (category = 'distribution_port' AND substr(item, 1, length(?1) + 1) = ?1 || '|'))";

// Columns of one table of the backup's catalogue; empty when the table is missing.
Result<std::set<std::string>> columnsOf(sqlite3* db, std::string_view table) {
  auto found = rows(db, "SELECT name FROM pragma_table_info(?1)", {table}, 1);
  if (!found) return std::unexpected(found.error());
  std::set<std::string> out;
  for (auto& r : *found) out.insert(r[0]);
  return out;
}

// A catalogue the restore can read whole. A damaged page could hide rows
// from a query without failing it, and in "replace" a hidden app is a deleted
// one: the file is checked first. An `apps` table with ids and names is what
// makes the file a catalogue; what an older one lacks besides is added, on
// the restore's own copy, by the repair the live catalogue gets at start.
Status readyForReading(sqlite3* db) {
  auto check = rows(db, "PRAGMA quick_check", {}, 1);
  if (!check) return std::unexpected(check.error());
  // A sound file gives the single row "ok"; otherwise the rows describe problems, and the first
  // becomes the cause in the error.
  if (check->empty() || (*check)[0][0] != "ok")
    return fail(check->empty() ? std::string("database disk image is malformed") : (*check)[0][0]);
  auto cols = columnsOf(db, "apps");
  if (!cols) return std::unexpected(cols.error());
  if (cols->empty()) return fail("no such table: apps");
  for (std::string_view need : {"id", "name"})
    if (!cols->contains(std::string(need))) return fail("no such column: apps." + std::string(need));
  // The repair comes last: run earlier, it could supply the very table and columns whose absence
  // must refuse the file.
  return repairCatalogueTables(db);
}

// Owns one SQLite connection and closes it when destroyed. It can be moved into a Result but not
// copied, so the handle has one owner at a time.
class BackupCatalogue {
 public:
  static Result<BackupCatalogue> open(const fs::path& file) {
    sqlite3* db = nullptr;
    // Read-write because the repair may add tables and columns. Without the create flag, a missing
    // file is an error rather than a new empty database.
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, and the message belongs to it, so
      // the text is taken before the close.
      Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return fail(std::move(e));
    }
    BackupCatalogue c(db);
    // These settings go in before the first statement, so the check, the repair and the reads all
    // run under them.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    return c;
  }
  BackupCatalogue(BackupCatalogue&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  BackupCatalogue(const BackupCatalogue&) = delete;
  BackupCatalogue& operator=(const BackupCatalogue&) = delete;
  BackupCatalogue& operator=(BackupCatalogue&&) = delete;
  ~BackupCatalogue() {
    if (db_) sqlite3_close_v2(db_);
  }
  sqlite3* get() const { return db_; }

 private:
  explicit BackupCatalogue(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

Result<std::vector<GeneralBackupAppSnapshot>> readSnapshots(sqlite3* db) {
  if (auto s = readyForReading(db); !s) return fail(s.error().wrap("falha ao ler apps do backup"));
  auto apps = rows(db, "SELECT id, name, description, created_at, updated_at FROM apps ORDER BY id", {}, 5);
  if (!apps) return fail(apps.error().wrap("falha ao ler apps do backup"));
  std::vector<GeneralBackupAppSnapshot> out;
  // Apps arrive ordered by id, so of several rows sharing a normalised id the first in that order
  // is kept, and the others are skipped before their details are queried.
  std::set<std::string> seen;
  for (auto& a : *apps) {
    GeneralBackupAppSnapshot snap;
    snap.app = ManagedApp{.id = normalizeIdentifier(a[0]), .name = a[1], .description = a[2], .created_at = a[3],
                          .updated_at = a[4], .is_remote = false};
    // Two stored ids with one normalised form would write one folder twice.
    if (!seen.insert(snap.app.id).second) continue;
    const std::string_view id = snap.app.id;
    auto notes = rows(db,
                      "SELECT app_id, content, created_at, updated_at FROM requirements WHERE app_id = ?1 "
                      "ORDER BY created_at ASC, id ASC",
                      {id}, 4);
    if (!notes) return fail(notes.error().wrap("falha ao ler requisitos do backup"));
    // The id stays 0 because the insert leaves that column out; the backup's own requirement ids
    // are not carried over.
    for (auto& q : *notes)
      snap.requirements.push_back(Requirement{.id = 0, .app_id = normalizeIdentifier(q[0]), .content = q[1],
                                              .created_at = q[2], .updated_at = q[3]});
    auto skills = rows(db, "SELECT skill_key FROM app_skills WHERE app_id = ?1 ORDER BY enabled_at ASC, skill_key ASC",
                       {id}, 1);
    if (!skills) return fail(skills.error().wrap("falha ao ler habilidades do backup"));
    std::vector<std::string> keys;
    for (auto& k : *skills) keys.push_back(k[0]);
    snap.skills = normalizeSkillKeys(keys);
    // For the id "loja" this picks the categories "remote_app.loja" and "data_server.loja", plus
    // "distribution_port" items whose first five characters are "loja|". Comparing the separator
    // too keeps the items of an app called "loja2" out.
    auto config = rows(db, "SELECT category, item, valor FROM config WHERE " + std::string(kAppConfigClause) +
                               " ORDER BY category, item",
                       {id}, 3);
    if (!config) return fail(config.error().wrap("falha ao ler configurações do backup"));
    for (auto& c : *config) snap.config.push_back({c[0], c[1], c[2]});
    out.push_back(std::move(snap));
  }
  return out;
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!trimSpace(t).empty()) return std::string(trimSpace(t));
  return {};
}

}  // namespace

// App and config rows overwrite what has the same key, but requirements are plain inserts: those
// the app already has stay beside the new ones unless they were deleted first. The first failure
// returns at once with the earlier rows already written.
Status insertGeneralBackupSnapshot(sqlite3* db, const GeneralBackupAppSnapshot& snap, const std::string& now) {
  const auto& a = snap.app;
  // A blank creation time becomes now, and a blank update time takes the creation time just
  // chosen, so an app with neither gets now for both.
  const std::string created = trimSpace(a.created_at).empty() ? now : a.created_at;
  const std::string updated = trimSpace(a.updated_at).empty() ? created : a.updated_at;
  if (auto s = sql::exec(db,
                   "INSERT INTO apps (id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
                   "created_at = excluded.created_at, updated_at = excluded.updated_at",
                   {a.id, trimSpace(a.name), trimSpace(a.description), created, updated});
      !s)
    return s;
  for (const auto& r : snap.requirements) {
    const std::string rc = firstNonBlank({r.created_at, now});
    const std::string ru = firstNonBlank({r.updated_at, r.created_at, now});
    if (auto s = sql::exec(db, "INSERT INTO requirements (app_id, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)",
                     {a.id, trimSpace(r.content), rc, ru});
        !s)
      return s;
  }
  // The snapshot holds no enabling times, so new rows get now. A row that conflicts with an
  // existing one is ignored, leaving the stored time as it was.
  for (const auto& key : normalizeSkillKeys(snap.skills))
    if (auto s = sql::exec(db, "INSERT OR IGNORE INTO app_skills (app_id, skill_key, enabled_at) VALUES (?1, ?2, ?3)",
                     {a.id, key, now});
        !s)
      return s;
  for (const auto& c : snap.config)
    if (auto s = sql::exec(db,
                     "INSERT INTO config (category, item, valor) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(category, item) DO UPDATE SET valor = excluded.valor",
                     {c.category, c.item, c.value});
        !s)
      return s;
  return ok();
}

// The bounds every writer of the catalogue keeps, checked before the
// transaction: a backup past them is refused whole.
Status checkSnapshotTexts(const GeneralBackupAppSnapshot& snap) {
  // The texts are trimmed just as the insert trims them, so the bounds apply to what will be
  // stored. The lambda gives every failure one exit, where the app's id is added.
  auto check = [&]() -> Status {
    if (auto s = checkAppTexts(trimSpace(snap.app.name), trimSpace(snap.app.description)); !s) return s;
    for (const auto& r : snap.requirements)
      if (auto s = checkRequirementContent(trimSpace(r.content)); !s) return s;
    return ok();
  }();
  if (!check) return fail(check.error().wrap("app " + snap.app.id + " do backup"));
  return ok();
}

Status deleteCurrentAppSpecificConfig(sqlite3* db, std::string_view id) {
  return sql::exec(db, "DELETE FROM config WHERE " + std::string(kAppConfigClause), {id});
}

Status checkSnapshotID(const GeneralBackupAppSnapshot& snap) {
  if (auto s = validateNewAppID(snap.app.id); !s) {
    // An id over the limit is cut to that many bytes plus "...", so an oversized one cannot flood
    // the error message.
    const std::string shown = snap.app.id.size() > kMaxAppIDLength ? snap.app.id.substr(0, kMaxAppIDLength) + "..."
                                                                     : snap.app.id;
    return fail(s.error().wrap("app " + shown + " do backup"));
  }
  return ok();
}

}  // namespace restore_steps

Result<std::vector<GeneralBackupAppSnapshot>> loadGeneralBackupAppSnapshots(const fs::path& dbFile) {
  struct stat st {};
  if (::stat(dbFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("backup geral sem banco de dados do Quorvel");
    return fail(systemErrorText("stat", dbFile));
  }
  // Opening does not yet read the pages, so a file that is no database usually gets past this
  // point and is refused by the check inside readSnapshots.
  auto db = restore_steps::BackupCatalogue::open(dbFile);
  if (!db) return std::unexpected(db.error());
  return restore_steps::readSnapshots(db->get());
}

}  // namespace quorvel
