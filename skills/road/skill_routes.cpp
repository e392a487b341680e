/*
 * Builds a new route table on each call and hands each skill the deps its route is made from. Raw
 * pointers are passed on as they are, so what they point to must outlive the table.
 */
#include "skills/road/skill_routes.h"

#include "skills/advanced_commands/advanced_commands_skill.h"
#include "skills/imap/imap_skill.h"
#include "skills/internal_browser/internal_browser_skill.h"
#include "skills/interaction_bot/interaction_bot_skill.h"
#include "skills/scheme_links/scheme_links_skill.h"
#include "skills/smtp/smtp_skill.h"
#include "skills/task_scheduler/task_scheduler_skill.h"
#include "skills/web_get/web_get_skill.h"

namespace quorvel {

std::vector<SkillRoute> skillRoutes(const SkillsDeps& deps) {
  std::vector<SkillRoute> routes = {
      smtpRoute(),
      imapRoute(),
      advancedCommandsRoute(deps.processes),
      schemeLinksRoute(deps.desktopOpener),
      webGetRoute(deps.hiddenViews, deps.ownServerPorts),
      interactionBotRoute(deps.desktop),
      globalHotkeysRoute(deps.globalHotkeys),
      startupRoute(deps.startup),
      taskSchedulerRoute({.processes = deps.processes, .appContext = deps.currentApp}),
  };
  // Listed only when a client exists; the routes above are listed whatever their deps hold, null
  // included.
  if (deps.internalBrowser) routes.push_back(internalBrowserRoute(deps.internalBrowser));
  return routes;
}

}  // namespace quorvel
