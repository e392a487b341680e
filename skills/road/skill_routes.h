#pragma once
// The skills of this module, one route each, made from what they need of the
// rest of the program.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/skill/skill_route.h"
#include "skills/global_hotkeys/global_hotkeys_skill.h"
#include "skills/startup/startup_skill.h"
#include "skills/task_scheduler/task_scheduler_request.h"

namespace quorvel {

class DesktopInput;
class DesktopOpener;
class HiddenViews;
class HttpClient;
class InternalBrowserPort;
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
  // Who asks, for the task scheduler's "current_app_executable"; unset: no
  // runtime of the program behind the server.
  std::function<TaskSchedulerAppContext(std::string_view callerAppID)> currentApp = {};
  // Runs a task off the start-up's path (the scheduler's sweep of what a
  // killed run left); unset: no such work at start.
  std::function<void(std::function<void()>)> startTask = {};
  // The internal browser's client as the program wires it; null: no such route.
  std::shared_ptr<InternalBrowserPort> internalBrowser = nullptr;
  // The ports the program's own servers listen on now (the local server, the
  // data servers, the internal browser's control server), which web get never
  // reaches; unset: none known.
  std::function<std::vector<int>()> ownServerPorts = {};
};

// Adding a skill: its unit offers a route made from the deps, listed in skillRoutes().
std::vector<SkillRoute> skillRoutes(const SkillsDeps& deps = {});

}  // namespace quorvel
