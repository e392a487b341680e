#include "skills/module.h"

#include <memory>

#include "skills/skill_routes.h"

namespace quorvel {

Module skillsModule(SkillApiDeps deps) {
  if (deps.routes.empty()) deps.routes = skillRoutes();
  Module m;
  m.name = "skills";
  m.routes.push_back(skillServerRoute(std::make_shared<const SkillApi>(std::move(deps))));
  return m;
}

}  // namespace quorvel
