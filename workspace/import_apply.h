#pragma once
// Turning an inspected file into a new app or into an existing app's new
// content: a page is saved as its source, a backup is copied into its backup
// folder and restored, an archive is extracted. The previous content is kept
// as a version first and the entry file's header names the app.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/module.h"
#include "platform/window_shell.h"
#include "workspace/backups.h"
#include "workspace/import_inspection.h"

namespace quorvel {

struct ImportResult {
  std::string app_id;
  std::string app_name;
  std::string source_kind;
  std::string restore_url;  // backups only
};
OrderedJson toJson(const ImportResult& result);

inline constexpr std::string_view kNoIndexWrittenText = "o ZIP selecionado não gerou index.html na raiz do app";

// The open-file dialog of the import; cancelling gives an empty path.
Result<std::string> SelectImportFile(WindowShell& shell);

// Copies the file into the app's backup folder as "<id>_<stamp>_import.zip"
// (then "_import2", "_import3"...: a copy made earlier is never replaced) and
// gives the copy's file name. A copy that fails half-way is removed.
Result<std::string> copyImportedBackupToApp(std::string_view appID, std::string_view sourcePath);

// Replaces the app folder's content by the archive's files below its root,
// after keeping the old content as a version. Entries that would land outside
// the folder or in its reserved folders (any letter case) are passed over.
Status extractArchiveIntoApp(std::string_view appID, const ImportInspection& inspection);

// Gives the restore page's address for a backup, else empty.
Result<std::string> applyImportedFileToApp(const CatalogueContext& catalogue, BackupOperations& backups,
                                           std::string_view appID, std::string_view name,
                                           std::string_view description, const ImportInspection& inspection);

Result<ImportResult> ImportNewAppFile(const CatalogueContext& catalogue, BackupOperations& backups,
                                      std::string_view path, std::string_view name, std::string_view appID,
                                      std::string_view description);
Result<ImportResult> ImportFileIntoApp(const CatalogueContext& catalogue, BackupOperations& backups,
                                       std::string_view appID, std::string_view path);

// The import operations as the window calls them: choosing a file and both
// imports refuse inside a distribution, the inspection reads only.
std::vector<Operation> importOperationList(std::function<WindowShell*()> shell,
                                           std::function<CatalogueContext()> catalogue,
                                           std::shared_ptr<BackupOperations> backups);

}  // namespace quorvel
