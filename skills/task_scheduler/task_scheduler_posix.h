#pragma once
// The files a task is on Linux, as text: the POSIX launcher its cron line (or
// login entry) runs, with the check that lets only due runs of a still
// existing task through, and the autostart entry of a login task; and the
// reading back of launchers written before tasks had apps.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "skills/task_scheduler/task_scheduler_launchers.h"

namespace quorvel {

using TaskEnvironment = std::vector<std::pair<std::string, std::string>>;

// The values of the four variables a window needs, as this process has them.
TaskEnvironment taskLauncherEnvironment();

// A ready-made argument tail split as Windows splits a command line, so a
// launcher passes each part as one argument and never through a shell.
std::vector<std::string> splitTaskCommandTail(std::string_view tail);

// One word for sh: 'text', with each single quote closed, escaped and reopened.
std::string shellQuoted(std::string_view text);

struct PosixTaskLauncher {
  std::filesystem::path self;  // where the launcher is written
  TaskCommandSpec command;
  TaskEnvironment environment;
  std::filesystem::path pidFile;
  std::filesystem::path lockFile;
  // Whose crontab holds the block when not the user running the launcher
  // (CrontabAccess::user); empty: the launcher's own.
  std::string crontabUser;
  std::string groupMarker;  // the value of kTaskLauncherMarker in the task's group
  // A text only the block that runs this launcher holds: without it in the
  // crontab the task is gone and nothing starts.
  std::string existsToken;
  // The block's markers, which a single run drops from the crontab.
  std::string beginMarker, endMarker;
};
// The launcher script. "run" (or nothing) starts the task at once; "once
// DATE" only on that date, dropping its block and itself afterwards; "after
// START" and "every UNIT N START" only when taskRunDueShellFunction lets the
// run through. The task runs detached in a session of its own whose leader's
// id goes into the pid file.
std::string posixTaskLauncherScript(const PosixTaskLauncher& launcher);

// The shell function `quorvel_task_due NOW ARGS...` the launcher decides
// with: NOW as yyyymmddHHMM, ARGS those of cronRunCheckArgs; status 0 when due.
std::string_view taskRunDueShellFunction();

// Set in the environment of a launched task, so "end" signals only its group.
inline constexpr std::string_view kTaskLauncherMarker = "QUORVEL_TASK_LAUNCHER";
inline constexpr std::string_view kPosixLauncherExtension = ".launcher.sh";
inline constexpr std::string_view kTaskPidExtension = ".pid";
inline constexpr std::string_view kTaskAutostartPrefix = "quorvel-task-";

// A path as one argument of a desktop entry's Exec line.
std::string taskExecArgument(std::string_view arg);
// The autostart entry that runs the launcher at login with the arguments
// (plain words); `enabled` false hides it.
std::string taskAutostartEntry(std::string_view taskName, const std::filesystem::path& launcher,
                               const std::vector<std::string>& args, bool enabled);

// The launcher a cron line of the program runs (its command's first word).
std::optional<std::filesystem::path> cronLineLauncher(std::string_view line);

// What an older launcher runs, read back from its text.
Result<TaskCommandSpec> writtenTaskCommand(std::string_view launcherText);
// The app a command opens with the program's "--open-app"; empty for none.
std::string taskCommandOpensApp(const TaskCommandSpec& command);
// An older launcher, which never looked at the crontab, made to start only
// while the block whose begin marker is given is there.
std::string withTaskExistsCheck(std::string_view launcherText, std::string_view beginMarker);

}  // namespace quorvel
