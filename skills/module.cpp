#include "skills/module.h"

#include <cstdio>
#include <memory>

#include "skills/task_scheduler/task_scheduler_skill.h"

namespace quorvel {

Module skillsModule(const SkillsDeps& deps, std::shared_ptr<const SkillApi> api) {
  Module m;
  m.name = "skills";
  m.skills = skillRoutes(deps);
  m.pageScripts.push_back(globalHotkeysBridge(deps.globalHotkeys.supported));
  m.serveSkills = [api = std::move(api)](std::span<const SkillRoute> routes) {
    return skillServerRoute(api, routes);
  };
  // A task's files whose block a killed run took away (or never wrote) go
  // at the start, whether or not the scheduler is asked again.
  m.catalogueReady = [startTask = deps.startTask, processes = deps.processes]() -> Status {
    if (startTask)
      startTask([processes] {
        if (auto s = sweepTaskSchedulerFiles({.processes = processes}); !s)
          std::fprintf(stderr, "task scheduler: %s\n", s.error().text().c_str());
      });
    return ok();
  };
  return m;
}

}  // namespace quorvel
