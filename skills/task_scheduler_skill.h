#pragma once
// The "task-scheduler" skill: the runner of its requests and its route. On
// Windows each operation is one run of "schtasks.exe"; on Linux the same
// requests drive the user's crontab, one marked block per task, with a POSIX
// launcher script per task beside the Windows ones in "sys/task-scheduler".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/skill/skill_route.h"
#include "platform/task_scheduler.h"
#include "skills/task_scheduler_cron.h"
#include "skills/task_scheduler_request.h"

namespace quorvel {

class ProcessLauncher;

using TaskEnvironment = std::vector<std::pair<std::string, std::string>>;

struct TaskSchedulerSkillDeps {
  // Null: the system's own.
  ProcessLauncher* processes = nullptr;
  // Set: the Windows form, every operation a "schtasks.exe" run through it.
  WindowsTaskScheduler* windows = nullptr;
  // Whose crontab and which lock.
  CrontabAccess crontab{};
  // Empty: taskSchedulerLauncherDir() and xdgAutostartDir().
  std::filesystem::path launcherDir{};
  std::filesystem::path autostartDir{};
  // Unset: the local clock.
  std::function<CronNow()> now{};
  // What a launcher sets for a window (DISPLAY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS, PATH); unset: this process's own values.
  std::optional<TaskEnvironment> environment{};
  // Who asks, for resolving the program's own executable; unset: no runtime.
  std::function<TaskSchedulerAppContext(std::string_view callerAppID)> appContext{};
};

// The values of the four variables a window needs, as this process has them.
TaskEnvironment taskLauncherEnvironment();

// A ready-made argument tail split as Windows splits a command line, so a
// launcher passes each part as one argument and never through a shell.
std::vector<std::string> splitTaskCommandTail(std::string_view tail);

// One word for sh: 'text', with each single quote closed, escaped and reopened.
std::string shellQuoted(std::string_view text);

struct PosixTaskLauncher {
  std::string taskName;
  TaskCommandSpec command;
  TaskEnvironment environment;
  std::filesystem::path pidFile;
  std::filesystem::path lockFile;
  std::string groupMarker;  // the value of kTaskLauncherMarker in the task's group
};
// The launcher script: run with "once DATE" (cron, single run) it starts the
// task only on that date and removes its own block; with "run" or nothing it
// starts it at once. The task runs detached in a session of its own whose
// leader's id goes into the pid file.
std::string posixTaskLauncherScript(const PosixTaskLauncher& launcher);

// Set in the environment of a launched task, so "end" signals only its group.
inline constexpr std::string_view kTaskLauncherMarker = "QUORVEL_TASK_LAUNCHER";
inline constexpr std::string_view kPosixLauncherExtension = ".launcher.sh";
inline constexpr std::string_view kTaskPidExtension = ".pid";

// The autostart entry that runs the launcher at login; `enabled` false hides it.
std::string taskAutostartEntry(std::string_view taskName, const std::filesystem::path& launcher, bool enabled);

// The listing of the given blocks: schedule, state and next run of each.
std::string taskSchedulerListing(const std::vector<CronTaskBlock>& blocks, const CronNow& now);

SkillResult runTaskSchedulerSkill(const NormalizedTaskSchedulerRequest& request, const TaskSchedulerSkillDeps& deps);

SkillRoute taskSchedulerRoute(TaskSchedulerSkillDeps deps = {});

}  // namespace quorvel
