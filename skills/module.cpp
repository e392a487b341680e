#include "skills/module.h"

#include <memory>

#include "skills/skill_routes.h"

namespace quorvel {

std::shared_ptr<const SkillApi> makeSkillApi(SkillApiDeps deps) {
  if (deps.routes.empty()) deps.routes = skillRoutes();
  return std::make_shared<const SkillApi>(std::move(deps));
}

Module skillsModule(SkillApiDeps deps) { return skillsModule(makeSkillApi(std::move(deps))); }

Module skillsModule(std::shared_ptr<const SkillApi> api) {
  Module m;
  m.name = "skills";
  m.routes.push_back(skillServerRoute(std::move(api)));
  return m;
}

}  // namespace quorvel
