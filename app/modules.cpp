#include "app/modules.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/internal_browser_port.h"
#include "app/own_server_ports.h"
#include "base/executor.h"
#include "base/identifier.h"
#include "browser/module.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/module.h"
#include "core/catalogue/remote_apps.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/launch/distribution_runtime.h"
#include "core/launch/launch_args.h"
#include "dataserver/module.h"
#include "distribution/module.h"
#include "platform/process.h"
#include "skills/module.h"
#include "workspace/metadata_header.h"
#include "workspace/module.h"
#include "x11/xcb_desktop_input.h"

namespace quorvel {

namespace {

// The catalogue operations work on the App's own catalogue, distribution and
// window, with the system's launcher, opener and shortcuts.
CatalogueContext catalogueOf(App& app) {
  CatalogueContext context;
  context.db = &app.db();
  context.distribution = app.distribution();
  context.shell = [&app] { return app.ctx(); };
  context.hooks = app.catalogueHooks();
  context.startTask = [executor = app.executor()](std::function<void()> task) { executor->post(std::move(task)); };
  return context;
}

// Pages of the configured remote apps may submit skill jobs for their own app.
std::vector<RemoteAppOrigin> remoteAppOrigins(App& app) {
  std::vector<RemoteAppOrigin> out;
  if (!app.dbReady()) return out;
  if (auto apps = listRemoteAppAddresses(app.db()))
    for (auto& a : *apps) out.push_back({std::move(a.appID), std::move(a.url)});
  return out;
}

// The skill routes keep the remote apps until this moves, which any process's
// change to the catalogue does.
std::uint64_t catalogueStamp(App& app) {
  if (!app.dbReady()) return 0;
  auto stamp = app.db().changeStamp();
  return stamp ? *stamp : 0;
}

// The per-app backup operations list data-server backups as their own records.
DataServerBackups dataServerBackupsOf(const DataServerBackupHooks& hooks) {
  return {.uses = hooks.uses,
          .list = [list = hooks.list](std::string_view appID) -> Result<std::vector<BackupInfo>> {
            auto found = list(appID);
            if (!found) return fail(found.error());
            std::vector<BackupInfo> out;
            for (auto& b : *found) out.push_back({std::move(b.name), std::move(b.created_at), b.size_bytes});
            return out;
          },
          .remove = hooks.remove,
          .openFolder = hooks.openFolder};
}

}  // namespace

Module coreModule(App& app) {
  auto self = [&app]() -> App& { return app; };
  Module m;
  m.name = "core";
  m.operations = {
      op<&App::Bootstrap>("Bootstrap", self),
      op<&App::StartState>("StartState", self),
      op<&App::RepairMainDatabase>("RepairMainDatabase", self),
      op<&App::CheckProductUpdate>("CheckProductUpdate", self),
      op<&App::LaunchProductUpdater>("LaunchProductUpdater", self),
      op<&App::LaunchAppSecret>("LaunchAppSecret", self),
  };
  return m;
}

std::vector<Module> programModules(App& app) {
  std::vector<Module> modules;
  modules.push_back(coreModule(app));
  modules.push_back(catalogueModule([&app] { return catalogueOf(app); }));
  const auto& secrets = app.appSecrets();
  SkillApiDeps skills;
  skills.secrets = secrets;
  skills.appHasSkill = [&app](std::string_view appID, std::string_view key) {
    return AppHasSkill(app.db(), app.distribution(), appID, key);
  };
  skills.remoteApps = [&app] { return remoteAppOrigins(app); };
  skills.executor = app.executor();
  skills.port = [&app] { return app.server().port(); };
  skills.baseURL = [&app] { return app.server().BaseURL(); };
  // The modules' page origins (a running data server's) are asked of the App,
  // which has every module by the time a page asks.
  skills.dataServerOrigins = [&app] { return app.pageOrigins(); };
  // A data server starts and stops without the catalogue changing.
  skills.originsVersion = [&app] {
    std::string running;
    for (const auto& origin : app.pageOrigins()) running += origin.origin + ' ' + origin.appID + '\n';
    return catalogueStamp(app) ^ (std::hash<std::string>{}(running) * 0x9e3779b97f4a7c15ull);
  };
  auto skillApi = std::make_shared<const SkillApi>(std::move(skills));
  // The data-server routes share the skill routes' rule for page origins, and
  // the per-app backup operations hand data-server apps to its database backups.
  DataServer dataServer = makeDataServer({.db = [&app]() -> Database* { return app.dbReady() ? &app.db() : nullptr; },
                                      .distribution = app.distribution(),
                                      .executor = app.executor(),
                                      .localServerOrigin = [&app] { return app.server().BaseURL(); },
                                      .setLaunchError = [&app](std::string text) { app.setLaunchError(std::move(text)); },
                                      .log = [](std::string_view line) {
                                        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                                      },
                                      .opener = nullptr,
                                      .lanAddress = nullptr,
                                      .shell = [&app] { return app.ctx(); },
                                      .arguments = [&app] { return app.arguments(); },
                                      .pageOrigin = [skillApi](const HttpRequest& req) { return skillApi->judgeOrigin(req); },
                                      .secrets = secrets,
                                      // An imported app's entry gets its metadata header back before it runs.
                                      .prepareEntry = repairImportedAppIndexMetadataPath});
  BackupDeps backups;
  backups.db = [&app]() -> Database* { return app.dbReady() ? &app.db() : nullptr; };
  backups.distribution = app.distribution();
  backups.serverBaseURL = [&app] { return app.server().BaseURL(); };
  backups.dataServer = dataServerBackupsOf(dataServer.backups);
  // Every window of the data root is shown by one web host, which hands the
  // event to each front end; the windows of that app reload their page.
  backups.appRestored = [&app](std::string_view appID) {
    if (WindowShell* window = app.ctx()) window->emitToEveryWindow("quorvel:app-restored", Json::array({std::string(appID)}));
  };
  // The distributed window's backup is the embedded app's own per-app backup.
  auto appBackups = std::make_shared<BackupOperations>(backups);
  WorkspaceDeps workspace;
  workspace.shell = [&app] { return app.ctx(); };
  workspace.backups = std::move(backups);
  workspace.catalogue = [&app] { return catalogueOf(app); };
  modules.push_back(workspaceModule(std::move(workspace)));
  modules.push_back(std::move(dataServer.module));
  // A task made for the program's own executable reopens the app that asked.
  const auto currentApp = [&app](std::string_view callerAppID) {
    TaskSchedulerAppContext context;
    context.callerAppID = std::string(callerAppID);
    context.launchedAppID = app.launchAppID();
    if (const DistributionRuntime* distribution = app.distribution()) {
      context.distribution = true;
      context.embeddedAppID = distribution->manifest.app_id;
    }
    context.executable = currentExecutablePath();
    return context;
  };
  // The process's one client of the browser process: the skill's jobs and the
  // manager's menu entry go through it; it holds no state of its own.
  auto browserClient = std::make_shared<const InternalBrowserClient>(BrowserClientDeps{
      .launch = [](std::string_view url) {
        return launchInternalBrowserWindow(systemProcessLauncher(), currentExecutablePath, url);
      }});
  SkillsDeps skillsDeps{.hiddenViews = app.hiddenViews(),
                        .desktop = makeXcbDesktopInput(),
                        .currentApp = currentApp,
                        .startTask = [executor = app.executor()](std::function<void()> task) {
                          executor->post(std::move(task));
                        }};
  skillsDeps.globalHotkeys = {.supported = [&app](std::string_view appID) { return app.globalHotkeysSupportedForApp(appID); },
                              .manager = [&app]() -> HotkeyManager& { return app.globalHotkeyManager(); }};
  skillsDeps.startup = {.distribution = app.distribution()};
  skillsDeps.internalBrowser = internalBrowserSkillPort(browserClient);
  skillsDeps.ownServerPorts = [&app] { return ownServerPorts(app); };
  modules.push_back(skillsModule(skillsDeps, std::move(skillApi)));
  modules.push_back(distributionModule({.runtime = app.distribution(),
                                        .db = [&app]() -> Database* { return app.dbReady() ? &app.db() : nullptr; },
                                        .opener = nullptr,
                                        .runAppBackup = [appBackups](std::string_view appID) {
                                          return appBackups->RunIndexedDBBackup(appID);
                                        },
                                        .shell = [&app] { return app.ctx(); },
                                        .resources = nullptr,
                                        .launcher = nullptr,
                                        .startTask = [executor = app.executor()](std::function<void()> task) {
                                          executor->post(std::move(task));
                                        }}));
  modules.push_back(browserModule({.shell = [&app] { return app.ctx(); },
                                    .launchMode = [&app] { return app.launchMode(); },
                                    .pid = app.pid(),
                                    .startTask = [executor = app.executor()](std::function<void()> task) {
                                      executor->post(std::move(task));
                                    },
                                    .client = browserClient}));
  return modules;
}

}  // namespace quorvel
