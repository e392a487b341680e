#pragma once
// The skills' share of the program: the skill interface below
// "/__quorvel__/api/skills/" with every skill's route.
#include "core/module.h"
#include "skills/skill_api.h"

namespace quorvel {

// Empty deps.routes: the program's own skill table.
Module skillsModule(SkillApiDeps deps);

}  // namespace quorvel
