/*
 * Turns one normalized scheduler request into a result, either by building a "schtasks.exe" run or
 * by editing the user's crontab. On the crontab side each task is one block holding a metadata
 * line and, unless it starts at login, a cron line that calls a launcher script. Create and change
 * merge the schedule, plan the block, write the launcher and login entry, and only then hand back
 * the new crontab; delete goes the other way round. Run and end work on the launcher and its pid
 * file, and listings are rebuilt from the metadata lines.
 */
#include "skills/task_scheduler_skill.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/url.h"
#include "core/catalogue/skill_definitions.h"
#include "platform/process.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// The leading "#" makes cron skip the line. The prefix is also the key scheduleMetaOf searches
// for, so changing it leaves blocks already in a crontab without a readable schedule.
constexpr std::string_view kScheduleMetaPrefix = "# quorvel-task-schedule ";
constexpr std::string_view kTaskNotFound = "tarefa não encontrada: ";

// tm counts years from 1900 and months from 0, so a tm_year of 125 and a tm_mon of 0 become 2025
// and 1.
CronNow localCronNow() {
  const std::time_t t = std::time(nullptr);
  std::tm l{};
  localtime_r(&t, &l);
  return CronNow{l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min};
}

std::string clockText(int hour, int minute) { return fmt::format("{:02}:{:02}", hour, minute); }
// Day first, as in 05/03/2025. This is the form kept in the metadata, unlike the yyyy-mm-dd of
// CronSchedule::onceDate; the two must not be compared directly.
std::string dateText(int year, int month, int day) { return fmt::format("{:02}/{:02}/{:04}", day, month, year); }

// ---- Windows: one "schtasks.exe" run per operation ----

struct SchtasksOutcome {
  // Filled even when status is a failure, so the error can still show the arguments, output and
  // exit code.
  TaskSchedulerRun run;
  Status status;
};

SchtasksOutcome runSchtasks(WindowsTaskScheduler& windows, const std::vector<std::string>& args) {
  // The exit code stays -1 when the program gave no outcome at all, which tells that case from a
  // run that ended with its own code.
  SchtasksOutcome out{.run = {.args = args, .exitCode = -1}, .status = ok()};
  auto outcome = windows.runSchtasks(args, kTaskSchedulerTimeLimit);
  if (!outcome) {
    out.status = fail(outcome.error());
    return out;
  }
  out.run.stdoutText = outcome->out;
  out.run.stderrText = outcome->err;
  out.run.exitCode = outcome->exitCode;
  out.run.timedOut = outcome->timedOut;
  // A run that did take place can still be a failure; the outcome's own status decides that, after
  // its output has been copied.
  out.status = outcome->status();
  return out;
}

SkillResult runTaskSchedulerCommand(WindowsTaskScheduler& windows, std::string_view message,
                                    const TaskSchedulerInvocation& invocation) {
  const SchtasksOutcome done = runSchtasks(windows, invocation.args);
  // Built before the status check because both the success and the failure carry it to the caller.
  OrderedJson result = taskSchedulerResult(done.run, invocation);
  if (!done.status) return std::unexpected(SkillFailure(taskSchedulerRunError(done.run, done.status.error()), result));
  return SkillOutcome{std::string(message), std::move(result)};
}

// The delete case does not go through runTaskSchedulerCommand because it has files to clean up
// between the run and its result. An action not named here ends up as a query.
SkillResult runWindows(const NormalizedTaskSchedulerRequest& r, WindowsTaskScheduler& windows,
                       const fs::path& launcherDir) {
  const std::string message(taskSchedulerSuccessMessage(r.action));
  if (r.action == "open_scheduler") {
    const TaskSchedulerConsoleCommand console = openSchedulerCommand();
    if (auto s = windows.startHidden(console.program, console.args); !s)
      return std::unexpected(SkillFailure(taskSchedulerOpenError(s.error())));
    OrderedJson result = OrderedJson::object();
    result["opened"] = true;
    return SkillOutcome{message, std::move(result)};
  }
  if (r.action == "create_task" || r.action == "change_task") {
    // Building the arguments can fail, and then nothing is run and the failure carries no run
    // result.
    auto invocation = r.action == "create_task" ? buildCreateTaskArgs(r, launcherDir) : buildChangeTaskArgs(r, launcherDir);
    if (!invocation) return std::unexpected(SkillFailure(invocation.error()));
    return runTaskSchedulerCommand(windows, message, *invocation);
  }
  if (r.action == "delete_task") {
    const TaskSchedulerInvocation invocation{.args = deleteTaskArgs(r)};
    const SchtasksOutcome done = runSchtasks(windows, invocation.args);
    if (!done.status)
      return std::unexpected(
          SkillFailure(taskSchedulerRunError(done.run, done.status.error()), taskSchedulerResult(done.run, invocation)));
    // The task is gone either way; a launcher left behind is only reported.
    const Status cleaned = cleanupTaskSchedulerLauncherFiles(r.name, launcherDir);
    // The cleanup error travels inside a successful result. Turning it into a failure would tell
    // the caller that the task still exists.
    return SkillOutcome{message, taskSchedulerResult(done.run, invocation, cleaned ? "" : cleaned.error().text())};
  }
  std::vector<std::string> args = r.action == "run_task" ? runTaskArgs(r)
                                  : r.action == "end_task" ? endTaskArgs(r)
                                                            : queryTaskArgs(r);
  return runTaskSchedulerCommand(windows, message, TaskSchedulerInvocation{.args = std::move(args)});
}

// ---- Linux: the user's crontab ----

// What a block remembers of its schedule, so a change keeps what it does not name.
struct TaskScheduleMeta {
  std::string schedule, time, startDate, days;
  int64_t interval = 0;
  bool enabled = true;
};

// Writes the fields as one query string, so the block can be read back without parsing cron
// timing. A login task with nothing else set gives "sc=ONLOGON&st=&sd=&d=&mo=0&en=1" after the
// prefix. Values are escaped so that an "&" or "=" inside one does not split it.
std::string scheduleMetaLine(const TaskScheduleMeta& m) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"sc", m.schedule}, {"st", m.time}, {"sd", m.startDate}, {"d", m.days},
      {"mo", std::to_string(m.interval)}, {"en", m.enabled ? "1" : "0"},
  };
  std::string out(kScheduleMetaPrefix);
  bool first = true;
  for (const auto& [key, value] : fields) {
    out += (first ? "" : "&") + std::string(key) + "=" + queryEscape(value);
    first = false;
  }
  return out;
}

// Inverse of scheduleMetaLine. The first line with the prefix decides, unknown keys are ignored
// and missing ones keep their defaults, so a line without "en" counts as enabled. Without a
// schedule the result is empty: change then refuses the task and the listing calls its schedule
// unknown.
std::optional<TaskScheduleMeta> scheduleMetaOf(const CronTaskBlock& block) {
  for (const auto& line : block.lines) {
    if (!line.starts_with(kScheduleMetaPrefix)) continue;
    TaskScheduleMeta m;
    for (const auto& [key, value] : parseQuery(std::string_view(line).substr(kScheduleMetaPrefix.size()))) {
      if (key == "sc") m.schedule = value;
      else if (key == "st") m.time = value;
      else if (key == "sd") m.startDate = value;
      else if (key == "d") m.days = value;
      else if (key == "mo") m.interval = std::atoll(value.c_str());
      else if (key == "en") m.enabled = value != "0";
    }
    if (m.schedule.empty()) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

// Carries only the schedule fields, enough for cronScheduleFor. Name, command and action stay
// unset, so the result must not be used to write a launcher.
NormalizedTaskSchedulerRequest scheduleRequest(const TaskScheduleMeta& m) {
  NormalizedTaskSchedulerRequest r;
  r.schedule = m.schedule;
  r.time = m.time;
  r.startDate = m.startDate;
  r.days = m.days;
  r.interval = m.interval;
  return r;
}

// Returns a copy, so it stays valid after the list is gone. If two blocks share a name, the first
// one in the crontab is returned.
std::optional<CronTaskBlock> findBlock(std::string_view crontab, std::string_view name) {
  for (auto& block : listCronBlocks(crontab))
    if (block.name == name) return block;
  return std::nullopt;
}

// Quotes one argument of an Exec line in two passes, and their order matters. A "$" first becomes
// "\$" and then "\\$"; a single backslash ends up as four.
std::string desktopExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value is a desktop-entry string too: its backslashes are doubled again,
  // and "%" would start a field code.
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// Puts the timeout text in front and keeps the original error as its cause. The call passed in is
// the last crontab run, so the error must belong to that run.
Error withTimeout(const Error& e, const std::optional<CrontabCall>& call) {
  if (call && call->outcome.timedOut) return Error::withCause(std::string(kTaskSchedulerTimedOut), e);
  return e;
}

class CrontabTasks {
 public:
  // Made anew for each request. The clock is read once here, so the schedule, the stored defaults
  // and the listing of one request agree on the time.
  explicit CrontabTasks(const TaskSchedulerSkillDeps& deps)
      : deps_(deps),
        crontab_(deps.crontab, deps.processes),
        processes_(deps.processes ? *deps.processes : systemProcessLauncher()),
        now_(deps.now ? deps.now() : localCronNow()),
        launcherDir_(deps.launcherDir.empty() ? taskSchedulerLauncherDir() : deps.launcherDir),
        autostartDir_(deps.autostartDir.empty() ? xdgAutostartDir() : deps.autostartDir) {}

  SkillResult run(const NormalizedTaskSchedulerRequest& r) {
    if (r.action == "open_scheduler") return open();
    if (r.action == "create_task") return create(r);
    if (r.action == "change_task") return change(r);
    if (r.action == "delete_task") return remove(r);
    if (r.action == "run_task") return start(r);
    if (r.action == "end_task") return end(r);
    return query(r);
  }

 private:
  // The launcher, pid file, login entry and environment marker all derive from this one base name.
  // That lets a later request find them from the task name alone, without storing any path in the
  // block.
  std::string base(std::string_view name) const { return taskSchedulerLauncherBaseName(name); }
  fs::path launcherPath(std::string_view name) const { return launcherDir_ / (base(name) + std::string(kPosixLauncherExtension)); }
  fs::path pidPath(std::string_view name) const { return launcherDir_ / (base(name) + std::string(kTaskPidExtension)); }
  fs::path autostartPath(std::string_view name) const { return autostartDir_ / ("quorvel-task-" + base(name) + ".desktop"); }
  // The same NAME=value pair the launcher script exports before it starts the command. end()
  // passes it along with the pid file to find the running group, so both places must build it from
  // the same base name.
  std::string marker(std::string_view name) const { return std::string(kTaskLauncherMarker) + "=" + base(name); }

  // The result of the last crontab run, with the keys of create and change.
  OrderedJson result(const TaskSchedulerInvocation& extra = {}, std::string_view cleanup = {}) const {
    // These values stand when no crontab run has happened yet, for example when create rejects the
    // schedule first: no arguments and exit code -1.
    TaskSchedulerRun run{.program = "crontab", .args = {}, .exitCode = -1};
    if (const auto& call = crontab_.lastCall()) {
      run.args = call->args;
      run.stdoutText = call->outcome.out;
      run.stderrText = call->outcome.err;
      run.exitCode = call->outcome.exitCode;
      run.timedOut = call->outcome.timedOut;
    }
    return taskSchedulerResult(run, extra, cleanup);
  }

  SkillResult failed(const Error& e, const TaskSchedulerInvocation& extra = {}) const {
    return std::unexpected(SkillFailure(withTimeout(e, crontab_.lastCall()), result(extra)));
  }

  Status writeLauncher(const NormalizedTaskSchedulerRequest& r) const {
    const fs::path file = launcherPath(r.name);
    // The script gets the lock file that UserCrontab uses, so a single run that removes its own
    // block takes turns with edits made by the program.
    const std::string script = posixTaskLauncherScript({.taskName = r.name,
                                                        .command = taskCommandSpec(r),
                                                        .environment = deps_.environment.value_or(taskLauncherEnvironment()),
                                                        .pidFile = pidPath(r.name),
                                                        .lockFile = crontab_.lockFile(),
                                                        .groupMarker = base(r.name)});
    Status written = makeDirs(launcherDir_);
    if (written) {
      std::lock_guard lock(taskSchedulerLauncherMu);
      // Mode 0700 is needed because the cron line, the login entry and start() each execute the
      // file directly.
      written = writeFileAtomic(file, script, 0700);
    }
    if (!written) return fail(written.error().wrap("falha ao gravar launcher do agendamento"));
    return ok();
  }

  // The login entry exists exactly while the task's schedule is ONLOGON.
  Status syncAutostart(std::string_view name, const CronSchedule& schedule, bool enabled) const {
    const fs::path file = autostartPath(name);
    if (schedule.kind != CronEntryKind::Autostart) {
      std::error_code ec;
      // Removing a file that does not exist sets no error, so this also serves tasks that never
      // had a login entry. It matters when a task moves from ONLOGON to another schedule: the old
      // entry would keep starting it at login.
      fs::remove(file, ec);
      if (ec) return fail("não foi possível remover " + file.string() + ": " + ec.message());
      return ok();
    }
    if (auto s = makeDirs(autostartDir_); !s) return fail(s.error());
    // A disabled login task keeps its entry, written with Hidden=true, rather than losing the
    // file.
    if (auto s = writeFileAtomic(file, taskAutostartEntry(name, launcherPath(name), enabled), 0644); !s)
      return fail(s.error().wrap("falha ao gravar a entrada de início de sessão"));
    return ok();
  }

  // A time or date left out is taken now, so a later change keeps the same one.
  void withDefaults(TaskScheduleMeta& meta) const {
    // ONSTART and ONLOGON have no clock time, so none is invented for them. For the others, a task
    // created at 09:15 without a time stores "09:15"; otherwise changing it at 14:00 would move it
    // to 14:00.
    const bool timed = meta.schedule != "ONSTART" && meta.schedule != "ONLOGON";
    if (timed && meta.time.empty()) meta.time = clockText(now_.hour, now_.minute);
    if (meta.schedule == "ONCE" && meta.startDate.empty()) meta.startDate = dateText(now_.year, now_.month, now_.day);
  }

  // The block's lines and the command its cron line runs.
  struct BlockPlan {
    std::vector<std::string> lines;
    std::string command;
  };
  Result<BlockPlan> planBlock(std::string_view name, const TaskScheduleMeta& meta, const CronSchedule& schedule) const {
    BlockPlan plan{.lines = {scheduleMetaLine(meta)}, .command = shellQuoted(launcherPath(name).string())};
    // The launcher compares this date with today's, since cron has no year field. The command then
    // reads like '/path/launcher' once 2025-03-10.
    if (!schedule.onceDate.empty()) plan.command += " once " + schedule.onceDate;
    // A login task has no cron line, but its block with the metadata line is still written.
    // Listing, change and delete find tasks only through blocks.
    if (schedule.kind == CronEntryKind::Autostart) return plan;
    auto line = cronLine(schedule, plan.command, meta.enabled);
    if (!line) return fail(line.error());
    plan.lines.push_back(std::move(*line));
    return plan;
  }

  // Schedule and plan are worked out before the crontab is touched, so a request that cron cannot
  // express leaves no files behind.
  SkillResult create(const NormalizedTaskSchedulerRequest& r) {
    auto schedule = cronScheduleFor(r, now_);
    if (!schedule) return failed(schedule.error());
    TaskScheduleMeta meta{.schedule = r.schedule,
                          .time = r.time,
                          .startDate = r.startDate,
                          .days = r.days,
                          .interval = r.interval,
                          .enabled = true};
    withDefaults(meta);
    auto plan = planBlock(r.name, meta, *schedule);
    if (!plan) return failed(plan.error());
    const TaskSchedulerInvocation extra{.taskCommandLine = plan->command, .taskLauncherPath = launcherPath(r.name).string()};
    // The duplicate check runs on the text being edited, not on an earlier read. The files are
    // written inside the callback, after every check and before the new text is returned, so the
    // block does not enter the crontab ahead of the launcher it names. Any failure returns no new
    // text.
    auto edit = crontab_.edit([&](const std::string& current) -> Result<std::optional<std::string>> {
      if (findBlock(current, r.name) && !r.force)
        return fail("já existe uma tarefa com o nome " + r.name + " (use force para substituí-la)", ErrorKind::InUse);
      auto next = putCronBlock(current, r.name, plan->lines);
      if (!next) return fail(next.error());
      if (auto s = writeLauncher(r); !s) return fail(s.error());
      if (auto s = syncAutostart(r.name, *schedule, true); !s) return fail(s.error());
      return std::optional<std::string>(std::move(*next));
    });
    if (!edit) return failed(edit.error(), extra);
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), result(extra)};
  }

  // Lays the named fields over the stored metadata and plans the whole block again. With DAILY at
  // 09:00 stored, a request naming only 10:30 gives DAILY at 10:30. Empty strings, an interval of
  // 0 and an unset enabled flag mean "keep", so a change cannot clear a field.
  SkillResult change(const NormalizedTaskSchedulerRequest& r) {
    TaskSchedulerInvocation extra;
    if (!r.command.empty()) extra.taskLauncherPath = launcherPath(r.name).string();
    auto edit = crontab_.edit([&](const std::string& current) -> Result<std::optional<std::string>> {
      const auto block = findBlock(current, r.name);
      if (!block) return fail(std::string(kTaskNotFound) + r.name, ErrorKind::NotFound);
      auto meta = scheduleMetaOf(*block);
      if (!meta) return fail("o bloco da tarefa " + r.name + " não tem agendamento legível", ErrorKind::Invalid);
      if (!r.schedule.empty()) meta->schedule = r.schedule;
      if (!r.time.empty()) meta->time = r.time;
      if (!r.startDate.empty()) meta->startDate = r.startDate;
      if (!r.days.empty()) meta->days = r.days;
      if (r.interval > 0) meta->interval = r.interval;
      if (r.enabled) meta->enabled = *r.enabled;
      withDefaults(*meta);
      // Uses the merged metadata, not the request, which may name only one field and would not
      // describe a full schedule.
      auto schedule = cronScheduleFor(scheduleRequest(*meta), now_);
      if (!schedule) return fail(schedule.error());
      auto plan = planBlock(r.name, *meta, *schedule);
      if (!plan) return fail(plan.error());
      if (!r.command.empty()) extra.taskCommandLine = plan->command;
      auto next = putCronBlock(current, r.name, plan->lines);
      if (!next) return fail(next.error());
      // A new schedule alone needs no new script: timing lives in the cron line and the date of a
      // single run arrives as an argument. Without a command in the request there would also be
      // nothing to write into it.
      if (!r.command.empty())
        if (auto s = writeLauncher(r); !s) return fail(s.error());
      if (auto s = syncAutostart(r.name, *schedule, meta->enabled); !s) return fail(s.error());
      return std::optional<std::string>(std::move(*next));
    });
    if (!edit) return failed(edit.error(), extra);
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), result(extra)};
  }

  // Tries every file even after a failure and joins the messages with "; ". Files that are already
  // absent are not failures, as a task may have no pid file or login entry.
  Status cleanup(std::string_view name) const {
    std::string failures;
    if (auto s = cleanupTaskSchedulerLauncherFiles(name, launcherDir_); !s) failures = s.error().text();
    for (const fs::path& file : {launcherPath(name), pidPath(name), autostartPath(name)}) {
      std::error_code ec;
      fs::remove(file, ec);
      if (!ec) continue;
      if (!failures.empty()) failures += "; ";
      failures += "não foi possível remover " + file.string() + ": " + ec.message();
    }
    if (!failures.empty()) return fail(failures);
    return ok();
  }

  // The block goes first, so cron stops naming the launcher before the file disappears. If the
  // edit fails, no file is touched; if only the cleanup fails, the delete still succeeds and
  // reports the leftover.
  SkillResult remove(const NormalizedTaskSchedulerRequest& r) {
    auto edit = crontab_.edit([&](const std::string& current) -> Result<std::optional<std::string>> {
      if (!findBlock(current, r.name)) return fail(std::string(kTaskNotFound) + r.name, ErrorKind::NotFound);
      return std::optional<std::string>(removeCronBlock(current, r.name));
    });
    if (!edit) return failed(edit.error());
    const Status cleaned = cleanup(r.name);
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), result({}, cleaned ? "" : cleaned.error().text())};
  }

  // The task's block, read without the lock.
  Result<CronTaskBlock> existing(std::string_view name) {
    auto read = crontab_.read();
    if (!read) return fail(read.error());
    auto block = findBlock(read->text, name);
    if (!block) return fail(std::string(kTaskNotFound) + std::string(name), ErrorKind::NotFound);
    return *block;
  }

  static OrderedJson programResult(std::string program, std::vector<std::string> args, int exitCode) {
    return taskSchedulerResult(TaskSchedulerRun{.program = std::move(program), .args = std::move(args), .exitCode = exitCode},
                               {});
  }

  // Runs the task's launcher with "run", which skips the date check and leaves the block in place,
  // even for a ONCE task. The enabled flag is not consulted. Exit code 0 in the result means the
  // launcher was started, not that the task finished.
  SkillResult start(const NormalizedTaskSchedulerRequest& r) {
    if (auto block = existing(r.name); !block) return failed(block.error());
    const fs::path launcher = launcherPath(r.name);
    const std::vector<std::string> args = {"run"};
    if (auto s = processes_.startDetached(DetachedRun{.exe = launcher, .args = args}); !s)
      return std::unexpected(SkillFailure(s.error().wrap("não foi possível iniciar a tarefa"),
                                          programResult(launcher.string(), args, -1)));
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), programResult(launcher.string(), args, 0)};
  }

  // The block must exist and a running group must be found; otherwise the answer is NotFound and
  // no signal is sent.
  SkillResult end(const NormalizedTaskSchedulerRequest& r) {
    if (auto block = existing(r.name); !block) return failed(block.error());
    const auto group = runningTaskGroup(pidPath(r.name), marker(r.name));
    if (!group)
      return std::unexpected(SkillFailure(Error("a tarefa não está em execução: " + r.name, ErrorKind::NotFound),
                                          programResult("kill", {}, 1)));
    // Only describes the signal in the result; signalTaskGroup sends it. In kill notation a
    // negative number names a process group, so 4321 is shown as "-4321".
    const std::vector<std::string> args = {"-TERM", "-" + std::to_string(*group)};
    if (auto s = signalTaskGroup(*group); !s)
      return std::unexpected(SkillFailure(s.error(), programResult("kill", args, 1)));
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), programResult("kill", args, 0)};
  }

  Result<std::string> listing(std::string_view name) {
    auto read = crontab_.read();
    if (!read) return fail(read.error());
    std::vector<CronTaskBlock> blocks = listCronBlocks(read->text);
    // An empty name lists every task, and no tasks is then a valid, empty listing. A given name
    // that matches no block is an error instead.
    if (!name.empty()) {
      std::erase_if(blocks, [&](const CronTaskBlock& b) { return b.name != name; });
      if (blocks.empty()) return fail(std::string(kTaskNotFound) + std::string(name), ErrorKind::NotFound);
    }
    return taskSchedulerListing(blocks, now_);
  }

  SkillResult query(const NormalizedTaskSchedulerRequest& r) {
    auto text = listing(r.name);
    if (!text) return failed(text.error());
    OrderedJson out = result();
    // Replaces the raw crontab text that result() put there, so the caller sees the tasks and not
    // the user's other cron lines.
    out["stdout"] = trimmed(*text);
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), std::move(out)};
  }

  // A read-only view: a listing in a terminal, never an editor that would
  // write the crontab back over blocks written meanwhile.
  SkillResult open() {
    // Collects every early return of these steps in one Status, so each failure is wrapped once by
    // taskSchedulerOpenError below.
    auto opened = [&]() -> Status {
      auto text = listing({});
      if (!text) return fail(text.error());
      const fs::path dir = crontab_.lockFile().parent_path();
      if (auto s = makePrivateDirs(dir); !s) return s;
      const fs::path file = dir / "agendamentos.txt";
      const std::string shown = text->empty() ? "Nenhuma tarefa agendada pelo Quorvel.\n" : *text;
      if (auto s = writeFileAtomic(file, shown, 0600); !s) return s;
      // The path is passed as "$1" instead of being pasted into the script, so spaces or quotes in
      // it are not parsed by the shell. The final read keeps the window open until Enter is
      // pressed.
      auto terminal = visibleTerminalCommand(
          "sh", {"-c", "cat \"$1\"; printf '\\nPressione Enter para fechar.'; read -r _", "sh", file.string()});
      if (!terminal) return fail(terminal.error());
      return processes_.startDetached(DetachedRun{.exe = terminal->exe, .args = terminal->args});
    }();
    if (!opened) return std::unexpected(SkillFailure(taskSchedulerOpenError(opened.error())));
    OrderedJson result = OrderedJson::object();
    result["opened"] = true;
    return SkillOutcome{std::string(kTaskSchedulerOpenedMessage), std::move(result)};
  }

  // Held by reference, so the dependencies must outlive this object.
  const TaskSchedulerSkillDeps& deps_;
  UserCrontab crontab_;
  ProcessLauncher& processes_;
  CronNow now_;
  fs::path launcherDir_, autostartDir_;
};

// The disabled state is tested first, since a disabled task still has a timing that would give a
// date.
std::string nextRunText(const TaskScheduleMeta& meta, const CronNow& now) {
  if (!meta.enabled) return "Desabilitada";
  auto schedule = cronScheduleFor(scheduleRequest(meta), now);
  if (!schedule) return "Indisponível (" + schedule.error().text() + ")";
  if (schedule->kind == CronEntryKind::Reboot) return "Na inicialização do sistema";
  if (schedule->kind == CronEntryKind::Autostart) return "No início da sessão";
  const auto next = nextCronRun(schedule->timing, now);
  if (!next) return "Nenhuma";
  // Cron timing has no year, so a past ONCE task can match again. With a onceDate of 2025-03-10
  // and a next match on 2026-03-10, the dates differ and no next run is shown.
  if (!schedule->onceDate.empty() &&
      fmt::format("{:04}-{:02}-{:02}", next->year, next->month, next->day) != schedule->onceDate)
    return "Nenhuma";
  return dateText(next->year, next->month, next->day) + " " + clockText(next->hour, next->minute);
}

}  // namespace

// Cron starts jobs with a sparse environment and no display, so these values are captured here and
// written into the launcher. Unset and empty variables are both left out, which keeps the script
// from overriding a value with nothing.
TaskEnvironment taskLauncherEnvironment() {
  TaskEnvironment env;
  for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PATH"})
    if (const char* value = std::getenv(name); value && *value) env.emplace_back(name, value);
  return env;
}

// Splits a command tail by the Windows quoting rules, where backslashes are special only before a
// double quote. Spaces and tabs separate words outside quotes, and an unclosed quote runs to the
// end of the text.
std::vector<std::string> splitTaskCommandTail(std::string_view tail) {
  std::vector<std::string> out;
  std::string current;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) out.push_back(std::exchange(current, {}));
      inWord = false;
      continue;
    }
    // Set before the character is examined, so a pair of quotes with nothing between them still
    // yields an empty argument.
    inWord = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < tail.size() && tail[i] == '\\') ++n, ++i;
      if (i < tail.size() && tail[i] == '"') {
        // Before a quote, each pair of backslashes gives one, and an odd one left over makes the
        // quote literal. Two backslashes and a quote add one backslash and toggle quoting; three
        // add one backslash and a plain quote.
        current.append(n / 2, '\\');
        if (n % 2 == 1) current += '"';
        else quoted = !quoted;
      } else {
        current.append(n, '\\');
        // The inner loop stopped on the first character after the backslashes; stepping back lets
        // the outer loop's increment land on it again.
        --i;
      }
    } else if (c == '"') {
      quoted = !quoted;
    } else {
      current += c;
    }
  }
  if (inWord) out.push_back(std::move(current));
  return out;
}

// Inside single quotes the shell expands nothing, so only the single quote needs care: it closes
// the string, adds an escaped quote and reopens it. The text it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// In the awk program, s marks being inside the task's block and b holds its lines until the end
// marker proves it complete. Lines B, x, E, y leave only y; B and x without E are printed back at
// the next begin marker or at the end. Markers come through ENVIRON because awk's -v option would
// interpret backslashes in them.
std::string posixTaskLauncherScript(const PosixTaskLauncher& l) {
  // Drops its own block, matching the markers exactly; a block whose end
  // marker is missing is kept, as the program itself keeps it.
  static constexpr std::string_view kDropBlock =
      "s && index($0, ENVIRON[\"P\"]) == 1 { printf \"%s\", b; s = 0; b = \"\" }\n"
      "$0 == ENVIRON[\"B\"] { s = 1; b = $0 \"\\n\"; next }\n"
      "s && $0 == ENVIRON[\"E\"] { s = 0; b = \"\"; next }\n"
      "s { b = b $0 \"\\n\"; next }\n"
      "{ print }\n"
      "END { if (s) printf \"%s\", b }";
  std::string out = "#!/bin/sh\n# Starts a scheduled task: \"once DATE\" from cron for a single run on that date,\n"
                    "# \"run\" (or nothing) at once.\n";
  for (const auto& [name, value] : l.environment) out += "export " + name + "=" + shellQuoted(value) + "\n";
  // This test comes before anything else is started, so on another date the script ends with
  // success and its block stays for the right day.
  out += "if [ \"${1-}\" = once ]; then\n"
         "  [ \"$(date +%Y-%m-%d)\" = \"${2-}\" ] || exit 0\n"
         "fi\n";
  if (!l.command.workingDir.empty()) out += "cd " + shellQuoted(l.command.workingDir) + " || exit 1\n";
  // Exported before setsid so that the command and its children inherit it.
  out += "export " + std::string(kTaskLauncherMarker) + "=" + shellQuoted(l.groupMarker) + "\n";
  // setsid makes the inner shell the leader of a new group, so the pid it writes is also the group
  // number that end() signals. "$0" is the pid file and "$@" the command with its arguments. The
  // file is removed only if it still holds this shell's pid, since a later overlapping run may
  // have replaced it.
  out += "setsid /bin/sh -c 'echo $$ >\"$0\"; \"$@\"; s=$?; [ \"$(cat \"$0\" 2>/dev/null)\" = \"$$\" ] && rm -f \"$0\"; exit $s' " +
         shellQuoted(l.pidFile.string()) + " " + shellQuoted(l.command.command);
  for (const auto& a : l.command.args) out += " " + shellQuoted(a);
  for (const auto& a : splitTaskCommandTail(l.command.arguments)) out += " " + shellQuoted(a);
  // Running in the background lets the script go on to remove its block without waiting for the
  // task. With the streams on /dev/null, the task's output does not reach cron, which would mail
  // it.
  out += " </dev/null >/dev/null 2>&1 &\n";
  // A single run takes its own block out once started, under the program's lock.
  out += "if [ \"${1-}\" = once ]; then\n"
         "  (\n"
         "    flock -w 60 9 || exit 0\n"
         "    current=$(crontab -l 2>/dev/null) || exit 0\n"
         "    next=$(printf '%s\\n' \"$current\" | B=" +
         shellQuoted(cronBlockBeginMarker(l.taskName)) + " E=" + shellQuoted(cronBlockEndMarker(l.taskName)) +
         " P=" + shellQuoted(cronBlockBeginMarker("")) + " awk " + shellQuoted(kDropBlock) +
         ") || exit 0\n"
         "    printf '%s\\n' \"$next\" | crontab -\n"
         "  ) 9>>" +
         shellQuoted(l.lockFile.string()) + "\nfi\n";
  return out;
}

std::string taskAutostartEntry(std::string_view taskName, const fs::path& launcher, bool enabled) {
  std::string name;
  // Dropping control characters keeps a newline in the name from starting another key in the
  // entry. The cast matters where char is signed: the bytes of an accented UTF-8 letter would be
  // negative and be dropped too.
  for (const char c : taskName)
    if (static_cast<unsigned char>(c) >= 0x20) name += c;
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + desktopExecArgument(launcher.string()) +
         " run\nNoDisplay=true\nX-Quorvel-Task=" + pathEscape(taskName) + "\nHidden=" + (enabled ? "false" : "true") +
         "\n";
}

std::string taskSchedulerListing(const std::vector<CronTaskBlock>& blocks, const CronNow& now) {
  std::string out;
  for (const auto& block : blocks) {
    if (!out.empty()) out += "\n";
    out += "Nome da tarefa: " + block.name + "\n";
    const auto meta = scheduleMetaOf(block);
    // A block whose metadata cannot be read is still listed by name, so the user can see it and
    // delete it.
    if (!meta) {
      out += "Agendamento: desconhecido\n";
      continue;
    }
    out += "Agendamento: " + meta->schedule + "\n";
    if (!meta->time.empty()) out += "Hora de início: " + meta->time + "\n";
    if (meta->schedule == "ONCE" && !meta->startDate.empty()) out += "Data de início: " + meta->startDate + "\n";
    if (!meta->days.empty()) out += "Dias: " + meta->days + "\n";
    // An interval of 0 or 1 adds nothing to the schedule's name, so it is not shown.
    if (meta->interval > 1) out += "Intervalo: " + std::to_string(meta->interval) + "\n";
    out += std::string("Status: ") + (meta->enabled ? "Habilitada" : "Desabilitada") + "\n";
    out += "Próxima execução: " + nextRunText(*meta, now) + "\n";
  }
  return out;
}

SkillResult runTaskSchedulerSkill(const NormalizedTaskSchedulerRequest& request, const TaskSchedulerSkillDeps& deps) {
  // The pointer chooses the form at run time, not the platform the code is built for. The Windows
  // form needs the default launcher directory filled in here; CrontabTasks does that for itself.
  if (deps.windows)
    return runWindows(request, *deps.windows, deps.launcherDir.empty() ? taskSchedulerLauncherDir() : deps.launcherDir);
  return CrontabTasks(deps).run(request);
}

SkillRoute taskSchedulerRoute(TaskSchedulerSkillDeps deps) {
  // Both handlers share one copy that lives as long as either of them. The raw pointers inside it
  // are not owned, so the objects behind them must outlive the route.
  auto shared = std::make_shared<const TaskSchedulerSkillDeps>(std::move(deps));
  return makeSkillRoute(SkillDef<TaskSchedulerSkillRequest, NormalizedTaskSchedulerRequest>{
      .key = kTaskSchedulerSkill.key,
      .route = kTaskSchedulerSkill.route,
      .bodyLimit = kTaskSchedulerBodyLimit,
      .received = kTaskSchedulerReceived,
      .decode = decodeTaskSchedulerRequest,
      // The program's own executable is resolved before a job exists, so a
      // request it cannot serve is refused at once.
      .validate = [shared](const TaskSchedulerSkillRequest& body,
                           std::string_view appID) -> Result<NormalizedTaskSchedulerRequest> {
        auto normalized = body.normalize();
        if (!normalized) return fail(normalized.error());
        // Without a source for the app context, preparation still runs but gets a null context,
        // which means no runtime is known.
        if (!shared->appContext) return prepareTaskSchedulerRequest(nullptr, std::move(*normalized));
        const TaskSchedulerAppContext context = shared->appContext(appID);
        return prepareTaskSchedulerRequest(&context, std::move(*normalized));
      },
      .run = [shared](const NormalizedTaskSchedulerRequest& r, SkillContext&) {
        return runTaskSchedulerSkill(r, *shared);
      },
  });
}

}  // namespace quorvel
