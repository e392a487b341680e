/*
 * Binds the catalogue's operations to the names they are called by. Most go through op to a
 * CatalogueOperations member, while the skill calls are lambdas around free functions. Both routes
 * take their catalogue and hooks from the context function, so the module itself holds no
 * catalogue state.
 */
#include "core/catalogue/module.h"

#include <string>
#include <utility>
#include <vector>

#include "core/catalogue/skill_catalogue.h"

namespace quorvel {

Module catalogueModule(std::function<CatalogueContext()> context) {
  using C = CatalogueOperations;
  // Passed for the operations that carry Management::Locked; the entries without it keep the
  // default of op or fn.
  constexpr auto locked = Management::Locked;
  // Copies the context function, since the operations outlive this call, and builds a
  // CatalogueOperations from a fresh context whenever it is invoked.
  auto cat = [context] { return CatalogueOperations(context()); };
  Module m;
  m.name = "catalogue";
  m.operations = {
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

      fn("ListSkills", [context](std::string appID) { return ListSkills(*context().db, appID); }),
      fn("SetAppSkills",
         [context](std::string appID, std::vector<std::string> keys) {
           // Asks for the context once, so the catalogue and the hooks used below belong to the
           // same one. Its db pointer must not be null, as it is dereferenced unchecked.
           auto c = context();
           return SetAppSkills(*c.db, c.hooks, appID, keys);
         },
         locked),
      fn("AppHasSkill",
         [context](std::string appID, std::string key) {
           auto c = context();
           return AppHasSkill(*c.db, c.distribution, appID, key);
         }),
  };
  return m;
}

}  // namespace quorvel
