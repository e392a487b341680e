#include "app/modules.h"

#include <string>
#include <vector>

#include "app/app.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/remote_apps.h"
#include "core/catalogue/skill_catalogue.h"
#include "skills/module.h"
#include "workspace/module.h"

namespace quorvel {

namespace {

// The catalogue operations work on the App's own catalogue, distribution and
// window, with the system's launcher, opener and shortcuts.
CatalogueOperations catalogueOf(App& app) {
  CatalogueContext context;
  context.db = &app.db();
  context.distribution = app.distribution();
  context.shell = [&app] { return app.ctx(); };
  context.hooks = app.catalogueHooks();
  return CatalogueOperations(std::move(context));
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
  using C = CatalogueOperations;
  constexpr auto locked = Management::Locked;
  auto cat = [&app] { return catalogueOf(app); };
  auto self = [&app]() -> App& { return app; };
  Module m;
  m.name = "core";
  m.operations = {
      op<&App::Bootstrap>("Bootstrap", self),
      op<&App::RepairMainDatabase>("RepairMainDatabase", self),
      op<&App::CheckProductUpdate>("CheckProductUpdate", self),
      op<&App::LaunchProductUpdater>("LaunchProductUpdater", self),

      op<&C::SuggestAppID>("SuggestAppID", cat),
      op<&C::ListApps>("ListApps", cat, locked),
      op<&C::CreateApp>("CreateApp", cat, locked),
      op<&C::UpdateApp>("UpdateApp", cat, locked),
      op<&C::GetApp>("GetApp", cat, locked),
      op<&C::DeleteApp>("DeleteApp", cat, locked),
      op<&C::ListRequirements>("ListRequirements", cat, locked),
      op<&C::AddRequirement>("AddRequirement", cat, locked),
      op<&C::UpdateRequirement>("UpdateRequirement", cat, locked),
      op<&C::DeleteRequirement>("DeleteRequirement", cat, locked),
      op<&C::SelectHTMLFile>("SelectHTMLFile", cat, locked),
      op<&C::ReadTextFile>("ReadTextFile", cat),
      op<&C::GenerateOrUpdateApp>("GenerateOrUpdateApp", cat, locked),
      op<&C::LaunchApp>("LaunchApp", cat, locked),
      op<&C::OpenAppLocation>("OpenAppLocation", cat, locked),
      op<&C::RevealAppSourceFile>("RevealAppSourceFile", cat),
      op<&C::OpenDataRoot>("OpenDataRoot", cat),
      op<&C::CopyText>("CopyText", cat),
      op<&C::QuitApp>("QuitApp", cat),
      op<&C::CreateRemoteApp>("CreateRemoteApp", cat, locked),
      op<&C::OpenExternalURL>("OpenExternalURL", cat),
      op<&C::OpenWhatsAppSendURL>("OpenWhatsAppSendURL", cat),
      op<&C::CreateDesktopShortcut>("CreateDesktopShortcut", cat),

      fn("ListSkills", [&app](std::string appID) { return ListSkills(app.db(), appID); }),
      fn("SetAppSkills",
         [&app](std::string appID, std::vector<std::string> keys) {
           return SetAppSkills(app.db(), app.distribution(), app.catalogueHooks(), appID, keys);
         },
         locked),
      fn("AppHasSkill",
         [&app](std::string appID, std::string key) { return AppHasSkill(app.db(), app.distribution(), appID, key); }),
  };
  return m;
}

std::vector<Module> programModules(App& app) {
  std::vector<Module> modules;
  modules.push_back(coreModule(app));
  modules.push_back(workspaceModule({.distribution = app.distribution(), .shell = [&app] { return app.ctx(); }}));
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
