/*
 * Fills the hook slots that have an implementation among the included headers and leaves the rest
 * empty, so those steps are skipped.
 */
#include "core/app_hooks.h"

#include "core/app.h"
#include "core/external_links.h"
#include "core/remote_apps.h"
#include "core/skill_catalogue.h"

namespace quorvel {

AppHooks defaultAppHooks() {
  AppHooks hooks;
  hooks.distributionPortCandidateAt = distributionPortCandidateAt;
  hooks.normalizeSkillKeys = normalizeSkillKeys;
  // The slot returns text, so the parsed address is written back as a string.
  hooks.normalizeExternalURL = [](std::string_view url) -> Result<std::string> {
    auto parsed = normalizeExternalURL(url);
    if (!parsed) return fail(parsed.error());
    return parsed->toString();
  };
  hooks.remoteAppURL = [](App& app, std::string_view appID) { return remoteAppURL(&app.db(), appID); };
  return hooks;
}

}  // namespace quorvel
