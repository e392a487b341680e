#pragma once
// The skills of this module, one route each, made from what they need of the
// rest of the program.
#include <memory>
#include <vector>

#include "core/skill/skill_route.h"
#include "skills/global_hotkeys_skill.h"
#include "skills/startup_skill.h"

namespace quorvel {

class DesktopInput;
class DesktopOpener;
class HiddenViews;
class HttpClient;
class ProcessLauncher;

// What the skills' runs use of the platform; null: the system's own (none for
// the hidden views outside a window process). A new skill takes what it needs
// from here, never from a global.
struct SkillsDeps {
  DesktopOpener* desktopOpener = nullptr;
  ProcessLauncher* processes = nullptr;
  HiddenViews* hiddenViews = nullptr;
  HttpClient* http = nullptr;
  // The user's desktop for the interaction bot; null: none in this process,
  // and its jobs say so.
  std::shared_ptr<DesktopInput> desktop{};
  // The distribution-only skills: the process's gate and hotkey manager, and
  // its distribution with where its autostart entry goes.
  GlobalHotkeysDeps globalHotkeys = {};
  StartupDeps startup = {};
};

// Adding a skill: its unit offers a route made from the deps, listed in skillRoutes().
std::vector<SkillRoute> skillRoutes(const SkillsDeps& deps = {});

}  // namespace quorvel
