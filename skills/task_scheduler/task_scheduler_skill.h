#pragma once
// The "task-scheduler" skill: the runner of its requests and its route. On
// Windows each operation is one run of "schtasks.exe"; on Linux the same
// requests drive the user's crontab, one marked block per task of an app,
// with a POSIX launcher script per task in "sys/task-scheduler/<app>".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/skill/skill_route.h"
#include "platform/task_scheduler.h"
#include "skills/task_scheduler/task_scheduler_cron.h"
#include "skills/task_scheduler/task_scheduler_posix.h"
#include "skills/task_scheduler/task_scheduler_request.h"

namespace quorvel {

class ProcessLauncher;

struct TaskSchedulerSkillDeps {
  // Null: the system's own.
  ProcessLauncher* processes = nullptr;
  // Set: the Windows form, every operation a "schtasks.exe" run through it.
  WindowsTaskScheduler* windows = nullptr;
  // Whose crontab and which lock.
  CrontabAccess crontab{};
  // The launchers and autostart entries; null: the file system itself.
  TaskFiles* files = nullptr;
  // Empty: taskSchedulerLauncherDir() and xdgAutostartDir().
  std::filesystem::path launcherDir{};
  std::filesystem::path autostartDir{};
  // Unset: the local clock.
  std::function<CronNow()> now{};
  // What a launcher sets for a window (DISPLAY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, PATH); unset: this process's own values.
  std::optional<TaskEnvironment> environment{};
  // Who asks, for resolving the program's own executable and for whose the
  // tasks made before tasks had apps are; unset: no runtime.
  std::function<TaskSchedulerAppContext(std::string_view callerAppID)> appContext{};
};

// The listing of the given blocks: schedule, state and next run of each.
std::string taskSchedulerListing(const std::vector<CronTaskBlock>& blocks, const CronNow& now);

// One request of the app `appID`, which sees, changes, runs and deletes only
// its own tasks. On Linux a task's block is the one truth: its files are
// written before the block that names them and removed once it is gone.
SkillResult runTaskSchedulerSkill(std::string_view appID, const NormalizedTaskSchedulerRequest& request,
                                  const TaskSchedulerSkillDeps& deps);

// Removes what this data root's tasks left on disk without a block in the
// crontab (a delete or a create cut short), as the program starts.
Status sweepTaskSchedulerFiles(const TaskSchedulerSkillDeps& deps);

SkillRoute taskSchedulerRoute(TaskSchedulerSkillDeps deps = {});

}  // namespace quorvel
