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
#include "base/descriptor.h"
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

namespace quorvel::restore_steps {
namespace {

constexpr std::string_view kWorkPrefix = "restore-";
constexpr std::string_view kJournalSuffix = ".journal";
// The catalogue row that a restore's transaction writes with its other rows:
// present, the commit happened and the journal's swaps are owed.
constexpr std::string_view kPendingCategory = "general_restore";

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

bool sameFolder(const fs::path& path, const FolderSwap& swap) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == swap.dev && st.st_ino == swap.ino;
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

}  // namespace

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

Result<RestoreJournal> RestoreJournal::write(const FolderPlan& plan) {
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
  if (const int code = writeAll(fd, text); code != 0) {
    ::unlink(part.c_str());
    return fail(systemErrorText("write", part, code));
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

Result<std::optional<RestoreJournal>> RestoreJournal::takeOver(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemErrorText("open", path));
  RestoreJournal j(path, fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::optional<RestoreJournal>();
  return std::optional<RestoreJournal>(std::move(j));
}

RestoreJournal::~RestoreJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderPlan> RestoreJournal::read() const {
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

void RestoreJournal::discard() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  (void)syncFolder(path_.parent_path());
  path_.clear();
}

Status markPending(sqlite3* db, const fs::path& work) {
  return sql::exec(db,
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
      [&](sqlite3* conn) { return sql::exec(conn, "DELETE FROM config WHERE category = ?1 AND item = ?2", {kPendingCategory, item}); });
}

Result<WorkDir> WorkDir::make() {
  const fs::path stage = generalBackupStageDir();
  std::string templ = (stage / (std::string(kWorkPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return fail(systemErrorText("mkdtemp", templ));
  return WorkDir(templ);
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // A journal still owed needs the unpacked folders: the next start finishes it.
  if (!path_.empty() && !fs::exists(journalPathFor(path_), ec)) fs::remove_all(path_, ec);
}

namespace {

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

}  // namespace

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

}  // namespace quorvel::restore_steps
