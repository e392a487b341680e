#include "skills/skill_routes.h"

#include <vector>

#include "skills/imap_skill.h"
#include "skills/scheme_links_skill.h"
#include "skills/smtp_skill.h"

namespace quorvel {

// Adding a skill: its unit offers a SkillRoute, and it is listed here.
std::span<const SkillRoute> skillRoutes() {
  static const std::vector<SkillRoute> routes{
      smtpRoute(),
      imapRoute(),
      schemeLinksRoute(),
  };
  return routes;
}

}  // namespace quorvel
