#include "workspace/general_restore.h"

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
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataPrefix = "appdata/";
constexpr std::string_view kWorkPrefix = "restore-";
constexpr std::string_view kJournalSuffix = ".journal";
// The catalogue row that a restore's transaction writes with its other rows:
// present, the commit happened and the journal's swaps are owed.
constexpr std::string_view kPendingCategory = "general_restore";

std::function<void(std::string_view)>& stepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
void step(std::string_view name) {
  if (stepHook()) stepHook()(name);
}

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

// A catalogue the restore can read whole. A damaged page could hide rows
// from a query without failing it, and in "replace" a hidden app is a deleted
// one: the file is checked first. An `apps` table with ids and names is what
// makes the file a catalogue; what an older one lacks besides is added, on
// the restore's own copy, by the repair the live catalogue gets at start.
Status readyForReading(sqlite3* db) {
  auto check = rows(db, "PRAGMA quick_check", {}, 1);
  if (!check) return std::unexpected(check.error());
  if (check->empty() || (*check)[0][0] != "ok")
    return fail(check->empty() ? std::string("database disk image is malformed") : (*check)[0][0]);
  auto cols = columnsOf(db, "apps");
  if (!cols) return std::unexpected(cols.error());
  if (cols->empty()) return fail("no such table: apps");
  for (std::string_view need : {"id", "name"})
    if (!cols->contains(std::string(need))) return fail("no such column: apps." + std::string(need));
  return repairCatalogueTables(db);
}

class BackupCatalogue {
 public:
  static Result<BackupCatalogue> open(const fs::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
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
  if (auto s = readyForReading(db); !s) return fail(s.error().wrap("falha ao ler apps do backup"));
  auto apps = rows(db, "SELECT id, name, description, created_at, updated_at FROM apps ORDER BY id", {}, 5);
  if (!apps) return fail(apps.error().wrap("falha ao ler apps do backup"));
  std::vector<GeneralBackupAppSnapshot> out;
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
    for (auto& q : *notes)
      snap.requirements.push_back(Requirement{.id = 0, .app_id = normalizeIdentifier(q[0]), .content = q[1],
                                              .created_at = q[2], .updated_at = q[3]});
    auto skills = rows(db, "SELECT skill_key FROM app_skills WHERE app_id = ?1 ORDER BY enabled_at ASC, skill_key ASC",
                       {id}, 1);
    if (!skills) return fail(skills.error().wrap("falha ao ler habilidades do backup"));
    std::vector<std::string> keys;
    for (auto& k : *skills) keys.push_back(k[0]);
    snap.skills = normalizeSkillKeys(keys);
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

// The bounds every writer of the catalogue keeps, checked before the
// transaction: a backup past them is refused whole.
Status checkSnapshotTexts(const GeneralBackupAppSnapshot& snap) {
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

// One app folder the restore puts in place. The unpacked folder is known by
// its inode, which a rename keeps: a later look at the app's place tells
// whether the swap was done.
struct FolderSwap {
  std::string id;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Everything the folder phase does, worked out before the catalogue changes:
// after the commit only these renames remain.
struct FolderPlan {
  fs::path work;                  // holds "data/apps/<id>", the unpacked folders
  std::vector<FolderSwap> swaps;  // in backup order
  std::vector<std::string> gone;  // entries of the apps folder that "replace" removes
};

Status checkSnapshotID(const GeneralBackupAppSnapshot& snap) {
  if (auto s = validateNewAppID(snap.app.id); !s) {
    const std::string shown = snap.app.id.size() > kMaxAppIDLength ? snap.app.id.substr(0, kMaxAppIDLength) + "..."
                                                                     : snap.app.id;
    return fail(s.error().wrap("app " + shown + " do backup"));
  }
  return ok();
}

// The names in a folder but "." and "..".
Result<std::vector<std::string>> namesIn(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(systemErrorText("open", dir));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n != "." && n != "..") names.emplace_back(n);
  ::closedir(d);
  return names;
}

// `to` as a tree of hard links to `from`'s files (a copy where the file
// system refuses links): the files outlive the folder they came from.
Status linkTree(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(systemErrorText("lstat", from));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), (st.st_mode & 0777) | 0700) != 0) return fail(systemErrorText("mkdir", to));
    auto names = namesIn(from);
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names)
      if (auto s = linkTree(from / n, to / n); !s) return s;
    return ok();
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = fs::read_symlink(from, ec);
    if (ec || ::symlink(target.c_str(), to.c_str()) != 0) return fail(systemErrorText("symlink", to));
    return ok();
  }
  if (!S_ISREG(st.st_mode)) return ok();
  if (::link(from.c_str(), to.c_str()) == 0) return ok();
  if (auto s = copyFileContents(from, to); !s) return s;
  ::chmod(to.c_str(), st.st_mode & 0777);
  return ok();
}

// The per-app backups and the versions an app kept since the general backup
// are not the archive's to take away: the current ones join the unpacked
// folder, and of two entries with one name the current one stays.
Status keepBackupsAndVersions(const fs::path& current, const fs::path& fresh) {
  for (std::string_view sub : {"backup", "versoes"}) {
    const fs::path from = current / sub;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path to = fresh / sub;
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) {
      std::error_code ec;
      fs::remove(to, ec);
      if (ec) return fail("remove " + to.string() + ": " + ec.message());
    }
    if (auto s = makeDirs(to); !s) return s;
    auto names = namesIn(from);
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      std::error_code ec;
      fs::remove_all(to / n, ec);
      if (ec) return fail("remove " + (to / n).string() + ": " + ec.message());
      if (auto s = linkTree(from / n, to / n); !s) return s;
    }
  }
  return ok();
}

Result<FolderPlan> planAppFolders(const fs::path& extracted, const std::vector<const GeneralBackupAppSnapshot*>& apply,
                                  bool replaceAll) {
  const fs::path apps = productAppsDir();
  if (auto s = makeDirs(apps); !s) return std::unexpected(s.error());
  struct stat appsSt {};
  if (::stat(apps.c_str(), &appsSt) != 0) return fail(systemErrorText("stat", apps));
  FolderPlan plan{.work = extracted.parent_path(), .swaps = {}, .gone = {}};
  std::set<std::string> applied;
  for (const auto* snap : apply) {
    const std::string& id = snap->app.id;
    applied.insert(id);
    const fs::path source = extracted / "apps" / id;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(systemErrorText("lstat", source));
      if (auto s = makeDirs(source); !s) return std::unexpected(s.error());
      if (::lstat(source.c_str(), &st) != 0) return fail(systemErrorText("lstat", source));
    } else if (!S_ISDIR(st.st_mode)) {
      return fail("pasta do app " + id + " no backup é inválida");
    }
    if (auto s = keepBackupsAndVersions(apps / id, source); !s) return std::unexpected(s.error());
    // The swaps are renames: the work folder must share the apps folder's file system.
    if (st.st_dev != appsSt.st_dev) return fail(systemErrorText("rename", apps / id, EXDEV));
    plan.swaps.push_back({id, st.st_dev, st.st_ino});
  }
  if (!replaceAll) return plan;
  DIR* d = ::opendir(apps.c_str());
  if (!d) return fail(systemErrorText("open", apps));
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !applied.contains(name)) plan.gone.push_back(name);
  }
  ::closedir(d);
  std::sort(plan.gone.begin(), plan.gone.end());
  return plan;
}

bool sameFolder(const fs::path& path, const FolderSwap& swap) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == swap.dev && st.st_ino == swap.ino;
}

// The renames of a plan; each step looks first whether it was done, so the
// plan can be carried out again after an interruption.
Status carryOutFolderPlan(const FolderPlan& plan) {
  const fs::path apps = productAppsDir();
  for (const auto& swap : plan.swaps) {
    const fs::path place = apps / swap.id;
    if (sameFolder(place, swap)) continue;
    const fs::path fresh = plan.work / "data" / "apps" / swap.id;
    if (!sameFolder(fresh, swap)) return fail("pasta do app " + swap.id + " da restauração não encontrada");
    if (auto s = swapInto(fresh, place, plan.work / ("old-" + swap.id)); !s) return s;
    step("swapped");
  }
  // Only once every app of the backup is in place do the others go.
  for (const auto& name : plan.gone) {
    const fs::path place = apps / name;
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(systemErrorText("lstat", place));
    }
    if (::rename(place.c_str(), (plan.work / ("gone-" + name)).c_str()) != 0)
      return fail(systemErrorText("rename", place));
    step("removed");
  }
  return ok();
}

fs::path journalPathFor(const fs::path& work) {
  return productSysDir() / (work.filename().string() + std::string(kJournalSuffix));
}

Status syncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(systemErrorText("open", dir));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return fail(systemErrorText("fsync", dir));
  return ok();
}

// The swaps a restore still owes, in "sys" beside the catalogue. Written
// whole before the transaction and locked while its restore runs, so that
// a start finds only the journals of restores that ended without finishing.
class RestoreJournal {
 public:
  static Result<RestoreJournal> write(const FolderPlan& plan) {
    OrderedJson swaps = OrderedJson::array();
    for (const auto& s : plan.swaps)
      swaps.push_back(OrderedJson{{"id", s.id}, {"dev", static_cast<std::uint64_t>(s.dev)},
                                  {"ino", static_cast<std::uint64_t>(s.ino)}});
    const std::string text =
        dumpJson(OrderedJson{{"work", plan.work.filename().string()}, {"swaps", swaps}, {"gone", plan.gone}});
    const fs::path path = journalPathFor(plan.work);
    const fs::path part = path.string() + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(systemErrorText("open", part));
    RestoreJournal j(path, fd);
    if (::flock(fd, LOCK_EX) != 0) return fail(systemErrorText("flock", part));
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int code = errno;
        ::unlink(part.c_str());
        return fail(systemErrorText("write", part, code));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
      const int code = errno;
      ::unlink(part.c_str());
      return fail(systemErrorText("write", path, code));
    }
    if (auto s = syncFolder(path.parent_path()); !s) {
      j.discard();
      return std::unexpected(s.error());
    }
    return j;
  }
  // An unlocked journal of `path`, or none while its restore still runs.
  static Result<std::optional<RestoreJournal>> takeOver(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(systemErrorText("open", path));
    RestoreJournal j(path, fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::optional<RestoreJournal>();
    return std::optional<RestoreJournal>(std::move(j));
  }
  RestoreJournal(RestoreJournal&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  RestoreJournal(const RestoreJournal&) = delete;
  RestoreJournal& operator=(const RestoreJournal&) = delete;
  RestoreJournal& operator=(RestoreJournal&&) = delete;
  ~RestoreJournal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<FolderPlan> read() const {
    auto text = readFile(path_);
    if (!text) return std::unexpected(text.error());
    auto j = parseOrderedJson(*text);
    if (!j) return std::unexpected(j.error());
    try {
      const std::string work = (*j)["work"].get<std::string>();
      if (!work.starts_with(kWorkPrefix) || work.find('/') != std::string::npos)
        return fail("diário de restauração inválido: " + path_.string());
      FolderPlan plan{.work = generalBackupStageDir() / work, .swaps = {}, .gone = {}};
      for (const auto& s : (*j)["swaps"])
        plan.swaps.push_back({s["id"].get<std::string>(), static_cast<dev_t>(s["dev"].get<std::uint64_t>()),
                              static_cast<ino_t>(s["ino"].get<std::uint64_t>())});
      for (const auto& g : (*j)["gone"]) plan.gone.push_back(g.get<std::string>());
      for (const auto& s : plan.swaps)
        if (!validateAppID(s.id) || s.id.size() > kMaxAppIDLength)
          return fail("diário de restauração inválido: " + path_.string());
      for (const auto& g : plan.gone)
        if (g.empty() || g == "." || g == ".." || g.find('/') != std::string::npos)
          return fail("diário de restauração inválido: " + path_.string());
      return plan;
    } catch (const std::exception& e) {
      return fail("diário de restauração inválido: " + path_.string() + ": " + e.what());
    }
  }
  // The journal's restore is over: nothing is owed any more.
  void discard() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    (void)syncFolder(path_.parent_path());
    path_.clear();
  }

 private:
  RestoreJournal(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

Status markPending(sqlite3* db, const fs::path& work) {
  return run(db,
             "INSERT INTO config (category, item, valor) VALUES (?1, ?2, 'pending') "
             "ON CONFLICT(category, item) DO UPDATE SET valor = excluded.valor",
             {kPendingCategory, work.filename().string()});
}

Result<bool> isPending(Database& db, const fs::path& work) {
  auto value = db.getConfig(kPendingCategory, work.filename().string());
  if (!value) return std::unexpected(value.error());
  return !value->empty();
}

Status clearPending(Database& db, const fs::path& work) {
  const std::string item = work.filename().string();
  return db.withConnection(
      [&](sqlite3* conn) { return run(conn, "DELETE FROM config WHERE category = ?1 AND item = ?2", {kPendingCategory, item}); });
}

// The restore's work folder inside the staging folder, on the data root's
// file system so that folders can be renamed into place; named after the
// process, so that one a killed restore left is known for a leftover.
class WorkDir {
 public:
  static Result<WorkDir> make() {
    const fs::path stage = generalBackupStageDir();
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
    // A journal still owed needs the unpacked folders: the next start finishes it.
    if (!path_.empty() && !fs::exists(journalPathFor(path_), ec)) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Work folders of restores that ended without removing theirs (killed):
// those of this process (none runs while the caller holds the restore lock)
// and of processes that are gone, unless a journal still needs them.
void removeLeftoverWorkDirs() {
  const fs::path stage = generalBackupStageDir();
  std::error_code ec;
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(stage, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(kWorkPrefix)) found.push_back(it->path());
  for (const auto& dir : found) {
    const std::string name = dir.filename().string();
    const int pid = std::atoi(name.c_str() + kWorkPrefix.size());
    const bool gone = pid <= 0 || pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
    std::error_code t;
    if (!gone || fs::exists(journalPathFor(dir), t)) continue;
    std::error_code rm;
    fs::remove_all(dir, rm);
  }
}

// One restore at a time in the process: each swaps folders of the same apps folder.
std::mutex restoreMu;

// The journals of restores that ended before their swaps did: one whose
// transaction committed is carried out (every unpacked folder is still in its
// work folder), one whose transaction never committed changed nothing and is
// dropped. Then the work folders nothing needs go. The caller holds restoreMu.
Status finishInterruptedRestoresLocked(Database& db) {
  Status result = ok();
  std::error_code ec;
  std::vector<fs::path> journals;
  for (auto it = fs::directory_iterator(productSysDir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kWorkPrefix)) continue;
    if (name.ends_with(std::string(kJournalSuffix) + ".part")) {
      // Never complete, so never committed against.
      std::error_code rm;
      fs::remove(it->path(), rm);
    } else if (name.ends_with(kJournalSuffix)) {
      journals.push_back(it->path());
    }
  }
  for (const auto& path : journals) {
    auto journal = RestoreJournal::takeOver(path);
    if (!journal) {
      if (result) result = std::unexpected(journal.error());
      continue;
    }
    if (!*journal) continue;  // its restore is still running in another process
    auto plan = (*journal)->read();
    if (!plan) {
      if (result) result = std::unexpected(plan.error());
      continue;
    }
    auto pending = isPending(db, plan->work);
    if (!pending) {
      if (result) result = std::unexpected(pending.error());
      continue;
    }
    if (*pending) {
      if (auto s = carryOutFolderPlan(*plan); !s) {
        if (result) result = s;
        continue;
      }
      if (auto s = clearPending(db, plan->work); !s) {
        if (result) result = s;
        continue;
      }
    }
    (*journal)->discard();
    std::error_code rm;
    fs::remove_all(plan->work, rm);
  }
  removeLeftoverWorkDirs();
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
  ZipEntryRules rules;
  rules.prefix = kDataPrefix;
  rules.paths = ZipPathRules{};
  auto entries = listZipEntries(z, rules);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    const fs::path path = target / e.path;
    if (e.folder) {
      if (auto s = makeDirs(path); !s) return std::unexpected(s.error());
      continue;
    }
    if (auto s = makeDirs(path.parent_path()); !s) return std::unexpected(s.error());
    // Executable bits are kept; the owner can always read and write what is restored.
    const unsigned permissions = (e.mode & 07777) ? ((e.mode & 0755) | 0600) : 0644;
    if (auto s = writeZipEntryFile(z, e, path, permissions, &budget); !s) return std::unexpected(s.error());
  }
  return !entries->empty();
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

  // Every check that can fail comes before the transaction: after the
  // commit only renames remain.
  for (const auto* s : apply) {
    if (auto fits = checkSnapshotID(*s); !fits) return std::unexpected(fits.error());
    if (auto fits = checkSnapshotTexts(*s); !fits) return std::unexpected(fits.error());
  }
  auto plan = planAppFolders(extracted, apply, mode == kRestoreReplace);
  if (!plan) return std::unexpected(plan.error());
  auto journal = RestoreJournal::write(*plan);
  if (!journal) return std::unexpected(journal.error());
  step("journaled");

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
      if (auto r = markPending(conn, plan->work); !r) return r;
      return run(conn, "COMMIT");
    };
    auto done = body();
    if (!done) (void)run(conn, "ROLLBACK");
    return done;
  });
  if (!written) {
    journal->discard();
    return std::unexpected(written.error());
  }
  step("committed");

  // A failure from here on leaves the journal: the next start finishes the swaps.
  if (auto s = carryOutFolderPlan(*plan); !s) return std::unexpected(s.error());
  if (auto s = clearPending(db, plan->work); !s) return std::unexpected(s.error());
  step("cleared");
  journal->discard();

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
  // What an earlier restore owes comes first: its folders are those this one swaps.
  (void)finishInterruptedRestoresLocked(db);
  auto work = WorkDir::make();
  if (!work) return std::unexpected(work.error());
  const fs::path extracted = work->path() / "data";
  if (auto s = makeDirs(extracted); !s) return std::unexpected(s.error());
  auto any = extractGeneralBackupFiles(path, extracted);
  if (!any) return std::unexpected(any.error());
  if (!*any) return fail("backup geral sem dados locais do Quorvel");
  return applyGeneralBackupRestore(db, extracted, fs::path(path).filename().string(), *mode);
}

Status finishInterruptedGeneralRestores(Database& db) {
  std::lock_guard lock(restoreMu);
  return finishInterruptedRestoresLocked(db);
}

void setGeneralRestoreStepHook(std::function<void(std::string_view step)> hook) { stepHook() = std::move(hook); }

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
