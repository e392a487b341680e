#pragma once
// The database backups of a data-server app: files ending ".sqlite" in its
// "api/backup" folder that the data API writes and restores. Listing, deleting
// and opening the folder work on the files; making and restoring one ask the
// app's data API, whose server is made to run first. Older settings in mode
// "client" keep the backups on the remote data server instead.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "dataserver/php_server.h"
#include "dataserver/settings.h"
#include "platform/desktop_opener.h"

namespace quorvel {

inline constexpr std::string_view kNotDataServerAppText = "aplicativo não usa servidor de dados";
inline constexpr std::string_view kInvalidDatabaseBackupText = "backup inválido";

struct DatabaseBackup {
  std::string name;
  std::string created_at;  // day/month/year hours:minutes, local time
  std::int64_t size_bytes = 0;
};
OrderedJson toJson(const DatabaseBackup& backup);

// The cleaned name (last path element) when it names a database backup, else empty.
std::string validDataServerBackupName(std::string_view name);
// The folder's database backups, newest name first; a missing folder has none.
Result<std::vector<DatabaseBackup>> listLocalDataServerBackups(std::string_view appID);

struct DataServerBackupUse {
  bool uses = false;
  DataServerConfig stored;  // as stored; empty for an app without the skill
};

class DatabaseBackupOperations {
 public:
  DatabaseBackupOperations(std::shared_ptr<PHPServerSlot> slot, DesktopOpener* opener);

  // Whether the app keeps its data in the data server, with its stored settings.
  Result<DataServerBackupUse> appUsesDataServerBackups(std::string_view appID);
  Result<std::vector<DatabaseBackup>> listDataServerBackups(std::string_view appID, const DataServerConfig& stored);
  Status deleteDataServerBackup(std::string_view appID, std::string_view name, const DataServerConfig& stored);
  Status openDataServerBackupFolder(std::string_view appID, const DataServerConfig& stored);

  Result<DatabaseBackup> CreateDataServerBackup(std::string_view appID);
  Status RestoreDataServerBackup(std::string_view appID, std::string_view name);

  PHPServerSlot& slot() { return *slot_; }

 private:
  std::shared_ptr<PHPServerSlot> slot_;
  DesktopOpener* opener_;
};

}  // namespace quorvel
