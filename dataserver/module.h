#pragma once
// The data server's share of the program: the managed files written when a
// data-server app's source is saved or the skill is turned on, the app's PHP
// server (the data server, or a plain PHP app's) with its operations, the
// local server's PHP road and the start of an app window.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/database.h"
#include "core/launch/distribution_runtime.h"
#include "core/module.h"
#include "core/server/app_secrets.h"
#include "core/server/page_origin.h"
#include "dataserver/database_backups.h"
#include "dataserver/settings.h"
#include "platform/desktop_opener.h"
#include "platform/host_firewall.h"
#include "platform/powershell_host.h"
#include "platform/window_shell.h"

namespace quorvel {

class Executor;

// The database backups of data-server apps, as the per-app backup operations
// take them for such apps.
struct DataServerBackupHooks {
  std::function<Result<bool>(std::string_view appID)> uses;
  std::function<Result<std::vector<DatabaseBackup>>(std::string_view appID)> list;
  std::function<Status(std::string_view appID, std::string_view name)> remove;
  std::function<Status(std::string_view appID)> openFolder;
};

struct DataServerDeps {
  std::function<Database*()> db;  // null until the catalogue is open
  const DistributionRuntime* distribution = nullptr;
  // Runs the watchers of the PHP processes; unset: their ends go unnoticed.
  std::shared_ptr<Executor> executor = nullptr;
  // The local server's origin ("http://127.0.0.1:<port>"), trusted by the data API.
  std::function<std::string()> localServerOrigin = nullptr;
  std::function<void(std::string)> setLaunchError = nullptr;
  std::function<void(std::string_view)> log = nullptr;
  DesktopOpener* opener = nullptr;  // unset: the system's
  LANAddressFinder lanAddress = nullptr;
  // The window, for the questions of a start and the PHP offer; unset or
  // null: nobody to ask.
  std::function<WindowShell*()> shell = nullptr;
  // The program's own arguments, to open the same window again after a PHP installation.
  std::function<std::vector<std::string>()> arguments = nullptr;
  PowerShellHost* powershell = nullptr;  // unset: the system's
  HostFirewall* firewall = nullptr;      // unset: the system's
  // The skill routes' rule for a page's Origin, which the data-server routes
  // share; unset: only the local server's own pages and native callers.
  std::function<PageOriginVerdict(const HttpRequest&)> pageOrigin = nullptr;
  // The apps' secrets, which the data-server routes take the calling app
  // from; null: only bound sites' pages are answered.
  std::shared_ptr<const AppSecrets> secrets = nullptr;
  // Readies an app's index.php right before it is served (the metadata
  // header of an imported app); unset: served as it is.
  std::function<Status(const std::filesystem::path& indexPHP)> prepareEntry = nullptr;
};

// The data server's module (its page origins: those of its running servers'
// pages) and what the other modules take from it.
struct DataServer {
  Module module;
  DataServerBackupHooks backups;
  // The loopback base address of an app's PHP server, starting one when none
  // answers: what its "index.php" entry relays to.
  std::function<Result<std::string>(std::string_view appID)> appBaseURL;
};
DataServer makeDataServer(DataServerDeps deps);
// Its module alone.
Module dataServerModule(DataServerDeps deps);

}  // namespace quorvel
