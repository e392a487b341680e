#pragma once
// The table of skill submission routes, one entry per skill.
#include <span>

#include "skills/skill_route.h"

namespace quorvel {

std::span<const SkillRoute> skillRoutes();

}  // namespace quorvel
