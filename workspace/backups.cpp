/*
 * Runs an app's backups either through the data server's functions or through local archives and a
 * task page. The listing, deleting and folder calls ask which side holds the app's data and go
 * there alone. A backup or restore of IndexedDB takes two steps: the call here returns a page
 * address carrying a task token, and that page then moves the data. App ids are normalized before
 * they reach a path, an address or a token. Errors go back to the caller as results.
 */
#include "workspace/backups.h"

#include "base/identifier.h"
#include <unistd.h>

#include "base/paths.h"
#include "base/time_stamp.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/server/server_addresses.h"
#include "workspace/indexeddb_names.h"
#include "workspace/task_tokens.h"
#include "workspace/versions.h"

namespace quorvel {
namespace {

// Given when an app counts as using the data server but the function needed for the call is unset.
// The call stops there and does not fall back to local backups.
constexpr std::string_view kNoDataServerText = "servidor de dados indisponível";

}  // namespace

BackupOperations::BackupOperations(BackupDeps deps) : deps_(std::move(deps)) {}

// The catalogue is asked for again on each call, so one that appears or goes away later is
// noticed. Without one, the member `noCatalogue_` stands in, so callers get a reference in either
// case.
Database& BackupOperations::db() {
  Database* db = deps_.db ? deps_.db() : nullptr;
  return db ? *db : noCatalogue_;
}

// A set `uses` function decides alone, without a look at the catalogue. Otherwise the app is
// looked up first, so a failed lookup returns its own error before the skill is asked about.
Result<bool> BackupOperations::usesDataServer(const std::string& id) {
  if (deps_.dataServer.uses) return deps_.dataServer.uses(id);
  if (auto app = db().getApp(id); !app) return std::unexpected(app.error());
  return AppHasSkill(db(), deps_.distribution, id, kDataServerSkill.key);
}

Result<std::string> BackupOperations::serverBase() {
  std::string base = deps_.serverBaseURL ? deps_.serverBaseURL() : std::string();
  // A task page needs the server's own origin: a bare path would open in the front end's.
  if (trimSpace(base).empty()) return fail(std::string(kNoLocalServerText));
  // Only the test is trimmed; the address goes back as it was given.
  return base;
}

Result<std::vector<BackupInfo>> BackupOperations::ListBackups(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto uses = usesDataServer(id);
  if (!uses) return std::unexpected(uses.error());
  if (*uses) {
    if (!deps_.dataServer.list) return fail(std::string(kNoDataServerText));
    return deps_.dataServer.list(id);
  }
  return listLocalBackups(id);
}

Result<std::string> BackupOperations::RunIndexedDBBackup(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto uses = usesDataServer(id);
  if (!uses) return std::unexpected(uses.error());
  if (*uses) return fail(std::string(kUsesDataServerText));
  // Needed even after `usesDataServer`, whose `uses` function may answer for an app the catalogue
  // does not have.
  if (auto app = db().getApp(id); !app) return std::unexpected(app.error());
  auto base = serverBase();
  if (!base) return std::unexpected(base.error());
  // Issued last, so a call refused by the checks above leaves no token behind.
  auto token = issueTaskToken(TaskKind::Backup, id);
  if (!token) return std::unexpected(token.error());
  return backupURLForApp(*base, id) + "?token=" + *token;
}

Result<BackupInfo> BackupOperations::CreateBackupFromIndexedDBPayload(std::string_view appID,
                                                                      std::string_view exportBytes) {
  const std::string id = normalizeIdentifier(appID);
  if (auto app = db().getApp(id); !app) return std::unexpected(app.error());
  return writeBackupArchive(id, exportBytes);
}

// Once the archive is written the call succeeds: if the marked name cannot be claimed or the
// rename fails, the archive keeps its ordinary name and is returned under it.
Result<BackupInfo> BackupOperations::CreateSafetyBackup(std::string_view appID, std::string_view exportBytes) {
  const std::string id = normalizeIdentifier(appID);
  auto info = CreateBackupFromIndexedDBPayload(id, exportBytes);
  if (!info) return info;
  // Named like any backup of the app, so it lists by date, and marked as the
  // copy a restore took of what it replaced.
  const fs::path dir = backupDirPath(id);
  const std::string stem = id + "_" + fileStamp() + std::string(kSafetyBackupMark);
  // Attempt 0 gives the stem plus ".zip"; attempt 1 gives "_2.zip", attempt 2 "_3.zip".
  auto name = claimFreshFileName(dir, [&](int attempt) {
    return stem + (attempt == 0 ? "" : "_" + std::to_string(attempt + 1)) + ".zip";
  });
  if (!name) return info;
  std::error_code ec;
  // The rename takes over the claimed name; if it fails, the claimed entry is removed so that no
  // stray file is left beside the archive.
  fs::rename(dir / info->name, dir / *name, ec);
  if (ec) {
    ::unlink((dir / *name).c_str());
    return info;
  }
  info->name = *name;
  return info;
}

Result<std::string> BackupOperations::ReadBackupIndexedDBPayload(std::string_view appID, std::string_view fileName) {
  return readBackupExport(normalizeIdentifier(appID), fileName);
}

// Puts back the app's files and returns the address of the page that restores its databases. The
// name, the archive and the server address are checked before anything changes, and the snapshot
// comes before the first file is written, since the way back depends on it.
Result<std::string> BackupOperations::RestoreBackup(std::string_view appID, std::string_view fileName) {
  const std::string id = normalizeIdentifier(appID);
  const std::string name = safeFileName(fileName);
  if (name.empty()) return fail(std::string(kInvalidBackupText));
  auto dir = ensureAppDir(id);
  if (!dir) return std::unexpected(dir.error());
  auto archive = ZipReader::open(*dir / "backup" / name);
  if (!archive) return std::unexpected(archive.error());
  auto base = serverBase();
  if (!base) return std::unexpected(base.error());
  auto saved = createVersionSnapshotWithObservation(id, "");
  if (!saved) return std::unexpected(saved.error());
  const std::filesystem::path path = *dir / "backup" / name;
  if (auto restored = restoreBackupFiles(*dir, archive->get(), ExtractionBudget::forArchive(path, *dir)); !restored) {
    // A restore stopped half way gives the app back as it was.
    (void)putBackVersion(id, *saved);
    // The result of putting the version back is dropped; the caller gets the error that stopped
    // the restore.
    return std::unexpected(restored.error());
  }
  // The subject joins app and file name, while a backup's token takes the app alone.
  auto token = issueTaskToken(TaskKind::Restore, restoreTaskSubject(id, name));
  if (!token) return std::unexpected(token.error());
  // Joined with "&" because this address already has a query; the backup page's has none and takes
  // "?".
  return restoreURLForApp(*base, id, name) + "&token=" + *token;
}

Status BackupOperations::DeleteBackup(std::string_view appID, std::string_view fileName) {
  const std::string id = normalizeIdentifier(appID);
  auto uses = usesDataServer(id);
  if (!uses) return std::unexpected(uses.error());
  if (*uses) {
    if (!deps_.dataServer.remove) return fail(std::string(kNoDataServerText));
    return deps_.dataServer.remove(id, fileName);
  }
  return deleteLocalBackup(id, fileName);
}

Status BackupOperations::OpenBackupFolder(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto uses = usesDataServer(id);
  if (!uses) return std::unexpected(uses.error());
  if (*uses) {
    if (!deps_.dataServer.openFolder) return fail(std::string(kNoDataServerText));
    return deps_.dataServer.openFolder(id);
  }
  const auto dir = backupDirPath(id);
  // Made first, so the folder opens even for an app that has no backup yet.
  if (auto s = makeDirs(dir); !s) return s;
  DesktopOpener& opener = deps_.opener ? *deps_.opener : systemDesktopOpener();
  return opener.openPath(dir);
}

Result<std::vector<std::string>> BackupOperations::ListAppIndexedDBNames(std::string_view appID) {
  // The qualifier is needed: a bare name would find this member instead of the free function.
  return quorvel::ListAppIndexedDBNames(db(), appID);
}

void BackupOperations::ReloadAppWindows(std::string_view appID) {
  if (!deps_.appRestored) return;
  // "*" stands for every app and is not an identifier, so it skips the normalizing.
  deps_.appRestored(appID == "*" ? std::string("*") : normalizeIdentifier(appID));
}

std::vector<Operation> backupOperationList(std::shared_ptr<BackupOperations> operations) {
  // The lambda holds the shared pointer, so the operations live as long as any copy of it.
  // `CreateSafetyBackup` is not in the list below, so the window cannot call it by name.
  auto self = [ops = std::move(operations)]() -> BackupOperations& { return *ops; };
  return {
      op<&BackupOperations::ListBackups>("ListBackups", self),
      op<&BackupOperations::RunIndexedDBBackup>("RunIndexedDBBackup", self),
      op<&BackupOperations::CreateBackupFromIndexedDBPayload>("CreateBackupFromIndexedDBPayload", self),
      op<&BackupOperations::ReadBackupIndexedDBPayload>("ReadBackupIndexedDBPayload", self),
      op<&BackupOperations::RestoreBackup>("RestoreBackup", self),
      op<&BackupOperations::DeleteBackup>("DeleteBackup", self),
      op<&BackupOperations::OpenBackupFolder>("OpenBackupFolder", self),
      op<&BackupOperations::ListAppIndexedDBNames>("ListAppIndexedDBNames", self),
      op<&BackupOperations::ReloadAppWindows>("ReloadAppWindows", self),
  };
}

}  // namespace quorvel
