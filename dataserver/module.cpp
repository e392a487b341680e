#include "dataserver/module.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/executor.h"
#include "base/identifier.h"
#include "core/launch/launch_args.h"
#include "core/server/upstream_entry.h"
#include "dataserver/lan_access.h"
#include "dataserver/lan_address.h"
#include "dataserver/data_server_routes.h"
#include "dataserver/database_backups.h"
#include "dataserver/managed_files.h"
#include "dataserver/operations.h"
#include "dataserver/php_install_offer.h"
#include "dataserver/php_plain_files.h"
#include "dataserver/php_server.h"
#include "dataserver/php_supervisor.h"
#include "base/paths.h"
#include "dataserver/settings.h"
#include "core/catalogue/skill_definitions.h"

namespace quorvel {

namespace {


// A port that is given must be a whole number: another value is refused, not
// read as "keep the stored port".
Result<DataServerConfig> configFromJson(const Json& j) {
  DataServerConfig c;
  if (!j.is_object()) return c;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.app_id = text("app_id");
  c.mode = text("mode");
  c.server_url = text("server_url");
  if (auto it = j.find("port"); it != j.end() && !it->is_null() && !it->is_number_integer())
    return fail("porta do servidor de dados inválida");
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) {
    auto v = it->is_number_unsigned() && it->get<unsigned long long>() > 1'000'000 ? 1'000'000 : it->get<long long>();
    // Out of range stays out of range, to be refused as such.
    c.port = v < 0 ? 0 : (v > 1'000'000 ? 1'000'000 : static_cast<int>(v));
  }
  if (auto it = j.find("network_access"); it != j.end() && it->is_boolean()) c.network_access = it->get<bool>();
  return c;
}

// The window's message boxes, kept on top as the user must answer them first.
std::function<bool(const std::string&, const std::string&)> questionBox(std::function<WindowShell*()> shell) {
  return [shell](const std::string& title, const std::string& text) {
    WindowShell* w = shell ? shell() : nullptr;
    if (!w) return false;
    auto pressed = w->messageBox(
        {.title = title, .message = text, .kind = MessageBoxKind::question, .buttons = {}, .alwaysOnTop = true});
    return pressed && *pressed == "Sim";
  };
}

std::function<void(const std::string&, const std::string&)> infoBox(std::function<WindowShell*()> shell) {
  return [shell](const std::string& title, const std::string& text) {
    if (WindowShell* w = shell ? shell() : nullptr)
      (void)w->messageBox(
          {.title = title, .message = text, .kind = MessageBoxKind::info, .buttons = {}, .alwaysOnTop = true});
  };
}

// The hand-over to the PHP installer: the window closes a moment later, by
// the normal stop; without a window the process asks itself to end, as a
// termination signal does (main's stop, when it has one).
std::function<void()> quitSoon(std::function<WindowShell*()> shell, std::shared_ptr<Executor> executor) {
  return [shell, executor] {
    auto task = [shell] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (WindowShell* w = shell ? shell() : nullptr) w->quit();
      else std::raise(SIGTERM);
    };
    if (executor) executor->post(task);
    else task();
  };
}

LANAccessDeps lanAccessDeps(const DataServerDeps& deps) {
  return {.powershell = deps.powershell,
          .firewall = deps.firewall,
          .ask = questionBox(deps.shell),
          // As the scheme-links skill launches a link: the trimmed address to the desktop.
          .openSchemeURL = [opener = deps.opener](std::string_view uri) {
            return (opener ? *opener : systemDesktopOpener()).openUrl(trimSpace(uri));
          },
          .preferredIPv4 = [] { return preferredOutboundIPv4(); }};
}

PHPInstallOfferDeps phpOfferDeps(const DataServerDeps& deps) {
  PHPInstallOfferDeps offer;
  offer.powershell = deps.powershell;
  offer.ask = questionBox(deps.shell);
  offer.tell = infoBox(deps.shell);
  offer.executablePath = currentExecutablePath;
  offer.arguments = deps.arguments;
  offer.quit = quitSoon(deps.shell, deps.executor);
  return offer;
}

// Each call reads the app's stored settings afresh.
DataServerBackupHooks databaseBackupHooks(const std::shared_ptr<DatabaseBackupOperations>& backups) {
  return {
      .uses = [backups](std::string_view appID) -> Result<bool> {
        auto use = backups->appUsesDataServerBackups(appID);
        if (!use) return fail(use.error());
        return use->uses;
      },
      .list = [backups](std::string_view appID) -> Result<std::vector<DatabaseBackup>> {
        auto use = backups->appUsesDataServerBackups(appID);
        if (!use) return fail(use.error());
        return backups->listDataServerBackups(appID, use->stored);
      },
      .remove = [backups](std::string_view appID, std::string_view name) -> Status {
        auto use = backups->appUsesDataServerBackups(appID);
        if (!use) return fail(use.error());
        return backups->deleteDataServerBackup(appID, name, use->stored);
      },
      .openFolder = [backups](std::string_view appID) -> Status {
        auto use = backups->appUsesDataServerBackups(appID);
        if (!use) return fail(use.error());
        return backups->openDataServerBackupFolder(appID, use->stored);
      },
  };
}

// The addresses of the data server this process runs, bound to its app (a
// plain PHP app's server is no data server: its pages come through the local
// server).
std::vector<PageOrigin> runningDataServerOrigins(PHPServerSlot& slot) {
  const auto running = slot.state();
  if (!running.running) return {};
  auto db = slot.catalogue();
  if (!db) return {};
  auto config = loadDataServerConfig(**db, running.appID);
  if (!config || config->mode != kDataServerModeServer || config->port != running.port) return {};
  const auto status = slot.statusOf(*config);
  std::vector<PageOrigin> out;
  for (const auto& url : {status.local_url, status.network_url})
    if (!url.empty()) out.push_back({url, running.appID});
  return out;
}

}  // namespace

Module dataServerModule(DataServerDeps deps) { return makeDataServer(std::move(deps)).module; }

DataServer makeDataServer(DataServerDeps deps) {
  // The address the status shows other computers is the one the server lets in.
  if (!deps.lanAddress) deps.lanAddress = [] { return firstLANIPv4(); };
  auto lan = lanAccessDeps(deps);
  auto slot = std::make_shared<PHPServerSlot>(PHPServerDeps{
      .db = deps.db,
      .distribution = deps.distribution,
      .executor = deps.executor,
      .localServerOrigin = deps.localServerOrigin,
      .lanAddress = deps.lanAddress,
      .lanAccess = [lan](int port, const std::filesystem::path& php) {
        return ensureDataServerLANAccess(lan, "", port, php, dataServerBindAddress(true));
      }});
  auto ops = std::make_shared<DataServerOperations>(slot, deps.opener, deps.setLaunchError, deps.log);
  // Only a window can make the offer; elsewhere a missing PHP is reported as it is.
  ops->setLaunchFailureHandler([offer = phpOfferDeps(deps), shell = deps.shell](const Error& failure)
                                   -> std::optional<Status> {
    if (!shell || !shell()) return std::nullopt;
    auto outcome = handleMissingDataServerPHPOnLaunch(offer, failure);
    if (!outcome.taken) return std::nullopt;
    return outcome.result;
  });
  auto catalogue = [slot]() { return slot->catalogue(); };
  auto self = [ops]() -> DataServerOperations& { return *ops; };

  auto backups = std::make_shared<DatabaseBackupOperations>(slot, deps.opener);
  auto backupsOf = [backups]() -> DatabaseBackupOperations& { return *backups; };

  Module m;
  m.name = "dataserver";
  m.operations = {
      op<&DataServerOperations::GetDataServerStatus>("GetDataServerStatus", self),
      fn("SaveDataServerConfig",
         [ops](Json config) -> Result<DataServerStatus> {
           auto request = configFromJson(config);
           if (!request) return fail(request.error());
           return ops->SaveDataServerConfig(std::move(*request));
         }),
      op<&DataServerOperations::OpenDataServerConfig>("OpenDataServerConfig", self),
      op<&DataServerOperations::StartDataServer>("StartDataServer", self),
      op<&DataServerOperations::StopDataServer>("StopDataServer", self),
      op<&DataServerOperations::OpenDataServerAPIFolder>("OpenDataServerAPIFolder", self),
      op<&DatabaseBackupOperations::CreateDataServerBackup>("CreateDataServerBackup", backupsOf),
      op<&DatabaseBackupOperations::RestoreDataServerBackup>("RestoreDataServerBackup", backupsOf),
  };
  m.routes = dataServerRoutes({.operations = ops,
                               .backups = backups,
                               .localServerOrigin = deps.localServerOrigin,
                               .pageOrigin = deps.pageOrigin,
                               .secrets = deps.secrets});
  m.pageOrigins = [slot] { return runningDataServerOrigins(*slot); };
  // An app that holds the data server is served by PHP: its source is its "index.php".
  m.catalogue.sourceEntries.push_back(SourceEntry{
      .skill = std::string(kDataServerSkill.key),
      .file = "index.php",
      .saved = {[catalogue, ops](const std::string& appID) -> Status {
        auto d = catalogue();
        if (!d) return fail(d.error());
        if (auto s = ensureDataServerAPIFiles(**d, appID); !s) return s;
        return ops->refreshDataServerRuntimeAfterSourceUpdate(appID);
      }}});
  m.catalogue.skillSwitches.push_back(SkillSwitch{
      .key = std::string(kDataServerSkill.key),
      .on = [catalogue](const std::string& appID) -> Status {
        auto d = catalogue();
        if (!d) return fail(d.error());
        if (auto s = ensureDefaultDataServerConfig(**d, appID); !s) return s;
        return ensureDataServerAPIFiles(**d, appID);
      },
      // Turning the skill off leaves the files and settings in place; the
      // app's server goes.
      .off = [slot](const std::string& appID) { slot->stopDataServer(appID); },
  });
  // A PHP server starts programs only for an app that holds the advanced
  // commands: turning them on or off restarts a running one (one that does
  // not start again is started by the app's next page).
  auto confine = [ops](const std::string& appID) { (void)ops->refreshPHPConfinementAfterSkillsSaved(appID); };
  m.catalogue.skillSwitches.push_back(SkillSwitch{.key = std::string(kAdvancedCommandsSkill.key),
                                                  .on = [confine](const std::string& appID) -> Status {
                                                    confine(appID);
                                                    return ok();
                                                  },
                                                  .off = confine});
  auto appBaseURL = [ops](std::string_view appID) { return ops->localPHPAppBaseURL(appID); };
  m.appEntries.push_back(upstreamAppEntry(
      {.file = "index.php",
       .texts = {.unavailable = "servidor do Quorvel indisponível",
                 .startFailed = "Não foi possível iniciar o servidor PHP do app: ",
                 .prepareFailed = "Não foi possível preparar o app PHP: ",
                 .relay = {.badAddress = "URL interna do servidor PHP inválida",
                           .failed = "Não foi possível carregar o app PHP: "}},
       .baseURL = appBaseURL,
       .prepare = deps.prepareEntry,
       .plainFile = phpAppPlainFilePath}));
  m.serving.appPageRequested = [ops](std::string_view appID, std::string_view rest) {
    ops->maybeEnsureServedAppDataServer(appID, rest);
  };
  // Servers of this data root whose program process is gone serve nobody.
  m.catalogueReady = [executor = deps.executor]() -> Status {
    auto sweep = [] { (void)stopOrphanedPHPServers(productAppsDir(), dataServerRouterPath("x").filename().string()); };
    if (executor) executor->post(sweep);
    else sweep();
    return ok();
  };
  m.appLaunched = [ops](std::string_view appID) {
    ops->maybeStartLaunchPHPServer(appID);
    ops->maybeStartLaunchDataServer(appID);
  };
  m.stop = [slot](std::string_view appID) {
    // An app window ends its app's servers and its own process's; servers of
    // other apps in other processes of the program stay. The manager ends
    // whatever it holds.
    if (trimSpace(appID).empty()) return slot->stopDataServer("");
    slot->stopDataServer(appID);
    slot->stopOwnServer();
  };
  return {std::move(m), databaseBackupHooks(backups), std::move(appBaseURL)};
}

}  // namespace quorvel
