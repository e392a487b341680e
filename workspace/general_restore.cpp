/*
 * Restores a general backup in one of three modes. restoreGeneralBackup checks the archive, takes
 * restoreMu, tries to finish what an earlier restore left, unpacks into a work folder and calls
 * applyGeneralBackupRestore. That one compares the backup's apps with the current ones, records
 * the folder swaps in a journal, changes the rows in one transaction and only then moves folders,
 * so a run cut short after the commit can be finished later. The staging functions keep a copy of
 * a chosen archive under a generated name, by which a later call reads or restores it.
 */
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
#include "workspace/general_restore_steps.h"

namespace quorvel {

using namespace restore_steps;

namespace {

// The slash belongs to the test: "appdata2/x" isn't data. This is kGeneralBackupDataPrefix with
// "/" added, and the two have to stay in step, or backups written by this program would be refused
// on restore.
constexpr std::string_view kDataPrefix = "appdata/";

std::function<void(std::string_view)>& stepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Fills the two "%d" in order: once the first is replaced by digits, the same search finds the
// second. The text must hold both, as a replace at npos throws.
std::string formatCount(std::string text, std::int64_t first, std::int64_t second) {
  const auto at = text.find("%d");
  text.replace(at, 2, std::to_string(first));
  const auto next = text.find("%d");
  text.replace(next, 2, std::to_string(second));
  return text;
}

Status removeStaleStaged(const fs::path& stage) {
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::error_code ec;
  for (auto it = fs::directory_iterator(stage, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("general-restore-") || !name.ends_with(".zip")) continue;
    std::error_code t;
    // last_write_time returns the earliest possible time on an error, which would pass as old; the
    // test of `t` after it keeps such a file.
    if (it->is_regular_file(t) && it->last_write_time(t) < limit && !t) fs::remove(it->path(), t);
  }
  return ok();
}

// Entry "appdata/sys/quorvel.db" lands at "sys/quorvel.db" below the target, where
// applyGeneralBackupRestore looks for it. False means that no entry lay under the prefix. One
// budget runs through all files, so it counts for the archive as a whole.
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
    // A stored 0555 gives (0555 & 0755) | 0600 = 0755, and 0777 gives 0755 too; with no permission
    // bits stored it is 0644.
    if (auto s = writeZipEntryFile(z, e, path, permissions, &budget); !s) return std::unexpected(s.error());
  }
  return !entries->empty();
}

}  // namespace

void restore_steps::step(std::string_view name) {
  if (stepHook()) stepHook()(name);
}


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

// Looks at entry names only and unpacks nothing, so a wrong file is refused cheaply. Both the
// metadata entry and at least one entry below the data prefix are required.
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
    // The size test keeps a bare "appdata/" folder entry from counting as data.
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
    // The folder itself stays but what is in it goes, so `target` has to be a folder used for
    // nothing else.
    for (auto it = fs::directory_iterator(target, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
  return extracted;
}

// Expects a normalized mode, as the comparisons are exact, and a caller that holds restoreMu, as
// restoreGeneralBackup does.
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
  // With apps a and b present and b and c in the backup, replace counts 2 added and 2 removed,
  // add-missing 1 added and 1 skipped, merge 1 added and 1 updated.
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
    // IMMEDIATE takes the write lock at the start, so a busy catalogue fails here and not halfway
    // through the deletes.
    if (auto s = sql::exec(conn, "BEGIN IMMEDIATE"); !s) return s;
    // Gathering the work in one lambda gives its many early returns, a failed COMMIT included, a
    // single place for the ROLLBACK.
    auto body = [&]() -> Status {
      if (mode == kRestoreReplace) {
        // Rows that name an app go before the app itself. The prefixes are compared by substr with
        // their exact lengths, 11 and 12 characters, because in LIKE the "_" would match any
        // character.
        for (auto statement : {"DELETE FROM requirements", "DELETE FROM app_skills", "DELETE FROM apps",
                         "DELETE FROM config WHERE substr(category, 1, 11) = 'remote_app.' OR "
                         "substr(category, 1, 12) = 'data_server.' OR category = 'distribution_port'"})
          if (auto s = sql::exec(conn, statement); !s) return s;
      } else if (mode == kRestoreMergeOverwrite) {
        // Only apps present on both sides are cleared first; a new app has nothing to clear, and
        // current apps missing from the backup keep their rows.
        for (const auto* s : apply) {
          if (!currentIDs.contains(s->app.id)) continue;
          if (auto r = sql::exec(conn, "DELETE FROM requirements WHERE app_id = ?1", {s->app.id}); !r) return r;
          if (auto r = sql::exec(conn, "DELETE FROM app_skills WHERE app_id = ?1", {s->app.id}); !r) return r;
          if (auto r = deleteCurrentAppSpecificConfig(conn, s->app.id); !r) return r;
        }
      }
      for (const auto* s : apply)
        if (auto r = insertGeneralBackupSnapshot(conn, *s, now); !r) return r;
      // The mark commits or rolls back together with the rows, so finding it in the catalogue
      // means that these folder swaps are still owed.
      if (auto r = markPending(conn, plan->work); !r) return r;
      return sql::exec(conn, "COMMIT");
    };
    auto done = body();
    if (!done) (void)sql::exec(conn, "ROLLBACK");
    return done;
  });
  if (!written) {
    // The rows are as before, so the swaps must not happen and their record goes.
    journal->discard();
    return std::unexpected(written.error());
  }
  step("committed");

  // A failure from here on leaves the journal: the next start finishes the swaps.
  if (auto s = carryOutFolderPlan(*plan); !s) return std::unexpected(s.error());
  // The mark goes first, then the journal: the other way round, a stop in between would leave a
  // mark whose swaps are no longer recorded.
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
  // Done before the lock, so a wrong file is refused without waiting for a running restore.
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
  // removeStaleStaged knows its files by this prefix and suffix; a name made otherwise would stay
  // in the stage folder.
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
  // A backup without this entry isn't an error: the reader gets the empty export text.
  if (index < 0) return std::string(kEmptyExport);
  return readZipEntry(z, static_cast<zip_uint64_t>(index), kBackupExportEntry, kBackupExportLimit);
}

Result<std::string> restoreStagedGeneralBackup(Database& db, std::string_view stagedName) {
  const std::string name = safeFileName(stagedName);
  if (name.empty()) return fail("backup geral inválido");
  auto scratch = ScratchDir::make("quorvel-general-stage-");
  if (!scratch) return std::unexpected(scratch.error());
  // The restore reads a private copy, gone again with the scratch folder; the staged archive stays
  // where it is, and its name becomes the report's backup_name.
  const fs::path copy = scratch->path() / name;
  if (auto s = copyFileContents(generalBackupStageDir() / name, copy); !s) return std::unexpected(s.error());
  auto report = restoreGeneralBackup(db, copy.string(), kRestoreReplace);
  if (!report) return std::unexpected(report.error());
  return std::string(kEmptyExport);
}

}  // namespace quorvel
