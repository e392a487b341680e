#pragma once
// Requests of the "task-scheduler" skill: what a page asks, checked and put in
// canonical form, the program's own executable resolved before the job, and the
// argument lists "schtasks.exe" gets for each operation.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/skill/skill_request.h"
#include "skills/task_scheduler/task_scheduler_launchers.h"

namespace quorvel {

inline constexpr std::string_view kTaskSchedulerProgram = "schtasks.exe";
inline constexpr std::string_view kCurrentAppExecutableTarget = "current_app_executable";
inline constexpr std::string_view kTaskSchedulerRoute = "task-scheduler";
inline constexpr std::string_view kTaskSchedulerSkillKey = "task_scheduler";
inline constexpr std::string_view kTaskSchedulerDisplayName = "Tarefas agendadas";
inline constexpr std::string_view kTaskSchedulerReceived = "Solicitação recebida. Processando tarefas agendadas.";
inline constexpr std::size_t kTaskSchedulerBodyLimit = 1u << 20;
// A scheduler run that takes longer is ended; Windows answers in seconds.
inline constexpr std::chrono::seconds kTaskSchedulerTimeLimit{60};

struct NormalizedTaskSchedulerRequest {
  std::string action;  // open_scheduler, create_task, change_task, delete_task, run_task, end_task, query_task
  std::string name;
  std::string command;
  std::string commandTarget;  // canonical, or another text refused when resolved; empty: none
  std::vector<std::string> args;
  std::string arguments;
  std::string workingDir;
  std::string appLaunchURLSuffix;
  std::string schedule;  // upper case, passed to Windows as is
  std::string time;
  std::string startDate;  // as Windows takes it (dd/mm/yyyy from an ISO date)
  std::string days;
  std::string description;
  int64_t interval = 0;
  bool force = false;
  std::optional<bool> enabled;
};

// The JSON body, as the lenient decoder fills it.
struct TaskSchedulerSkillRequest {
  std::string action, taskName, name, command, commandTarget;
  std::vector<std::string> args;
  std::string arguments, workingDir, appLaunchURLSuffix;
  std::string schedule, startTime, time, startDate, startDateISO, days, description;
  int64_t interval = 0;
  bool force = false;
  std::optional<bool> enabled;

  // The first failing check, with the text shown to the page.
  Result<NormalizedTaskSchedulerRequest> normalize() const;
};

Result<TaskSchedulerSkillRequest> decodeTaskSchedulerRequest(const LenientObject& body);

// The canonical action, or empty for an unknown one.
std::string taskSchedulerAction(std::string_view text);
// "" and "none" are no target; the aliases of the app's executable are
// canonical; any other text is kept, lower case, to be refused later.
std::string normalizeTaskSchedulerCommandTarget(std::string_view text);
// An ISO date or date-time as dd/mm/yyyy in local time; "" when it fits no form.
std::string normalizeTaskSchedulerStartDateISO(std::string_view text);

// Who is asking, for resolving the program's own executable.
struct TaskSchedulerAppContext {
  std::string callerAppID;    // the app whose page sent the request
  std::string launchedAppID;  // the app this window was opened for
  bool distribution = false;
  std::string embeddedAppID;  // a distribution's own app
  Result<std::filesystem::path> executable = fail("executável atual desconhecido");
};

// The launch arguments that open the calling app in the executable.
Result<std::vector<std::string>> taskSchedulerCurrentAppLaunchArgs(const TaskSchedulerAppContext& context,
                                                                    std::string_view urlSuffix);
// The request with its command target replaced by the command it stands for;
// unchanged without a target. No context: the program's runtime is missing.
Result<NormalizedTaskSchedulerRequest> prepareTaskSchedulerRequest(const TaskSchedulerAppContext* context,
                                                                   NormalizedTaskSchedulerRequest request);

TaskCommandSpec taskCommandSpec(const NormalizedTaskSchedulerRequest& request);

// The arguments of one "schtasks.exe" run and the keys it adds to the result.
struct TaskSchedulerInvocation {
  std::vector<std::string> args{};
  std::string taskCommandLine{};   // create and change with a command: the "/TR" text
  std::string taskLauncherPath{};  // the launcher written for it, if any
};

// With the "/TR" text already built.
TaskSchedulerInvocation createTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                       const TaskSchedulerAction& action);
TaskSchedulerInvocation changeTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                       const std::optional<TaskSchedulerAction>& action);
// These build the "/TR" text, writing its launcher into the folder given.
Result<TaskSchedulerInvocation> buildCreateTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                                    const std::filesystem::path& launcherDir);
Result<TaskSchedulerInvocation> buildChangeTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                                    const std::filesystem::path& launcherDir);
std::vector<std::string> deleteTaskArgs(const NormalizedTaskSchedulerRequest& request);
std::vector<std::string> runTaskArgs(const NormalizedTaskSchedulerRequest& request);
std::vector<std::string> endTaskArgs(const NormalizedTaskSchedulerRequest& request);
std::vector<std::string> queryTaskArgs(const NormalizedTaskSchedulerRequest& request);

// "cmd.exe" and its arguments, which open the Windows console without a window of its own.
struct TaskSchedulerConsoleCommand {
  std::string program;
  std::vector<std::string> args;
};
TaskSchedulerConsoleCommand openSchedulerCommand();

// The message of a successful run of the action; "" for an unknown one.
std::string_view taskSchedulerSuccessMessage(std::string_view action);

inline constexpr std::string_view kTaskSchedulerOpenedMessage = "Tarefas agendadas abertas.";
inline constexpr std::string_view kTaskSchedulerTimedOut = "comando das tarefas agendadas excedeu o tempo limite";

// What one scheduler run gave, as the job's result stores it.
struct TaskSchedulerRun {
  std::string program{kTaskSchedulerProgram};
  std::vector<std::string> args{};
  std::string stdoutText{}, stderrText{};
  int exitCode = 0;  // -1: not started or not waited for
  bool timedOut = false;
};
OrderedJson taskSchedulerResult(const TaskSchedulerRun& run, const TaskSchedulerInvocation& extra,
                                std::string_view launcherCleanupError = {});
// The job's error for a failed run; the cause is the process's own text.
Error taskSchedulerRunError(const TaskSchedulerRun& run, const Error& cause);
Error taskSchedulerOpenError(const Error& cause);

}  // namespace quorvel
