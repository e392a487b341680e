/*
 * Takes a scheduling request from its JSON body to the argument list for schtasks, and turns the
 * finished run into a JSON result or an error. The path is decodeTaskSchedulerRequest, normalize,
 * prepareTaskSchedulerRequest, then the argument builder of the action. Preparation has to come
 * before building, because it replaces a command target with a real executable and the builders
 * look only at the command. Arguments stay separate list items throughout; only the text after
 * "/TR" is a composed command line. Running the program is left to the caller, but building a
 * create or change can write a launcher file.
 */
#include "skills/task_scheduler/task_scheduler_request.h"

#include <ctime>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/identifier.h"
#include "core/launch/launch_args.h"

namespace quorvel {

namespace {

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text == w) return true;
  return false;
}

// Reads exactly `digits` decimal digits at `at`, moving past them.
std::optional<int> digitsAt(std::string_view text, std::size_t& at, std::size_t digits) {
  // On failure the position stays where it was, which lets readClock try two digits and then one
  // from the same place.
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += digits;
  return value;
}

// Moves past the character only when it matches, so it also serves to test for an optional one.
bool charAt(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, since it indexes the table.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// The fields as written in the text, with no zone of their own; an offset is kept beside it.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Hours are one or two digits, as the usual ISO readers take them; the rest
// are fixed width. A fraction after the seconds is read and ignored.
bool readClock(std::string_view text, std::size_t& at, DateTime& out, bool withSeconds) {
  // "9:05" fails the two-digit read at the colon and is then taken as one digit. The output may be
  // partly filled when this returns false, so callers use it only after success.
  auto h = digitsAt(text, at, 2);
  if (!h) h = digitsAt(text, at, 1);
  if (!h || *h > 23 || !charAt(text, at, ':')) return false;
  auto m = digitsAt(text, at, 2);
  if (!m || *m > 59) return false;
  out.hour = *h;
  out.minute = *m;
  // Leaves the position on whatever follows the minutes. The caller has to check that the text
  // ends there, or "10:00:05" would pass as 10:00.
  if (!withSeconds) return true;
  if (!charAt(text, at, ':')) return false;
  auto s = digitsAt(text, at, 2);
  if (!s || *s > 59) return false;
  out.second = *s;
  if (charAt(text, at, '.')) {
    std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point needs at least one digit after it, so "10:00:05." is refused.
    if (at == from) return false;
  }
  return true;
}

// The month is checked before the day, because the day's limit is looked up by month: 2023-02-29
// fails and 2024-02-29 passes. The output is written only when the whole date is good, and the
// position is left right after it for the caller to judge the rest.
bool readDate(std::string_view text, std::size_t& at, DateTime& out) {
  auto y = digitsAt(text, at, 4);
  if (!y || !charAt(text, at, '-')) return false;
  auto m = digitsAt(text, at, 2);
  if (!m || *m < 1 || *m > 12 || !charAt(text, at, '-')) return false;
  auto d = digitsAt(text, at, 2);
  if (!d || *d < 1 || *d > daysInMonth(*y, *m)) return false;
  out.year = *y;
  out.month = *m;
  out.day = *d;
  return true;
}

// Day first and zero-padded: 2024, 3, 5 gives 05/03/2024.
std::string dayMonthYear(int year, int month, int day) { return fmt::format("{:02}/{:02}/{:04}", day, month, year); }

// A date-time with a zone, moved into local time.
std::optional<std::string> localDateOfZoned(const DateTime& dt, int offsetSeconds) {
  // The calendar day can change on the way. 2024-03-01T01:30:00+03:00 is 22:30 UTC on 29 February,
  // so a machine on UTC gets 29/02/2024.
  std::tm utc{};
  utc.tm_year = dt.year - 1900;
  utc.tm_mon = dt.month - 1;
  utc.tm_mday = dt.day;
  utc.tm_hour = dt.hour;
  utc.tm_min = dt.minute;
  utc.tm_sec = dt.second;
  // timegm reads the fields as UTC, whatever the process's zone; mktime would apply the local
  // offset on top of the written one.
  std::time_t instant = timegm(&utc) - offsetSeconds;
  std::tm local{};
  if (!localtime_r(&instant, &local)) return std::nullopt;
  return dayMonthYear(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The executable replaces any command the request had, and its launch options go ahead of the
// request's own arguments. Clearing the target and suffix marks the request as resolved, so
// preparing it again changes nothing.
NormalizedTaskSchedulerRequest withTarget(NormalizedTaskSchedulerRequest request, std::filesystem::path exe,
                                          std::vector<std::string> launchArgs) {
  // Only a default: a working folder given in the request is kept.
  if (request.workingDir.empty()) request.workingDir = exe.parent_path().string();
  request.command = exe.string();
  request.commandTarget.clear();
  request.appLaunchURLSuffix.clear();
  launchArgs.insert(launchArgs.end(), std::make_move_iterator(request.args.begin()),
                    std::make_move_iterator(request.args.end()));
  request.args = std::move(launchArgs);
  return request;
}

std::vector<std::string> nameArgs(std::string_view verb, const NormalizedTaskSchedulerRequest& request) {
  return {std::string(verb), "/TN", request.name};
}

}  // namespace

// Maps each accepted spelling to one canonical name, which normalize and
// taskSchedulerSuccessMessage compare against. No action at all means opening the scheduler; an
// unknown one gives an empty string, which normalize rejects.
std::string taskSchedulerAction(std::string_view text) {
  const std::string a = normalizeSkillAction(text);
  if (isOneOf(a, {"", "open", "open_scheduler"})) return "open_scheduler";
  if (isOneOf(a, {"create", "create_task"})) return "create_task";
  if (isOneOf(a, {"change", "edit", "update", "change_task"})) return "change_task";
  if (isOneOf(a, {"delete", "remove", "delete_task"})) return "delete_task";
  if (isOneOf(a, {"run", "run_task"})) return "run_task";
  if (isOneOf(a, {"end", "stop", "end_task"})) return "end_task";
  if (isOneOf(a, {"query", "list", "status", "query_task"})) return "query_task";
  return {};
}

// An unknown target is returned in lower case and not dropped, so prepareTaskSchedulerRequest can
// refuse it. "none" counts as no target.
std::string normalizeTaskSchedulerCommandTarget(std::string_view text) {
  std::string t = lowerASCII(trimSpace(text));
  if (t.empty() || t == "none") return {};
  if (isOneOf(t, {"current-app", "current_app", "app-executable", "app_executable", "current-app-executable",
                  "current_app_executable"}))
    return std::string(kCurrentAppExecutableTarget);
  return t;
}

// Accepts a date alone, a date with a local clock after a blank or "T", or a full date-time with a
// zone. A zone needs both "T" and seconds, so 2024-05-01T10:00Z gives an empty string, as does any
// other unreadable text.
std::string normalizeTaskSchedulerStartDateISO(std::string_view text) {
  const std::string_view t = trimSpace(text);
  DateTime dt;
  std::size_t at = 0;
  if (!readDate(t, at, dt)) return {};
  if (at == t.size()) return dayMonthYear(dt.year, dt.month, dt.day);
  const char sep = t[at++];
  if (sep != ' ' && sep != 'T') return {};
  const std::size_t clockAt = at;
  // Local forms: the date is the local date as written.
  for (bool withSeconds : {false, true}) {
    // Each form starts again at the clock, as the failed attempt before it has moved the position.
    // "10:00:05" is left unfinished by the first pass and read whole by the second.
    at = clockAt;
    if (readClock(t, at, dt, withSeconds) && at == t.size()) return dayMonthYear(dt.year, dt.month, dt.day);
  }
  at = clockAt;
  if (sep != 'T' || !readClock(t, at, dt, true) || at >= t.size()) return {};
  int offset = 0;
  if (t[at] == 'Z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    const int sign = t[at++] == '-' ? -1 : 1;
    auto h = digitsAt(t, at, 2);
    if (!h || *h > 23 || !charAt(t, at, ':')) return {};
    auto m = digitsAt(t, at, 2);
    if (!m || *m > 59) return {};
    // The offset is local minus UTC and is subtracted later: -03:00 gives -10800, which moves the
    // instant three hours forward.
    offset = sign * (*h * 3600 + *m * 60);
  } else {
    return {};
  }
  // Text after the zone makes the whole value invalid.
  if (at != t.size()) return {};
  return localDateOfZoned(dt, offset).value_or("");
}

// Only reads and type-checks; trimming, aliases and required fields are left to normalize. The
// first field that fails to read ends the decoding with its error.
Result<TaskSchedulerSkillRequest> decodeTaskSchedulerRequest(const LenientObject& body) {
  TaskSchedulerSkillRequest r;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"action", &r.action},
      {"task_name", &r.taskName},
      {"name", &r.name},
      {"command", &r.command},
      {"command_target", &r.commandTarget},
      {"arguments", &r.arguments},
      {"working_dir", &r.workingDir},
      {"app_launch_url_suffix", &r.appLaunchURLSuffix},
      {"schedule", &r.schedule},
      {"start_time", &r.startTime},
      {"time", &r.time},
      {"start_date", &r.startDate},
      {"start_date_iso", &r.startDateISO},
      {"days", &r.days},
      {"description", &r.description},
  };
  for (auto [key, field] : texts)
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  if (auto s = body.readStringList("args", r.args); !s) return fail(s.error());
  if (auto s = body.readFlexibleInt("interval", r.interval); !s) return fail(s.error());
  if (auto s = body.readBool("force", r.force); !s) return fail(s.error());
  // Keeps three states apart: true, false, and not mentioned. Null counts as not mentioned, so it
  // neither enables nor disables the task.
  if (const OrderedJson* v = body.find("enabled"); v && !v->is_null()) {
    bool enabled = false;
    if (auto s = body.readBool("enabled", enabled); !s) return fail(s.error());
    r.enabled = enabled;
  }
  return r;
}

// Cleans all fields first and checks the required ones afterwards, so a value of blanks counts as
// missing. The source request is left unchanged.
Result<NormalizedTaskSchedulerRequest> TaskSchedulerSkillRequest::normalize() const {
  NormalizedTaskSchedulerRequest out;
  out.action = taskSchedulerAction(action);
  if (out.action.empty()) return fail("ação de tarefas agendadas inválida");
  out.name = trimmed(taskName);
  // task_name wins over name, as start_time does over time below; the second is used only when the
  // first is blank.
  if (out.name.empty()) out.name = trimmed(name);
  out.command = trimmed(command);
  out.commandTarget = normalizeTaskSchedulerCommandTarget(commandTarget);
  for (const auto& a : args)
    if (auto t = trimSpace(a); !t.empty()) out.args.emplace_back(t);
  // Trimmed only at its ends, since the quoting and blanks inside belong to a ready-made command
  // tail.
  out.arguments = trimmed(arguments);
  out.workingDir = trimmed(workingDir);
  out.appLaunchURLSuffix = normalizeAppLaunchURLSuffix(trimSpace(appLaunchURLSuffix));
  out.schedule = upperASCII(trimSpace(schedule));
  out.time = trimmed(startTime);
  if (out.time.empty()) out.time = trimmed(time);
  out.startDate = trimmed(startDate);
  // The plain start date passes through as typed and wins. An ISO date that cannot be read leaves
  // the field empty, and createTaskArgs then adds no "/SD".
  if (out.startDate.empty()) out.startDate = normalizeTaskSchedulerStartDateISO(startDateISO);
  out.days = trimmed(days);
  out.description = trimmed(description);
  out.interval = interval;
  out.force = force;
  out.enabled = enabled;

  // Opening the scheduler and querying can do without a task name; the other actions address one
  // task.
  if (out.action != "open_scheduler" && out.action != "query_task" && out.name.empty())
    return fail("task_name obrigatório");
  if (out.action == "create_task") {
    if (out.command.empty() && out.commandTarget.empty()) return fail("command ou command_target obrigatório");
    if (out.schedule.empty()) return fail("schedule obrigatório");
  }
  // Turning a task on or off is a change in itself, so enabled alone is enough, even when it is
  // false.
  if (out.action == "change_task" && out.command.empty() && out.commandTarget.empty() && !out.enabled)
    return fail("change_task exige command, command_target ou enabled");
  return out;
}

// Builds the options that make the executable start the right app. The calling app goes before the
// launched one, and ids are compared in normalised form so that spelling differences do not count.
Result<std::vector<std::string>> taskSchedulerCurrentAppLaunchArgs(const TaskSchedulerAppContext& context,
                                                                    std::string_view urlSuffix) {
  std::string appID(trimSpace(context.callerAppID));
  if (appID.empty()) appID = trimSpace(context.launchedAppID);
  if (!appID.empty()) appID = normalizeIdentifier(appID);

  std::vector<std::string> out;
  if (context.distribution) {
    // A distributed build carries its own app, so no option to open one is added and an unknown
    // current app is accepted. A different app is refused because this executable would start the
    // embedded one instead.
    const std::string_view embedded = trimSpace(context.embeddedAppID);
    if (!appID.empty() && !embedded.empty() && appID != normalizeIdentifier(embedded))
      return fail("command_target current_app_executable só pode apontar para o app distribuído atual");
  } else {
    if (appID.empty()) return fail("command_target current_app_executable exige um app atual resolvível");
    out = {std::string(kOptOpenApp), appID};
  }
  // Added in both modes. The suffix is encoded and passed as a separate item after its option.
  if (const std::string suffix = normalizeAppLaunchURLSuffix(urlSuffix); !suffix.empty()) {
    out.emplace_back(kOptAppURLSuffix);
    out.push_back(encodeLaunchValue(suffix));
  }
  return out;
}

// A request without a target is returned untouched, and only one with a target needs the context.
// When both a command and a target are given, the target wins.
Result<NormalizedTaskSchedulerRequest> prepareTaskSchedulerRequest(const TaskSchedulerAppContext* context,
                                                                   NormalizedTaskSchedulerRequest request) {
  if (request.commandTarget.empty()) return request;
  if (!context) return fail("runtime do Quorvel indisponível");
  if (request.commandTarget != kCurrentAppExecutableTarget) return fail("command_target inválido");
  if (!context->executable) return fail(context->executable.error().wrap("não foi possível localizar o executável atual"));
  auto launchArgs = taskSchedulerCurrentAppLaunchArgs(*context, request.appLaunchURLSuffix);
  if (!launchArgs) return fail(launchArgs.error());
  return withTarget(std::move(request), *context->executable, std::move(*launchArgs));
}

// Copies only what decides the command line; name and schedule travel separately.
TaskCommandSpec taskCommandSpec(const NormalizedTaskSchedulerRequest& request) {
  return TaskCommandSpec{
      .command = request.command, .args = request.args, .arguments = request.arguments, .workingDir = request.workingDir};
}

// Expects a request that passed normalize, which guarantees a name and a schedule. The command
// line is one item however many blanks it holds, and the invocation keeps a copy with the launcher
// path for the result.
TaskSchedulerInvocation createTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                       const TaskSchedulerAction& action) {
  TaskSchedulerInvocation out{.args = {"/Create", "/TN", request.name, "/TR", action.commandLine, "/SC",
                                       request.schedule},
                              .taskCommandLine = action.commandLine,
                              .taskLauncherPath = action.launcherPath};
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"/ST", &request.time}, {"/SD", &request.startDate}, {"/D", &request.days}};
  for (auto [flag, value] : optional)
    if (!value->empty()) out.args.insert(out.args.end(), {std::string(flag), *value});
  // Zero or less means no interval was asked for, and schtasks then uses its default. DAILY with 2
  // gives "/SC DAILY /MO 2", every second day.
  if (request.interval > 0) out.args.insert(out.args.end(), {"/MO", std::to_string(request.interval)});
  // Lets the creation overwrite a task of the same name without a prompt.
  if (request.force) out.args.emplace_back("/F");
  return out;
}

// Without an action there is no "/TR", so the task keeps the command it has.
TaskSchedulerInvocation changeTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                       const std::optional<TaskSchedulerAction>& action) {
  TaskSchedulerInvocation out{.args = nameArgs("/Change", request)};
  if (action) {
    out.args.insert(out.args.end(), {"/TR", action->commandLine});
    out.taskCommandLine = action->commandLine;
    out.taskLauncherPath = action->launcherPath;
  }
  // Tests whether a value is present, then the value itself; an explicit false has to reach
  // "/DISABLE".
  if (request.enabled) out.args.emplace_back(*request.enabled ? "/ENABLE" : "/DISABLE");
  return out;
}

// The launcher is written here, before schtasks is run, so the file exists once the task points to
// it. If that fails no arguments are returned.
Result<TaskSchedulerInvocation> buildCreateTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                                    const std::filesystem::path& launcherDir) {
  auto action = buildTaskSchedulerAction(taskCommandSpec(request), request.name, launcherDir);
  if (!action) return fail(action.error());
  return createTaskArgs(request, *action);
}

Result<TaskSchedulerInvocation> buildChangeTaskArgs(const NormalizedTaskSchedulerRequest& request,
                                                    const std::filesystem::path& launcherDir) {
  // The case of a change that only enables or disables. A target not yet resolved would look the
  // same here and lose its new command, hence the need to prepare the request first.
  if (request.command.empty()) return changeTaskArgs(request, std::nullopt);
  auto action = buildTaskSchedulerAction(taskCommandSpec(request), request.name, launcherDir);
  if (!action) return fail(action.error());
  return changeTaskArgs(request, *action);
}

// "/F" skips the confirmation question, which schtasks would otherwise wait on.
std::vector<std::string> deleteTaskArgs(const NormalizedTaskSchedulerRequest& request) {
  auto args = nameArgs("/Delete", request);
  if (request.force) args.emplace_back("/F");
  return args;
}

std::vector<std::string> runTaskArgs(const NormalizedTaskSchedulerRequest& request) {
  return nameArgs("/Run", request);
}

std::vector<std::string> endTaskArgs(const NormalizedTaskSchedulerRequest& request) {
  return nameArgs("/End", request);
}

// Without a name the query covers all tasks. The verbose list form puts each property on a line of
// its own.
std::vector<std::string> queryTaskArgs(const NormalizedTaskSchedulerRequest& request) {
  std::vector<std::string> args{"/Query", "/FO", "LIST", "/V"};
  if (!request.name.empty()) args.insert(args.end(), {"/TN", request.name});
  return args;
}

// An .msc file is a document and not a program, so the shell's start command opens it through its
// association and returns without waiting for the window to close.
TaskSchedulerConsoleCommand openSchedulerCommand() {
  return {.program = "cmd.exe", .args = {"/C", "start", "", "taskschd.msc"}};
}

// Expects a canonical name from taskSchedulerAction; an alias such as "create" finds no message
// and gives an empty view.
std::string_view taskSchedulerSuccessMessage(std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
      {"open_scheduler", kTaskSchedulerOpenedMessage},
      {"create_task", "Tarefa criada."},
      {"change_task", "Tarefa atualizada."},
      {"delete_task", "Tarefa apagada."},
      {"run_task", "Tarefa executada."},
      {"end_task", "Execução da tarefa encerrada."},
      {"query_task", "Consulta concluída."},
  };
  for (auto [a, message] : kMessages)
    if (a == action) return message;
  return {};
}

// The first five keys are present in every result; the others appear only when they have something
// to say. A reader should therefore test for "timed_out" or "launcher_cleanup_error" and not
// expect a false or empty value.
OrderedJson taskSchedulerResult(const TaskSchedulerRun& run, const TaskSchedulerInvocation& extra,
                                std::string_view launcherCleanupError) {
  OrderedJson out = OrderedJson::object();
  out["command"] = run.program;
  out["args"] = run.args;
  out["stdout"] = trimmed(run.stdoutText);
  out["stderr"] = trimmed(run.stderrText);
  out["exit_code"] = run.exitCode;
  if (!extra.taskCommandLine.empty()) out["task_command_line"] = extra.taskCommandLine;
  if (!extra.taskLauncherPath.empty()) out["task_launcher_path"] = extra.taskLauncherPath;
  if (!launcherCleanupError.empty()) out["launcher_cleanup_error"] = std::string(launcherCleanupError);
  if (run.timedOut) out["timed_out"] = true;
  return out;
}

// The timeout is checked first, so a run stopped for taking too long is reported as such and not
// as a plain schtasks failure. The cause is kept in both cases.
Error taskSchedulerRunError(const TaskSchedulerRun& run, const Error& cause) {
  if (run.timedOut) return Error::withCause(std::string(kTaskSchedulerTimedOut), cause);
  return cause.wrap("schtasks falhou");
}

Error taskSchedulerOpenError(const Error& cause) {
  return cause.wrap("não foi possível abrir as tarefas agendadas");
}

}  // namespace quorvel
