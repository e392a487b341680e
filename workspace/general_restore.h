#pragma once
// The general restore: the apps of a general backup brought back into the
// catalogue and the apps folder, in one of three modes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/catalogue/database.h"

namespace quorvel {

inline constexpr std::string_view kRestoreReplace = "replace";
inline constexpr std::string_view kRestoreAddMissing = "add-missing";
inline constexpr std::string_view kRestoreMergeOverwrite = "merge-overwrite";
inline constexpr std::string_view kEmptyExport = R"({"databases":[]})";

struct GeneralBackupRestoreReport {
  std::string mode;
  std::string backup_name;
  std::int64_t added = 0;
  std::int64_t updated = 0;
  std::int64_t removed = 0;
  std::int64_t skipped = 0;
  std::string message;
  std::string restored_at;
};
OrderedJson toJson(const GeneralBackupRestoreReport& report);

struct GeneralBackupConfigRow {
  std::string category;
  std::string item;
  std::string value;
};

// One app as the backup's catalogue holds it.
struct GeneralBackupAppSnapshot {
  ManagedApp app;
  std::vector<Requirement> requirements;
  std::vector<std::string> skills;
  std::vector<GeneralBackupConfigRow> config;
};

// Trimmed and lower-cased; empty is "replace"; anything but the three refused.
Result<std::string> normalizeGeneralRestoreMode(std::string_view text);

// Looks at the entry names only: the metadata entry and one below "appdata/".
Status validateGeneralBackupFile(const std::filesystem::path& archive);

// Unpacks the entries below "appdata/" whose path stays inside the target.
// Files get (mode & 0755) | 0600, folders 0755; link entries are passed over
// and nothing is ever written through a link. Whether anything was written.
Result<bool> extractGeneralBackupFiles(const std::filesystem::path& archive, const std::filesystem::path& target);

// The backup's catalogue is outside input: it is opened defensive, with
// trusted_schema, triggers and views off, and read strictly. A damaged file,
// or one without an `apps` table holding ids and names, is refused with
// "falha ao ler apps do backup: <cause>"; the other tables and columns an
// older catalogue lacks are first added to the file, which must be the
// restore's own copy.
Result<std::vector<GeneralBackupAppSnapshot>> loadGeneralBackupAppSnapshots(const std::filesystem::path& dbFile);

// Every check first (ids, texts, the unpacked folders), then the catalogue's
// work in one transaction, then the folders: each applied app's folder,
// unpacked beside the apps folder, is swapped in by one rename, so a folder
// is always either the old one or the new one, whole. The swaps still owed
// after the commit are kept in a journal until done.
Result<GeneralBackupRestoreReport> applyGeneralBackupRestore(Database& db, const std::filesystem::path& extracted,
                                                             std::string_view backupName, std::string_view mode);

// The whole restore of an archive; the work folder is removed on every way out.
Result<GeneralBackupRestoreReport> restoreGeneralBackup(Database& db, std::string_view archivePath,
                                                        std::string_view modeText);

// At start, before the catalogue is served: a restore that ended (killed)
// after its commit but before all its folder swaps is finished from its
// journal in "sys"; one that ended before its commit changed nothing and its
// journal goes. Work folders nothing needs any more are removed.
Status finishInterruptedGeneralRestores(Database& db);

// Called with each step of a restore's last phase ("journaled", "committed",
// "swapped", "removed", "cleared"), for tests that stop a restore there.
void setGeneralRestoreStepHook(std::function<void(std::string_view step)> hook);

// Validates the archive and copies it into the staging folder as
// "general-restore-<ns>.zip"; staged archives older than a day go first.
Result<std::string> stageGeneralBackupFile(std::string_view archivePath);
// "indexeddb-export.json" of a staged archive, or the empty export.
Result<std::string> readGeneralBackupIndexedDBPayload(std::string_view stagedName);
// A "replace" restore of a copy of the staged archive; the empty export.
Result<std::string> restoreStagedGeneralBackup(Database& db, std::string_view stagedName);

}  // namespace quorvel
