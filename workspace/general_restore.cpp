#include "workspace/general_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/launch/distribution_runtime.h"
#include "workspace/backup_archive.h"
#include "workspace/general_backup.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataPrefix = "appdata/";
constexpr std::string_view kWorkPrefix = "restore-";

std::string formatCount(std::string text, std::int64_t first, std::int64_t second) {
  const auto at = text.find("%d");
  text.replace(at, 2, std::to_string(first));
  const auto next = text.find("%d");
  text.replace(next, 2, std::to_string(second));
  return text;
}

// One prepared statement with text parameters, finalised with the object.
class Sql {
 public:
  static Result<Sql> prepare(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> args = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      Error e(sqlite3_errmsg(db));
      sqlite3_finalize(raw);
      return fail(std::move(e));
    }
    Sql s(db, raw);
    int i = 1;
    for (auto a : args)
      if (sqlite3_bind_text(raw, i++, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    return s;
  }
  Sql(Sql&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  Sql& operator=(Sql&&) = delete;
  ~Sql() {
    if (stmt_) sqlite3_finalize(stmt_);
  }
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
  }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }

 private:
  Sql(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Status run(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> args = {}) {
  auto s = Sql::prepare(db, sql, args);
  if (!s) return std::unexpected(s.error());
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ok();
  }
}

// Rows of texts, one vector per row.
Result<std::vector<std::vector<std::string>>> rows(sqlite3* db, const std::string& sql,
                                                   std::initializer_list<std::string_view> args, int columns) {
  auto s = Sql::prepare(db, sql, args);
  if (!s) return std::unexpected(s.error());
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto& r = out.emplace_back();
    for (int c = 0; c < columns; ++c) r.push_back(s->text(c));
  }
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

// "col" when the backup's table has it, else an empty text in its place.
std::string pick(const std::set<std::string>& have, std::initializer_list<std::string_view> wanted) {
  std::string out;
  for (auto w : wanted) {
    if (!out.empty()) out += ", ";
    out += have.contains(std::string(w)) ? "\"" + std::string(w) + "\"" : std::string("''");
  }
  return out;
}

class BackupCatalogue {
 public:
  static Result<BackupCatalogue> open(const fs::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return fail(std::move(e));
    }
    BackupCatalogue c(db);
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
  std::vector<GeneralBackupAppSnapshot> out;
  auto appCols = columnsOf(db, "apps");
  if (!appCols) return fail(appCols.error().wrap("falha ao ler apps do backup"));
  if (!appCols->contains("id")) return out;
  auto apps = rows(db, "SELECT " + pick(*appCols, {"id", "name", "description", "created_at", "updated_at"}) +
                           " FROM apps ORDER BY id", {}, 5);
  if (!apps) return fail(apps.error().wrap("falha ao ler apps do backup"));
  auto reqCols = columnsOf(db, "requirements");
  auto skillCols = columnsOf(db, "app_skills");
  auto configCols = columnsOf(db, "config");
  if (!reqCols) return fail(reqCols.error().wrap("falha ao ler requisitos do backup"));
  if (!skillCols) return fail(skillCols.error().wrap("falha ao ler habilidades do backup"));
  if (!configCols) return fail(configCols.error().wrap("falha ao ler configurações do backup"));
  std::set<std::string> seen;
  for (auto& a : *apps) {
    GeneralBackupAppSnapshot snap;
    snap.app = ManagedApp{.id = normalizeIdentifier(a[0]), .name = a[1], .description = a[2], .created_at = a[3],
                          .updated_at = a[4], .is_remote = false};
    // Two stored ids with one normalised form would write one folder twice.
    if (!seen.insert(snap.app.id).second) continue;
    const std::string_view id = snap.app.id;
    if (reqCols->contains("app_id")) {
      const std::string order = reqCols->contains("id") ? "\"created_at\" ASC, \"id\" ASC" : "rowid ASC";
      auto r = rows(db, "SELECT " + pick(*reqCols, {"app_id", "content", "created_at", "updated_at"}) +
                            " FROM requirements WHERE app_id = ?1 ORDER BY " +
                            (reqCols->contains("created_at") ? order : "rowid ASC"),
                    {id}, 4);
      if (!r) return fail(r.error().wrap("falha ao ler requisitos do backup"));
      for (auto& q : *r)
        snap.requirements.push_back(Requirement{.id = 0, .app_id = normalizeIdentifier(q[0]), .content = q[1],
                                                .created_at = q[2], .updated_at = q[3]});
    }
    if (skillCols->contains("app_id") && skillCols->contains("skill_key")) {
      auto r = rows(db, "SELECT skill_key FROM app_skills WHERE app_id = ?1 ORDER BY " +
                            std::string(skillCols->contains("enabled_at") ? "enabled_at ASC, " : "") + "skill_key ASC",
                    {id}, 1);
      if (!r) return fail(r.error().wrap("falha ao ler habilidades do backup"));
      std::vector<std::string> keys;
      for (auto& k : *r) keys.push_back(k[0]);
      snap.skills = normalizeSkillKeys(keys);
    }
    if (configCols->contains("category") && configCols->contains("item")) {
      auto r = rows(db, "SELECT category, item, " + pick(*configCols, {"valor"}) + " FROM config WHERE " +
                            std::string(kAppConfigClause) + " ORDER BY category, item",
                    {id}, 3);
      if (!r) return fail(r.error().wrap("falha ao ler configurações do backup"));
      for (auto& c : *r) snap.config.push_back({c[0], c[1], c[2]});
    }
    out.push_back(std::move(snap));
  }
  return out;
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!trimSpace(t).empty()) return std::string(trimSpace(t));
  return {};
}

Status insertGeneralBackupSnapshot(sqlite3* db, const GeneralBackupAppSnapshot& snap, const std::string& now) {
  const auto& a = snap.app;
  const std::string created = trimSpace(a.created_at).empty() ? now : a.created_at;
  const std::string updated = trimSpace(a.updated_at).empty() ? created : a.updated_at;
  if (auto s = run(db,
                   "INSERT INTO apps (id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                   "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
                   "created_at = excluded.created_at, updated_at = excluded.updated_at",
                   {a.id, trimSpace(a.name), trimSpace(a.description), created, updated});
      !s)
    return s;
  for (const auto& r : snap.requirements) {
    const std::string rc = firstNonBlank({r.created_at, now});
    const std::string ru = firstNonBlank({r.updated_at, r.created_at, now});
    if (auto s = run(db, "INSERT INTO requirements (app_id, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)",
                     {a.id, trimSpace(r.content), rc, ru});
        !s)
      return s;
  }
  for (const auto& key : normalizeSkillKeys(snap.skills))
    if (auto s = run(db, "INSERT OR IGNORE INTO app_skills (app_id, skill_key, enabled_at) VALUES (?1, ?2, ?3)",
                     {a.id, key, now});
        !s)
      return s;
  for (const auto& c : snap.config)
    if (auto s = run(db,
                     "INSERT INTO config (category, item, valor) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(category, item) DO UPDATE SET valor = excluded.valor",
                     {c.category, c.item, c.value});
        !s)
      return s;
  return ok();
}

Status deleteCurrentAppSpecificConfig(sqlite3* db, std::string_view id) {
  return run(db, "DELETE FROM config WHERE " + std::string(kAppConfigClause), {id});
}

// Puts `fresh` at `place` in one step; whatever was at `place` ends up at `fresh`.
Status swapInto(const fs::path& fresh, const fs::path& place, const fs::path& aside) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(systemErrorText("lstat", place));
    if (::rename(fresh.c_str(), place.c_str()) != 0) return fail(systemErrorText("rename", place));
    return ok();
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS) return fail(systemErrorText("rename", place));
  // A file system without the exchange: two renames, the old folder set aside first.
  if (::rename(place.c_str(), aside.c_str()) != 0) return fail(systemErrorText("rename", place));
  if (::rename(fresh.c_str(), place.c_str()) != 0) return fail(systemErrorText("rename", place));
  return ok();
}

Status restoreGeneralBackupAppFolders(const fs::path& extracted, const fs::path& work,
                                      const std::vector<const GeneralBackupAppSnapshot*>& apply, bool replaceAll) {
  const fs::path apps = productAppsDir();
  if (auto s = makeDirs(apps); !s) return s;
  std::set<std::string> applied;
  int n = 0;
  for (const auto* snap : apply) {
    const std::string& id = snap->app.id;
    applied.insert(id);
    const fs::path source = extracted / "apps" / id;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(systemErrorText("lstat", source));
      if (auto s = makeDirs(source); !s) return s;
    } else if (!S_ISDIR(st.st_mode)) {
      return fail("pasta do app " + id + " no backup é inválida");
    }
    if (auto s = swapInto(source, apps / id, work / ("old-" + std::to_string(n++))); !s) return s;
  }
  if (!replaceAll) return ok();
  // Only once every app of the backup is in place do the others go.
  DIR* d = ::opendir(apps.c_str());
  if (!d) return fail(systemErrorText("open", apps));
  std::vector<std::string> others;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !applied.contains(name)) others.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : others)
    if (::rename((apps / name).c_str(), (work / ("gone-" + std::to_string(n++))).c_str()) != 0)
      return fail(systemErrorText("rename", apps / name));
  return ok();
}

// The restore's work folder inside the staging folder, on the data root's
// file system so that folders can be renamed into place; named after the
// process, so that one a killed restore left is known for a leftover.
class WorkDir {
 public:
  static Result<WorkDir> make() {
    const fs::path stage = generalBackupStageDir();
    removeLeftovers(stage);
    std::string templ = (stage / (std::string(kWorkPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return fail(systemErrorText("mkdtemp", templ));
    return WorkDir(templ);
  }
  WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  static void removeLeftovers(const fs::path& stage) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(stage, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kWorkPrefix)) continue;
      const int pid = std::atoi(name.c_str() + kWorkPrefix.size());
      if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
      }
    }
  }
  fs::path path_;
};

// One restore at a time in the process: each swaps folders of the same apps folder.
std::mutex restoreMu;

zip_uint32_t entryMode(zip_t* z, zip_uint64_t i) {
  zip_uint8_t os = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(z, i, 0, &os, &attrs) != 0 || os != ZIP_OPSYS_UNIX) return 0;
  return attrs >> 16;
}

Status extractEntry(zip_t* z, zip_uint64_t i, const fs::path& path, zip_uint32_t mode, ExtractionBudget& budget) {
  zip_file_t* in = zip_fopen_index(z, i, 0);
  if (!in) return fail(path.string() + ": " + zip_strerror(z));
  const unsigned perms = (mode & 07777) ? ((mode & 0755) | 0600) : 0644;
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perms);
  if (out < 0) {
    const int code = errno;
    zip_fclose(in);
    return fail(systemErrorText("open", path, code));
  }
  ::fchmod(out, perms);
  std::vector<char> buf(1 << 16);
  Status result = ok();
  for (;;) {
    const zip_int64_t n = zip_fread(in, buf.data(), buf.size());
    if (n < 0) {
      result = fail(path.string() + ": " + zip_file_strerror(in));
      break;
    }
    if (n == 0) break;
    if (result = budget.take(static_cast<std::uint64_t>(n)); !result) break;
    for (zip_int64_t done = 0; done < n && result;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) result = fail(systemErrorText("write", path));
      else done += w;
    }
    if (!result) break;
  }
  zip_fclose(in);
  if (::close(out) != 0 && result) result = fail(systemErrorText("close", path));
  return result;
}

Status removeStaleStaged(const fs::path& stage) {
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::error_code ec;
  for (auto it = fs::directory_iterator(stage, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("general-restore-") || !name.ends_with(".zip")) continue;
    std::error_code t;
    if (it->is_regular_file(t) && it->last_write_time(t) < limit && !t) fs::remove(it->path(), t);
  }
  return ok();
}

Result<bool> extractGeneralBackupEntries(zip_t* z, const fs::path& target, ExtractionBudget& budget) {
  bool any = false;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t k = 0; k < count; ++k) {
    const auto i = static_cast<zip_uint64_t>(k);
    const char* raw = utf8EntryName(z, i);
    if (!raw) continue;
    const std::string_view name = raw;
    if (!name.starts_with(kDataPrefix) || name.size() == kDataPrefix.size()) continue;
    std::string rest(name.substr(kDataPrefix.size()));
    if (!safeZipPath(rest) || rest.find('\0') != std::string::npos) continue;
    std::replace(rest.begin(), rest.end(), '\\', '/');
    const zip_uint32_t mode = entryMode(z, i);
    if (S_ISLNK(mode)) continue;
    const fs::path path = (target / rest).lexically_normal();
    if (name.ends_with('/') || S_ISDIR(mode)) {
      if (auto s = makeDirs(path); !s) return std::unexpected(s.error());
      any = true;
      continue;
    }
    if (auto s = makeDirs(path.parent_path()); !s) return std::unexpected(s.error());
    if (auto s = extractEntry(z, i, path, mode, budget); !s) return std::unexpected(s.error());
    any = true;
  }
  return any;
}

}  // namespace

OrderedJson toJson(const GeneralBackupRestoreReport& r) {
  return OrderedJson{{"mode", r.mode},       {"backup_name", r.backup_name}, {"added", r.added},
                     {"updated", r.updated}, {"removed", r.removed},         {"skipped", r.skipped},
                     {"message", r.message}, {"restored_at", r.restored_at}};
}

Result<std::string> normalizeGeneralRestoreMode(std::string_view text) {
  const std::string mode = lowerASCII(trimSpace(text));
  if (mode.empty()) return std::string(kRestoreReplace);
  if (mode == kRestoreReplace || mode == kRestoreAddMissing || mode == kRestoreMergeOverwrite) return mode;
  return fail("modo de restauração geral inválido");
}

Status validateGeneralBackupFile(const fs::path& archive) {
  auto reader = ZipReader::openChosen(archive);
  if (!reader) return std::unexpected(reader.error());
  zip_t* z = reader->get();
  bool meta = false, data = false;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    const std::string_view name = raw;
    meta = meta || name == kGeneralBackupMetaEntry;
    data = data || (name.starts_with(kDataPrefix) && name.size() > kDataPrefix.size());
  }
  if (!meta) return fail("backup geral inválido: metadados não encontrados");
  if (!data) return fail("backup geral inválido: dados locais do Quorvel não encontrados");
  return ok();
}

Result<bool> extractGeneralBackupFiles(const fs::path& archive, const fs::path& target) {
  auto reader = ZipReader::open(archive);
  if (!reader) return std::unexpected(reader.error());
  auto budget = ExtractionBudget::forArchive(archive, target);
  auto extracted = extractGeneralBackupEntries(reader->get(), target, budget);
  if (!extracted) {
    // Nothing half extracted stays behind.
    std::error_code ec;
    for (auto it = fs::directory_iterator(target, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  return extracted;
}

Result<std::vector<GeneralBackupAppSnapshot>> loadGeneralBackupAppSnapshots(const fs::path& dbFile) {
  struct stat st {};
  if (::stat(dbFile.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail("backup geral sem banco de dados do Quorvel");
    return fail(systemErrorText("stat", dbFile));
  }
  auto db = BackupCatalogue::open(dbFile);
  if (!db) return std::unexpected(db.error());
  return readSnapshots(db->get());
}

Result<GeneralBackupRestoreReport> applyGeneralBackupRestore(Database& db, const fs::path& extracted,
                                                             std::string_view backupName, std::string_view mode) {
  auto snaps = loadGeneralBackupAppSnapshots(extracted / "sys" / "quorvel.db");
  if (!snaps) return std::unexpected(snaps.error());
  auto current = db.listApps();
  if (!current) return std::unexpected(current.error());
  std::set<std::string> currentIDs;
  for (const auto& a : *current) currentIDs.insert(normalizeIdentifier(a.id));

  GeneralBackupRestoreReport report;
  report.mode = std::string(mode);
  report.backup_name = std::string(backupName);
  report.restored_at = nowStamp();
  std::vector<const GeneralBackupAppSnapshot*> apply;
  for (const auto& s : *snaps) {
    const bool exists = currentIDs.contains(s.app.id);
    if (mode == kRestoreAddMissing && exists) {
      ++report.skipped;
      continue;
    }
    if (mode == kRestoreMergeOverwrite && exists) ++report.updated;
    else ++report.added;
    apply.push_back(&s);
  }
  if (mode == kRestoreReplace) report.removed = static_cast<std::int64_t>(currentIDs.size());

  const std::string now = report.restored_at;
  auto written = db.withConnection([&](sqlite3* conn) -> Status {
    if (auto s = run(conn, "BEGIN IMMEDIATE"); !s) return s;
    auto body = [&]() -> Status {
      if (mode == kRestoreReplace) {
        for (auto sql : {"DELETE FROM requirements", "DELETE FROM app_skills", "DELETE FROM apps",
                         "DELETE FROM config WHERE substr(category, 1, 11) = 'remote_app.' OR "
                         "substr(category, 1, 12) = 'data_server.' OR category = 'distribution_port'"})
          if (auto s = run(conn, sql); !s) return s;
      } else if (mode == kRestoreMergeOverwrite) {
        for (const auto* s : apply) {
          if (!currentIDs.contains(s->app.id)) continue;
          if (auto r = run(conn, "DELETE FROM requirements WHERE app_id = ?1", {s->app.id}); !r) return r;
          if (auto r = run(conn, "DELETE FROM app_skills WHERE app_id = ?1", {s->app.id}); !r) return r;
          if (auto r = deleteCurrentAppSpecificConfig(conn, s->app.id); !r) return r;
        }
      }
      for (const auto* s : apply)
        if (auto r = insertGeneralBackupSnapshot(conn, *s, now); !r) return r;
      return run(conn, "COMMIT");
    };
    auto done = body();
    if (!done) (void)run(conn, "ROLLBACK");
    return done;
  });
  if (!written) return std::unexpected(written.error());

  const fs::path work = extracted.parent_path();
  if (auto s = restoreGeneralBackupAppFolders(extracted, work, apply, mode == kRestoreReplace); !s)
    return std::unexpected(s.error());

  if (mode == kRestoreReplace)
    report.message = formatCount(
        "Restauração concluída. %d app(s) do backup foram aplicados e %d app(s) atuais foram removidos.",
        report.added, report.removed);
  else if (mode == kRestoreAddMissing)
    report.message = formatCount(
        "Restauração concluída. %d app(s) novo(s) importado(s) e %d app(s) já existente(s) ignorado(s).",
        report.added, report.skipped);
  else
    report.message = formatCount(
        "Restauração concluída. %d app(s) novo(s) importado(s) e %d app(s) sobrescrito(s) pelo backup.",
        report.added, report.updated);
  return report;
}

Result<GeneralBackupRestoreReport> restoreGeneralBackup(Database& db, std::string_view archivePath,
                                                        std::string_view modeText) {
  auto mode = normalizeGeneralRestoreMode(modeText);
  if (!mode) return std::unexpected(mode.error());
  const std::string path(trimSpace(archivePath));
  if (path.empty()) return fail("arquivo de backup não informado");
  if (auto s = validateGeneralBackupFile(path); !s) return std::unexpected(s.error());
  std::lock_guard lock(restoreMu);
  auto work = WorkDir::make();
  if (!work) return std::unexpected(work.error());
  const fs::path extracted = work->path() / "data";
  if (auto s = makeDirs(extracted); !s) return std::unexpected(s.error());
  auto any = extractGeneralBackupFiles(path, extracted);
  if (!any) return std::unexpected(any.error());
  if (!*any) return fail("backup geral sem dados locais do Quorvel");
  return applyGeneralBackupRestore(db, extracted, fs::path(path).filename().string(), *mode);
}

Result<std::string> stageGeneralBackupFile(std::string_view archivePath) {
  const std::string path(trimSpace(archivePath));
  if (path.empty()) return fail("arquivo de backup não informado");
  if (auto s = validateGeneralBackupFile(path); !s) return std::unexpected(s.error());
  const fs::path stage = generalBackupStageDir();
  (void)removeStaleStaged(stage);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string name = "general-restore-" + std::to_string(ns) + ".zip";
  if (auto s = copyFileContents(path, stage / name); !s) return std::unexpected(s.error());
  return name;
}

Result<std::string> readGeneralBackupIndexedDBPayload(std::string_view stagedName) {
  const std::string name = safeFileName(stagedName);
  if (name.empty()) return fail("backup geral inválido");
  auto reader = ZipReader::open(generalBackupStageDir() / name);
  if (!reader) return std::unexpected(reader.error());
  zip_t* z = reader->get();
  const zip_int64_t index = zip_name_locate(z, std::string(kBackupExportEntry).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::string(kEmptyExport);
  return readZipEntry(z, static_cast<zip_uint64_t>(index), kBackupExportEntry, kBackupExportLimit);
}

Result<std::string> restoreStagedGeneralBackup(Database& db, std::string_view stagedName) {
  const std::string name = safeFileName(stagedName);
  if (name.empty()) return fail("backup geral inválido");
  auto scratch = ScratchDir::make("quorvel-general-stage-");
  if (!scratch) return std::unexpected(scratch.error());
  const fs::path copy = scratch->path() / name;
  if (auto s = copyFileContents(generalBackupStageDir() / name, copy); !s) return std::unexpected(s.error());
  auto report = restoreGeneralBackup(db, copy.string(), kRestoreReplace);
  if (!report) return std::unexpected(report.error());
  return std::string(kEmptyExport);
}

}  // namespace quorvel
