#pragma once
// The command line a scheduled task runs (the text after "/TR") and the
// launcher scripts that carry a working folder, a long line or an inline
// PowerShell script, written for the task into "sys/task-scheduler".
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

// Windows refuses a longer "/TR" text; past it the line goes into a launcher.
inline constexpr std::size_t kTaskCommandLineMaxBytes = 261;

// What a task runs, from the normalised request.
struct TaskCommandSpec {
  std::string command;
  std::vector<std::string> args;  // trimmed, blank items already dropped
  std::string arguments;          // a ready-made tail, appended unchanged
  std::string workingDir;
};

// One argument as Windows splits a command line back (windowsCommandLineArgument).
std::string quoteTaskCommandPart(std::string_view part);
std::string directTaskCommandLine(const TaskCommandSpec& task);

bool hasInlinePowerShellTaskScript(const TaskCommandSpec& task);
bool shouldMaterializeTaskCommand(const TaskCommandSpec& task, std::string_view directLine);

struct InlinePowerShellScript {
  std::vector<std::string> before;
  std::string script;
  std::vector<std::string> after;
};
// Split at the first "-command"/"/command"/"-c"/"/c" item that has an item after it.
std::optional<InlinePowerShellScript> extractInlinePowerShellTaskScript(const std::vector<std::string>& args);

// Script bodies with "\n" line ends; the file gets CR LF when written.
std::string buildTaskSchedulerPowerShellLauncherContent(std::string_view workingDir, std::string_view script);
std::string buildTaskSchedulerHiddenLauncherContent(std::string_view commandLine, std::string_view workingDir);
// Every line ended by CR LF, the last one too.
std::string toLauncherFileText(std::string_view content);

// File-name stem of a task's launchers: the name as an identifier (cut to 48
// characters) and the FNV-1a hash of the trimmed name, so names that fold
// alike still get files of their own.
std::string taskSchedulerLauncherBaseName(std::string_view taskName);

inline constexpr std::string_view kTaskScriptExtension = ".ps1";
inline constexpr std::string_view kTaskHiddenLauncherExtension = ".launcher.ps1";
inline constexpr std::string_view kTaskBatchExtension = ".cmd";
// The files removed on delete, in that order.
std::array<std::string, 3> taskSchedulerLauncherFileNames(std::string_view taskName);

// What the "/TR" text is and which file, if any, it needs; nothing written yet.
struct TaskSchedulerActionPlan {
  std::string commandLine;
  std::filesystem::path launcherPath;  // empty: a direct line
  std::string launcherContent;         // as it goes to the file (CR LF)
  bool hiddenLauncher = false;         // false with a path: the PowerShell script form
};
TaskSchedulerActionPlan planTaskSchedulerAction(const TaskCommandSpec& task, std::string_view taskName,
                                                const std::filesystem::path& launcherDir);

// "task-scheduler" under the system folder, created (0755).
std::filesystem::path taskSchedulerLauncherDir();

// Serialises the writing of launcher files across every job of the process.
extern std::mutex taskSchedulerLauncherMu;

struct TaskSchedulerAction {
  std::string commandLine;
  std::string launcherPath;  // empty when none was written
};
// Plans the action and writes its launcher into the given folder (the data
// root's by default).
Result<TaskSchedulerAction> buildTaskSchedulerAction(const TaskCommandSpec& task, std::string_view taskName);
Result<TaskSchedulerAction> buildTaskSchedulerAction(const TaskCommandSpec& task, std::string_view taskName,
                                                     const std::filesystem::path& launcherDir);

// Removes the task's ".ps1", ".launcher.ps1" and ".cmd"; a missing file is no
// failure, the others are joined with "; ".
Status cleanupTaskSchedulerLauncherFiles(std::string_view taskName);
Status cleanupTaskSchedulerLauncherFiles(std::string_view taskName, const std::filesystem::path& launcherDir);

}  // namespace quorvel
