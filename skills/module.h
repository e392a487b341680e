#pragma once
// The skills' share of the program: the skill routes of this module, made
// from its deps, and the skill interface below "/__quorvel__/api/skills/" that
// serves the skill routes of every module.
#include <memory>

#include "core/module.h"
#include "skills/road/skill_api.h"
#include "skills/road/skill_routes.h"

namespace quorvel {

// The interface is made beforehand: other routes share its origin rule.
Module skillsModule(const SkillsDeps& deps, std::shared_ptr<const SkillApi> api);

}  // namespace quorvel
