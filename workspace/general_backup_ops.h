#pragma once
// The general backup and restore as the front end and the local server call
// them, with their two task pages and payload routes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"
#include "platform/window_shell.h"
#include "workspace/backups.h"
#include "workspace/general_restore.h"

namespace quorvel {

class GeneralBackupOperations {
 public:
  GeneralBackupOperations(BackupDeps deps, std::function<WindowShell*()> shell);

  Result<std::string> RunGeneralBackup();
  Result<std::string> CreateGeneralBackup();
  Result<std::string> CreateGeneralBackupFromIndexedDBPayload(std::string_view payload);
  Result<std::string> SelectGeneralBackupFile();
  Result<GeneralBackupRestoreReport> RestoreGeneralBackup(std::string_view archivePath, std::string_view mode);
  Result<std::string> PrepareGeneralRestore(std::string_view archivePath);
  Result<std::string> StageGeneralBackupFile(std::string_view archivePath);
  Result<std::string> ReadGeneralBackupIndexedDBPayload(std::string_view stagedName);
  Result<std::string> RestoreGeneralBackupAndReadIndexedDBPayload(std::string_view stagedName);
  // The general backup task page's address, with the token of one run.
  Result<std::string> GeneralBackupURL();
  // The distribution rule for the routes, which the operation table does not pass.
  Status unlocked() const;

 private:
  Database* catalogue();
  void reloadAppWindows();

  BackupDeps deps_;
  std::function<WindowShell*()> shell_;
  Database noCatalogue_;
};

// Every operation above refuses inside a distribution.
std::vector<Operation> generalBackupOperationList(std::shared_ptr<GeneralBackupOperations> operations);

std::string generalBackupPageHtml(std::string_view token);
std::string generalRestorePageHtml(std::string_view stagedName, std::string_view token);

// "/__quorvel__/backup-general", "/__quorvel__/api/backup-general",
// "/__quorvel__/restore-general" and "/__quorvel__/api/restore-data-general".
std::vector<ServerRoute> generalBackupRoutes(std::shared_ptr<GeneralBackupOperations> operations);

}  // namespace quorvel
