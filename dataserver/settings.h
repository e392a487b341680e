#pragma once
// Each data-server app's settings (catalogue rows "data_server.<id>"), its
// default port, and the records that carry settings and state to the other
// data-server operations and to the front end.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/catalogue/database.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {

inline constexpr std::string_view kDataServerModeServer = "server";
inline constexpr std::string_view kDataServerModeInactive = "inactive";

struct DataServerConfig {
  std::string app_id;
  std::string mode;
  std::string server_url;
  int port = 0;
  bool network_access = false;
};

struct DataServerStatus {
  std::string app_id;
  std::string mode;
  std::string server_url;
  int port = 0;
  bool network_access = false;
  bool active = false;
  std::string local_url;
  std::string network_url;
  std::string api_url;
  std::string php_path;
  std::string api_dir;
  std::string message;
  std::string error;
};

OrderedJson toJson(const DataServerConfig& config);
OrderedJson toJson(const DataServerStatus& status);

// A stable port from 62000 to 64499 for the app.
int dataServerDefaultPort(std::string_view appID);
// "server" stays; everything else (a legacy "client" included) is "inactive".
std::string normalizeDataServerMode(std::string_view mode);

// The program's own place for PHP, created when asked for.
std::filesystem::path dataServerPHPRootDir();
std::filesystem::path dataServerPHPPath();

// The stored settings with the mode only trimmed and lower-cased.
Result<DataServerConfig> loadStoredDataServerConfig(Database& db, std::string_view appID);
Result<DataServerConfig> loadDataServerConfig(Database& db, std::string_view appID);
Status ensureDefaultDataServerConfig(Database& db, std::string_view appID);
// Turns the server on, with local-network access.
Status activateDataServerConfig(Database& db, std::string_view appID);
Status deactivateDataServerConfig(Database& db, std::string_view appID);
Status ensureDataServerSkillAvailable(Database& db, const DistributionRuntime* distribution, std::string_view appID);

// The computer's address on the local network, or empty; unset: firstLANIPv4 of the system.
using LANAddressFinder = std::function<std::string()>;
DataServerStatus dataServerStatusFromConfig(std::string_view appID, std::string_view mode, std::string_view serverURL,
                                            int port, bool networkAccess, const LANAddressFinder& lanAddress = {});

Status validateDataServerURL(std::string_view text);

}  // namespace quorvel
