#pragma once
// The skills' share of the program: the skill interface below
// "/__quorvel__/api/skills/" with every skill's route.
#include <memory>

#include "core/module.h"
#include "skills/skill_api.h"

namespace quorvel {

// Empty deps.routes: the program's own skill table.
Module skillsModule(SkillApiDeps deps);
// The same around an interface made beforehand (whose origin rule other routes share).
Module skillsModule(std::shared_ptr<const SkillApi> api);
// The interface with the program's own skill table when deps.routes is empty.
std::shared_ptr<const SkillApi> makeSkillApi(SkillApiDeps deps);

}  // namespace quorvel
