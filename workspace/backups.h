#pragma once
// The per-app backup operations the front end calls. An app's IndexedDB can
// only be read and written by a page of the apps' origin, so a backup and a
// restore each end in a task page of the local server; an app with the data
// server keeps its data there instead, and its backups are the data server's.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalogue/database.h"
#include "core/launch/distribution_runtime.h"
#include "core/module.h"
#include "platform/desktop_opener.h"
#include "workspace/backup_archive.h"

namespace quorvel {

// The data server's database backups, handed in by the program once the data
// server is part of it. `uses` unset: an app uses them when it has the
// `data_server` skill; the others unset refuse for such an app.
struct DataServerBackups {
  std::function<Result<bool>(std::string_view appID)> uses;
  std::function<Result<std::vector<BackupInfo>>(std::string_view appID)> list;
  std::function<Status(std::string_view appID, std::string_view name)> remove;
  std::function<Status(std::string_view appID)> openFolder;
};

struct BackupDeps {
  // The catalogue; null when the process has none (every call then fails with its text).
  std::function<Database*()> db = [] { return static_cast<Database*>(nullptr); };
  const DistributionRuntime* distribution = nullptr;
  // The local server's base address; unset or empty: no local server.
  std::function<std::string()> serverBaseURL;
  DesktopOpener* opener = nullptr;  // null: the system's
  DataServerBackups dataServer;
  // Tells every window showing the app ("*": every app) that its data or files
  // were restored, so that it loads its page again; unset: nobody is told.
  std::function<void(std::string_view appID)> appRestored;
};

inline constexpr std::string_view kUsesDataServerText =
    "este aplicativo usa servidor de dados; use o backup do servidor de dados";
inline constexpr std::string_view kNoLocalServerText = "servidor local indisponível";
inline constexpr std::string_view kInvalidBackupText = "backup inválido";
// Ends the name of the backup a restore page makes of the data it replaces.
inline constexpr std::string_view kSafetyBackupMark = "_antes-da-restauracao";

class BackupOperations {
 public:
  explicit BackupOperations(BackupDeps deps);

  Result<std::vector<BackupInfo>> ListBackups(std::string_view appID);
  Result<std::string> RunIndexedDBBackup(std::string_view appID);
  Result<BackupInfo> CreateBackupFromIndexedDBPayload(std::string_view appID, std::string_view exportBytes);
  // The same archive, named as the copy a restore page saved of the databases
  // it was about to replace.
  Result<BackupInfo> CreateSafetyBackup(std::string_view appID, std::string_view exportBytes);
  Result<std::string> ReadBackupIndexedDBPayload(std::string_view appID, std::string_view fileName);
  Result<std::string> RestoreBackup(std::string_view appID, std::string_view fileName);
  Status DeleteBackup(std::string_view appID, std::string_view fileName);
  Status OpenBackupFolder(std::string_view appID);
  // The names the task pages take as the app's databases (none on failure).
  Result<std::vector<std::string>> ListAppIndexedDBNames(std::string_view appID);
  // After a restore of the app's data or files: its open windows reload their
  // page, which could otherwise keep the old state and write it back.
  void ReloadAppWindows(std::string_view appID);
  const BackupDeps& deps() const { return deps_; }

 private:
  Database& db();
  Result<bool> usesDataServer(const std::string& id);
  Result<std::string> serverBase();

  BackupDeps deps_;
  Database noCatalogue_;
};

// The operations above as the window calls them; none refuses in a
// distribution, whose embedded app backs up through them too.
std::vector<Operation> backupOperationList(std::shared_ptr<BackupOperations> operations);

}  // namespace quorvel
