#include "app/modules.h"

#include <string>
#include <vector>

#include "app/app.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/module.h"
#include "core/catalogue/remote_apps.h"
#include "core/catalogue/skill_catalogue.h"
#include "skills/module.h"
#include "workspace/module.h"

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
  return context;
}

// Pages of the configured remote apps may submit skill jobs for their own app.
std::vector<RemoteAppOrigin> remoteAppOrigins(App& app) {
  std::vector<RemoteAppOrigin> out;
  if (!app.dbReady()) return out;
  auto apps = app.db().listApps();
  if (!apps) return out;
  for (const auto& managed : *apps)
    if (auto url = remoteAppURL(&app.db(), managed.id); url && !url->empty()) out.push_back({managed.id, *url});
  return out;
}

}  // namespace

Module coreModule(App& app) {
  auto self = [&app]() -> App& { return app; };
  Module m;
  m.name = "core";
  m.operations = {
      op<&App::Bootstrap>("Bootstrap", self),
      op<&App::RepairMainDatabase>("RepairMainDatabase", self),
      op<&App::CheckProductUpdate>("CheckProductUpdate", self),
      op<&App::LaunchProductUpdater>("LaunchProductUpdater", self),
  };
  return m;
}

std::vector<Module> programModules(App& app) {
  std::vector<Module> modules;
  modules.push_back(coreModule(app));
  modules.push_back(catalogueModule([&app] { return catalogueOf(app); }));
  modules.push_back(workspaceModule({.shell = [&app] { return app.ctx(); }, .opener = nullptr}));
  SkillApiDeps skills;
  skills.appHasSkill = [&app](std::string_view appID, std::string_view key) {
    return AppHasSkill(app.db(), app.distribution(), appID, key);
  };
  skills.remoteApps = [&app] { return remoteAppOrigins(app); };
  skills.port = [&app] { return app.server().port(); };
  skills.baseURL = [&app] { return app.server().BaseURL(); };
  modules.push_back(skillsModule(std::move(skills)));
  return modules;
}

}  // namespace quorvel
