#include "core/app_hooks.h"

#include "core/skill_catalogue.h"

namespace quorvel {

AppHooks defaultAppHooks() {
  AppHooks hooks;
  hooks.distributionPortCandidateAt = distributionPortCandidateAt;
  hooks.normalizeSkillKeys = normalizeSkillKeys;
  return hooks;
}

}  // namespace quorvel
