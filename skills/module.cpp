#include "skills/module.h"

#include <memory>

namespace quorvel {

Module skillsModule(const SkillsDeps& deps, std::shared_ptr<const SkillApi> api) {
  Module m;
  m.name = "skills";
  m.skills = skillRoutes(deps);
  m.pageScripts.push_back(globalHotkeysBridge(deps.globalHotkeys.supported));
  m.serveSkills = [api = std::move(api)](std::span<const SkillRoute> routes) {
    return skillServerRoute(api, routes);
  };
  return m;
}

}  // namespace quorvel
