/*
 * Runs a normalized task request against one of two back ends: "schtasks.exe" when the deps carry
 * a Windows scheduler, otherwise the user's crontab, with a launcher script for each task and a
 * desktop entry for login tasks. On the crontab side the meta line of a task's block is its
 * record: files are found through it, written before the block goes in and removed after it goes
 * out. Create, change, delete and listing work under one crontab lock, and a sweep clears files no
 * block names. The route at the end checks a request before its job exists, then hands it to the
 * same entry point.
 */
#include "skills/task_scheduler/task_scheduler_skill.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>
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

// The leading "#" makes the line a comment to cron. The same text finds the line again when a
// block is read, so blocks already in a crontab become unreadable if it changes.
constexpr std::string_view kScheduleMetaPrefix = "# quorvel-task-schedule ";
constexpr std::string_view kTaskNotFound = "tarefa não encontrada: ";

// The C library counts years from 1900 and months from 0: March 2025 arrives as 125 and 2 and
// leaves as 2025 and 3.
CronNow localCronNow() {
  const std::time_t t = std::time(nullptr);
  std::tm l{};
  localtime_r(&t, &l);
  return CronNow{l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min};
}

// Pads both parts to two digits: 7 and 5 give "07:05".
std::string clockText(int hour, int minute) { return fmt::format("{:02}:{:02}", hour, minute); }
// Puts the day first, as the request's start date does: 2025, 3, 9 gives "09/03/2025".
std::string dateText(int year, int month, int day) { return fmt::format("{:02}/{:02}/{:04}", day, month, year); }

// ---- Windows: one "schtasks.exe" run per operation ----

struct SchtasksOutcome {
  // Filled as far as the run got even when the status is an error, so a failure can be reported
  // with its output.
  TaskSchedulerRun run;
  Status status;
};

// A run that gave no outcome keeps exit code -1 and empty output. One that did has its output,
// exit code and time-out flag copied before its status is taken, so a failed run still shows what
// it printed.
SchtasksOutcome runSchtasks(WindowsTaskScheduler& windows, const std::vector<std::string>& args) {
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
  out.status = outcome->status();
  return out;
}

// The result is built before the status is looked at, so a failed job carries the same keys as a
// successful one.
SkillResult runTaskSchedulerCommand(WindowsTaskScheduler& windows, std::string_view message,
                                    const TaskSchedulerInvocation& invocation) {
  const SchtasksOutcome done = runSchtasks(windows, invocation.args);
  OrderedJson result = taskSchedulerResult(done.run, invocation);
  if (!done.status) return std::unexpected(SkillFailure(taskSchedulerRunError(done.run, done.status.error()), result));
  return SkillOutcome{std::string(message), std::move(result)};
}

// Opening starts the console program and reports no run. Create and change build their arguments
// first, which may write a launcher, and stop there if that fails. Delete touches launcher files
// only after the scheduler has accepted the deletion.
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
    return SkillOutcome{message, taskSchedulerResult(done.run, invocation, cleaned ? "" : cleaned.error().text())};
  }
  // Whatever is neither a run nor an end is taken as a query here, so a new action needs its own
  // branch before this point.
  std::vector<std::string> args = r.action == "run_task" ? runTaskArgs(r)
                                  : r.action == "end_task" ? endTaskArgs(r)
                                                            : queryTaskArgs(r);
  return runTaskSchedulerCommand(windows, message, TaskSchedulerInvocation{.args = std::move(args)});
}

// ---- Linux: the user's crontab ----

// What a block remembers of its schedule, so a change keeps what it does not
// name, and which files it runs.
struct TaskScheduleMeta {
  std::string schedule, time, startDate, days;
  int64_t interval = 0;
  // A meta line without an "en" key leaves this default, so such a task counts as enabled.
  bool enabled = true;
  std::string launcher;   // the launcher's full path
  std::string autostart;  // the login entry's file name; empty: none
};

// Values are escaped so that an "&" or "=" inside one cannot split the pairs. Empty fields are
// written too, as in "d=", which keeps "l" behind an "&" and in front of "&a=" whatever the task
// holds. An enabled DAILY task with interval 2 starts with "sc=DAILY" and has "mo=2&en=1" before
// its launcher.
std::string scheduleMetaLine(const TaskScheduleMeta& m) {
  // "l" stays before "a": a launcher looks for "l=<its path>&".
  const std::pair<std::string_view, std::string> fields[] = {
      {"sc", m.schedule}, {"st", m.time}, {"sd", m.startDate}, {"d", m.days},
      {"mo", std::to_string(m.interval)}, {"en", m.enabled ? "1" : "0"}, {"l", m.launcher}, {"a", m.autostart},
  };
  std::string out(kScheduleMetaPrefix);
  bool first = true;
  for (const auto& [key, value] : fields) {
    out += (first ? "" : "&") + std::string(key) + "=" + queryEscape(value);
    first = false;
  }
  return out;
}

// The text of the meta line that only the block running this launcher holds.
std::string launcherToken(const fs::path& launcher) { return "&l=" + queryEscape(launcher.string()) + "&"; }

// The first line with the prefix decides. Unknown keys are passed over and an interval that is no
// number reads as 0. Callers must handle the empty answer: change refuses the block, the listing
// calls its schedule unknown, and the sweep spares its app's files.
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
      else if (key == "l") m.launcher = value;
      else if (key == "a") m.autostart = value;
    }
    // The schedule type is the one field nothing can stand in for, so a line without it counts as
    // no meta line at all.
    if (m.schedule.empty()) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

// cronScheduleFor takes a request, so the stored schedule is put into one. Only the schedule
// fields are filled; name and command stay empty. Settling a task and working out its next run
// both go through here and so read a block the same way.
NormalizedTaskSchedulerRequest scheduleRequest(const TaskScheduleMeta& m) {
  NormalizedTaskSchedulerRequest r;
  r.schedule = m.schedule;
  r.time = m.time;
  r.startDate = m.startDate;
  r.days = m.days;
  r.interval = m.interval;
  return r;
}

// The launcher's arguments on the block's line (or in the login entry).
std::vector<std::string> launcherArgs(const CronSchedule& schedule) {
  // A check wins over a single date. With neither, the list is empty and the launcher is called
  // bare from the cron line, while writeAutostart puts "run" in its place.
  if (schedule.check) return cronRunCheckArgs(*schedule.check);
  if (!schedule.onceDate.empty()) return {"once", schedule.onceDate};
  return {};
}

// Each word gets a space before it, so the text can follow a quoted path directly: "once" and a
// date give " once <date>", and no words give "". Words go in as they are and must need no shell
// quoting.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " " + w;
  return out;
}

// Puts the time-out message in front and keeps the first error as its cause. Without a recorded
// crontab call, or when that call ended in time, the error passes unchanged.
Error withTimeout(const Error& e, const std::optional<CrontabCall>& call) {
  if (call && call->outcome.timedOut) return Error::withCause(std::string(kTaskSchedulerTimedOut), e);
  return e;
}

// One random number as eight hex digits, padded with zeros: 31 gives "0000001f".
std::string newFileVersion() {
  std::random_device random;
  return fmt::format("{:08x}", random());
}

// The files one block runs.
struct TaskPaths {
  fs::path launcher, pid, autostart;  // autostart empty: none
};

// One of the asking app's tasks, as the crontab holds it now.
struct OwnTask {
  CronTaskBlock block;
  TaskPaths paths;
  // Written before tasks had apps: its launcher never looks at the crontab.
  bool legacy = false;
};

// Two failures "a" and "b" become "a; b"; an empty list becomes an empty text, which the result
// takes as no cleanup error.
std::string joinFailures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) out += (out.empty() ? "" : "; ") + f;
  return out;
}

// Serves one request of one app, on the calling thread. Operations that write follow one pattern:
// take the lock, read the crontab, pick the app's own block, work out the new text, replace the
// crontab, then remove files. The read and the replacement must stay under the same lock, or a
// block written in between would be lost.
class CrontabTasks {
 public:
  // Whatever the deps leave out falls back to the real system: its processes, files, clock and the
  // usual launcher and autostart folders.
  CrontabTasks(std::string appID, const TaskSchedulerSkillDeps& deps)
      : app_(std::move(appID)),
        deps_(deps),
        crontab_(deps.crontab, deps.processes),
        processes_(deps.processes ? *deps.processes : systemProcessLauncher()),
        files_(deps.files ? *deps.files : systemTaskFiles()),
        now_(deps.now ? deps.now() : localCronNow()),
        launcherDir_(deps.launcherDir.empty() ? taskSchedulerLauncherDir() : deps.launcherDir),
        autostartDir_(deps.autostartDir.empty() ? xdgAutostartDir() : deps.autostartDir) {}

  SkillResult run(const NormalizedTaskSchedulerRequest& r) {
    // The ID becomes a folder name, part of file names and half of each block's key, so it is
    // checked before any operation touches the disk or the crontab.
    if (!validateAppID(app_)) return std::unexpected(SkillFailure(Error("não foi possível identificar o app desta habilidade")));
    if (r.action == "open_scheduler") return open();
    if (r.action == "create_task") return create(r);
    if (r.action == "change_task") return change(r);
    if (r.action == "delete_task") return remove(r);
    if (r.action == "run_task") return start(r);
    if (r.action == "end_task") return end(r);
    // An action that matches none of the names above is answered as a query, which leaves the
    // crontab as it is.
    return query(r);
  }

  Status sweepAtStart() {
    // The sweep has to see the crontab under the lock. A new task's files are written before its
    // block, so without the lock they would look like leftovers and be deleted.
    return crontab_.locked([&]() -> Status {
      auto read = crontab_.read();
      if (!read) return fail(read.error());
      return sweep(read->text);
    });
  }

 private:
  // ---- where a task's files are ----

  std::string base(std::string_view name) const { return taskSchedulerLauncherBaseName(name); }

  // A new version of a task's files gets new names, so the block being
  // replaced keeps naming files of its own until the new one is in.
  TaskPaths newPaths(std::string_view name, bool withAutostart) const {
    const fs::path folder = launcherDir_ / app_;
    // Only the launcher and the login entry get a random part: "<base>.0000001f" and the
    // extension. The pid file is named by app and task alone, so a run begun by a replaced
    // launcher can still be found and ended after a change.
    TaskPaths p{.launcher = folder / (base(name) + "." + newFileVersion() + std::string(kPosixLauncherExtension)),
                .pid = folder / (base(name) + std::string(kTaskPidExtension)),
                .autostart = {}};
    // The app ID and "--" in the entry's name let the sweep tell which app it belongs to, since
    // the autostart folder is shared by all apps.
    if (withAutostart)
      p.autostart = autostartDir_ / (std::string(kTaskAutostartPrefix) + app_ + "--" + base(name) + "." +
                                     newFileVersion() + ".desktop");
    return p;
  }

  // The names a block of this program was written with: its meta line's, or
  // for a block older than apps, those its name gave.
  TaskPaths pathsOf(const CronTaskBlock& block) const {
    const auto meta = scheduleMetaOf(block);
    // The meta line is believed only when the block has an app and names a launcher. Otherwise the
    // paths are worked out from the task's name below.
    if (!block.key.appID.empty() && meta && !meta->launcher.empty()) {
      const fs::path launcher = meta->launcher;
      const std::string file = launcher.filename().string();
      // Cutting the file name at its first dot undoes what newPaths put together:
      // "backup.0000001f" with its extension gives "backup" again, and so the same pid file. This
      // relies on base names that hold no dot.
      return {.launcher = launcher,
              .pid = launcher.parent_path() / (file.substr(0, file.find('.')) + std::string(kTaskPidExtension)),
              .autostart = meta->autostart.empty() ? fs::path() : autostartDir_ / meta->autostart};
    }
    const std::string stem = base(block.key.name);
    // Starts from the path the name gives, then lets a launcher named on one of the block's cron
    // lines take its place.
    fs::path launcher = launcherDir_ / (stem + std::string(kPosixLauncherExtension));
    for (const auto& line : block.lines)
      if (!line.starts_with(kScheduleMetaPrefix))
        if (auto named = cronLineLauncher(line)) launcher = *named;
    // The login entry's path is filled in whether or not the task has one, so callers cannot take
    // it as proof that the file exists.
    return {.launcher = launcher,
            .pid = launcher.parent_path() / (stem + std::string(kTaskPidExtension)),
            .autostart = autostartDir_ / (std::string(kTaskAutostartPrefix) + stem + ".desktop")};
  }

  // Whose a block older than apps is: only a launcher of this data root
  // tells, and then in a distribution its one app, elsewhere the app its
  // command opens. Nothing else decides, so no app can take another's task.
  std::string legacyOwner(const CronTaskBlock& block) const {
    // Each test that fails answers with an empty text, meaning that no owner is known. The
    // launcher's folder is compared first because that needs no file to be read.
    const TaskPaths paths = pathsOf(block);
    if (paths.launcher.parent_path().lexically_normal() != launcherDir_.lexically_normal()) return {};
    const bool hasLine = std::any_of(block.lines.begin(), block.lines.end(),
                                     [](const std::string& l) { return !l.starts_with(kScheduleMetaPrefix); });
    if (!hasLine) {
      // A login task names its launcher in its entry only.
      auto entry = files_.read(paths.autostart);
      // The newline ties the match to the start of a line and the space ends the launcher's path,
      // so an entry whose path merely begins with this one does not match.
      if (!entry || entry->find("\nExec=" + taskExecArgument(paths.launcher.string()) + " ") == std::string::npos)
        return {};
    }
    const TaskSchedulerAppContext context = deps_.appContext ? deps_.appContext(app_) : TaskSchedulerAppContext{};
    if (context.distribution) return normalizeIdentifier(context.embeddedAppID);
    // Outside a distribution the launcher itself is read back: its command is taken out of the
    // script, and the app that command opens is the owner.
    auto text = files_.read(paths.launcher);
    if (!text) return {};
    auto command = writtenTaskCommand(*text);
    return command ? taskCommandOpensApp(*command) : std::string();
  }

  // Each operation on a named task goes through this filter, so blocks of other apps are neither
  // shown nor changed.
  std::vector<OwnTask> ownTasks(std::string_view crontab) const {
    std::vector<OwnTask> out;
    for (auto& block : listCronBlocks(crontab)) {
      const bool legacy = block.key.appID.empty();
      // A block with an app in its key is matched by that ID; one without is matched by the owner
      // its files give.
      if (legacy ? legacyOwner(block) != app_ : block.key.appID != app_) continue;
      // The paths must be worked out before the block is moved into the list, since they are read
      // from its lines and key.
      TaskPaths paths = pathsOf(block);
      out.push_back({std::move(block), std::move(paths), legacy});
    }
    return out;
  }

  // Takes the list by value so the match can be moved out of it. Names are compared exactly, upper
  // and lower case included.
  static std::optional<OwnTask> findTask(std::vector<OwnTask> tasks, std::string_view name) {
    for (auto& t : tasks)
      if (t.block.key.name == name) return std::move(t);
    return std::nullopt;
  }

  // ---- the files ----

  // What a killed run of any process of this data root left: files of
  // blocks that are gone, and half-written temporaries. The lock is held,
  // so no one is writing them now.
  Status sweep(std::string_view crontab) {
    // Collects the files named by the blocks of every app, not just the asking one, since the
    // folders searched below are shared.
    std::set<fs::path> named;
    std::vector<std::string> unreadableApps;
    for (const auto& block : listCronBlocks(crontab)) {
      if (!block.key.appID.empty() && (!scheduleMetaOf(block) || scheduleMetaOf(block)->launcher.empty()))
        unreadableApps.push_back(block.key.appID);  // a block edited by hand: its app's files stay
      const TaskPaths p = pathsOf(block);
      // Paths are normalized on both sides of the comparison, so "a/./b" in a block still protects
      // the file "a/b".
      for (const fs::path& f : {p.launcher, p.pid, p.autostart})
        if (!f.empty()) named.insert(f.lexically_normal());
    }
    auto kept = [&](const fs::path& f) { return named.contains(f.lexically_normal()); };
    std::vector<std::string> failures;
    // One file that cannot be removed does not stop the sweep; its error is kept and reported at
    // the end.
    auto drop = [&](const fs::path& f) {
      if (auto s = files_.remove(f); !s) failures.push_back(s.error().text());
    };
    auto sweepFile = [&](const fs::path& f) {
      const std::string name = f.filename().string();
      // A temporary goes by its name alone. A launcher or pid file goes only when no block names
      // it, and files with other endings are left in place.
      if (isTaskFileTemporary(name) ||
          ((name.ends_with(kPosixLauncherExtension) || name.ends_with(kTaskPidExtension)) && !kept(f)))
        drop(f);
    };
    // There are two levels: files directly in this folder belong to blocks without an app, while
    // each subfolder is named after an app and holds that app's files.
    for (const auto& entry : files_.list(launcherDir_)) {
      if (!entry.folder) {
        sweepFile(entry.path);
        continue;
      }
      const std::string app = entry.path.filename().string();
      // Such a block no longer tells which files it uses, so removing anything here could break a
      // task that still runs.
      if (std::find(unreadableApps.begin(), unreadableApps.end(), app) != unreadableApps.end()) continue;
      for (const auto& inner : files_.list(entry.path))
        if (!inner.folder) sweepFile(inner.path);
      drop(entry.path);  // an app folder left empty
    }
    // Entries of other data roots are theirs to sweep: only those whose
    // launcher lies in this one's folder are looked at.
    std::string execPrefix = taskExecArgument((launcherDir_ / "").string());
    // Without its last character the argument can match the start of an Exec line whose path goes
    // on below the folder.
    execPrefix.pop_back();
    for (const auto& entry : files_.list(autostartDir_)) {
      const std::string name = entry.path.filename().string();
      if (entry.folder) continue;
      if (name.starts_with("." + std::string(kTaskAutostartPrefix)) && isTaskFileTemporary(name)) {
        drop(entry.path);
        continue;
      }
      if (!name.starts_with(kTaskAutostartPrefix) || !name.ends_with(".desktop") || kept(entry.path)) continue;
      auto text = files_.read(entry.path);
      // An entry that cannot be read, or whose launcher lies elsewhere, stays.
      if (!text || text->find("\nExec=" + execPrefix) == std::string::npos) continue;
      // The "--" after the ID keeps one app from standing for another: "mail--" does not match the
      // entries of "mailbox".
      bool ofUnreadable = false;
      for (const auto& app : unreadableApps)
        ofUnreadable = ofUnreadable || name.starts_with(std::string(kTaskAutostartPrefix) + app + "--");
      if (!ofUnreadable) drop(entry.path);
    }
    // Earlier versions handed "crontab -" a private file; a killed run left
    // the user's whole crontab in it.
    for (const auto& entry : files_.list(crontab_.lockFile().parent_path())) {
      const std::string name = entry.path.filename().string();
      // "crontab-" has 8 characters, so a length of 14 means exactly six more. "crontab-Ab12Cd" is
      // removed, while "crontab-notes.txt", with 17, stays.
      if (!entry.folder && name.starts_with("crontab-") && name.size() == 14) drop(entry.path);
    }
    if (!failures.empty()) return fail(joinFailures(failures));
    return ok();
  }

  // An older launcher starts nothing once its block is gone, so it is made
  // to check before the block is touched.
  void armLegacy(const OwnTask& task) {
    // This is an attempt only: a launcher that cannot be read is left as it is, a failed write is
    // not reported, and the operation goes on either way.
    auto text = files_.read(task.paths.launcher);
    if (!text) return;
    const std::string armed = withTaskExistsCheck(*text, cronBlockBeginMarker(task.block.key));
    if (armed != *text) (void)files_.write(task.paths.launcher, armed, 0700);
  }

  // Needs current_ to be set, because the block markers given to the script are built from it. The
  // token holds this launcher's own path, so once the block names another launcher the old
  // script's token no longer matches the crontab.
  Status writeLauncher(const TaskPaths& paths, const TaskCommandSpec& command) {
    const std::string script = posixTaskLauncherScript({.self = paths.launcher,
                                                        .command = command,
                                                        .environment = deps_.environment.value_or(taskLauncherEnvironment()),
                                                        .pidFile = paths.pid,
                                                        .lockFile = crontab_.lockFile(),
                                                        .crontabUser = deps_.crontab.user,
                                                        .groupMarker = paths.pid.stem().string(),
                                                        .existsToken = launcherToken(paths.launcher),
                                                        .beginMarker = cronBlockBeginMarker(key(current_)),
                                                        .endMarker = cronBlockEndMarker(key(current_))});
    std::lock_guard lock(taskSchedulerLauncherMu);
    // The cron line calls the script by its path, so the owner needs the right to execute it; 0700
    // gives that and keeps other users out.
    if (auto s = files_.write(paths.launcher, script, 0700); !s)
      return fail(s.error().wrap("falha ao gravar launcher do agendamento"));
    return ok();
  }

  Status writeAutostart(const TaskPaths& paths, std::string_view name, const CronSchedule& schedule, bool enabled) {
    // An empty path means the schedule is not a login one, and there is nothing to write.
    if (paths.autostart.empty()) return ok();
    std::vector<std::string> args = launcherArgs(schedule);
    // With no argument from the schedule the entry says "run", the same word start gives the
    // launcher.
    if (args.empty()) args = {"run"};
    if (auto s = files_.write(paths.autostart, taskAutostartEntry(name, paths.launcher, args, enabled), 0644); !s)
      return fail(s.error().wrap("falha ao gravar a entrada de início de sessão"));
    return ok();
  }

  // Files of the block that is no more (or never came to be); a failure
  // only leaves them for the next sweep.
  std::vector<std::string> removeFiles(const std::vector<fs::path>& files) {
    // Empty paths are skipped, so callers may pass a login entry that the task does not have. The
    // list goes through to its end whatever fails.
    std::vector<std::string> failures;
    for (const auto& f : files)
      if (!f.empty())
        if (auto s = files_.remove(f); !s) failures.push_back(s.error().text());
    return failures;
  }

  // App and name together identify a block, so two apps can each have a task of the same name.
  CronTaskKey key(std::string_view name) const { return {app_, std::string(name)}; }

  // ---- results ----

  // The result of the last crontab run, with the keys of create and change.
  // What "crontab -l" printed is the whole crontab, other apps' lines and the
  // user's own included: it never goes into a result.
  OrderedJson result(const TaskSchedulerInvocation& extra = {}, std::string_view cleanup = {}) const {
    // Exit code -1 stands when no crontab run took place, for example when the schedule was
    // refused before the lock.
    TaskSchedulerRun run{.program = "crontab", .args = {}, .exitCode = -1};
    if (const auto& call = crontab_.lastCall()) {
      run.args = call->args;
      run.stderrText = call->outcome.err;
      run.exitCode = call->outcome.exitCode;
      run.timedOut = call->outcome.timedOut;
    }
    return taskSchedulerResult(run, extra, cleanup);
  }

  // The result describes the last crontab call, not the error: a create refused because the name
  // is taken can show exit code 0 from the read before it.
  SkillResult failed(const Error& e, const TaskSchedulerInvocation& extra = {}) const {
    return std::unexpected(SkillFailure(withTimeout(e, crontab_.lastCall()), result(extra)));
  }

  static Error notFound(std::string_view name) {
    return Error(std::string(kTaskNotFound) + std::string(name), ErrorKind::NotFound);
  }

  // ---- the operations ----

  // A time or date left out is taken now, so a later change keeps the same
  // one; an interval counted by the launcher is counted from a day kept too.
  Result<CronSchedule> settle(TaskScheduleMeta& meta) const {
    // Changes meta in place, and planBlock later writes that same meta, so the values filled in
    // here are the ones the block keeps. Tasks that start with the system or the session have no
    // clock time and get none.
    const bool timed = meta.schedule != "ONSTART" && meta.schedule != "ONLOGON";
    // A DAILY task created at 14:07 without a time is stored with "14:07" and keeps that hour when
    // something else about it is changed.
    if (timed && meta.time.empty()) meta.time = clockText(now_.hour, now_.minute);
    if (meta.schedule == "ONCE" && meta.startDate.empty()) meta.startDate = dateText(now_.year, now_.month, now_.day);
    // Time and date must be filled in before this call, which reads them. The counting date can
    // only be set after it, because the computed schedule tells whether runs are counted.
    auto schedule = cronScheduleFor(scheduleRequest(meta), now_);
    if (!schedule) return fail(schedule.error());
    if (schedule->check && schedule->check->count != CronRunCheck::Count::None && meta.startDate.empty())
      meta.startDate = dateText(now_.year, now_.month, now_.day);
    return schedule;
  }

  // The block's lines and the command its cron line runs.
  struct BlockPlan {
    std::vector<std::string> lines;
    std::string command;
  };
  // The launcher and login entry must already be set in meta, since both the meta line and the
  // command are made from it.
  static Result<BlockPlan> planBlock(const TaskScheduleMeta& meta, const CronSchedule& schedule) {
    BlockPlan plan{.lines = {scheduleMetaLine(meta)},
                   .command = shellQuoted(meta.launcher) + joinWords(launcherArgs(schedule))};
    // A login task has no cron line. Its block holds the meta line alone, which still marks the
    // task as existing and names its files.
    if (schedule.kind == CronEntryKind::Autostart) return plan;
    auto line = cronLine(schedule, plan.command, meta.enabled);
    if (!line) return fail(line.error());
    plan.lines.push_back(std::move(*line));
    return plan;
  }

  // Writes the new files, then the block in place of `replaced` (when
  // given), then removes the files only the replaced block named.
  Status install(const TaskScheduleMeta& meta, const BlockPlan& plan, const std::string& crontab,
                 const std::optional<OwnTask>& replaced, const TaskPaths& paths,
                 const std::optional<TaskCommandSpec>& command, const CronSchedule& schedule) {
    if (replaced && replaced->legacy) armLegacy(*replaced);
    // Lists what this call has written, so that a failure before the crontab is replaced removes
    // these files and none of the old block's.
    std::vector<fs::path> written;
    auto undo = [&](const Error& e) -> Status {
      (void)removeFiles(written);
      return fail(e);
    };
    // Without a command the launcher is the one the replaced block already runs. It is then
    // neither written nor listed, so undo cannot delete it.
    if (command) {
      if (auto s = writeLauncher(paths, *command); !s) return undo(s.error());
      written.push_back(paths.launcher);
    }
    if (auto s = writeAutostart(paths, current_, schedule, meta.enabled); !s) return undo(s.error());
    written.push_back(paths.autostart);
    // Replacing goes by the old block's own key, which for a task older than apps has no app; the
    // new block gets the full key.
    auto next = replaced ? replaceCronBlock(crontab, replaced->block.key, key(current_), plan.lines)
                         : putCronBlock(crontab, key(current_), plan.lines);
    if (!next) return undo(next.error());
    // This is the turning point. Until it succeeds the old block and the files it names are still
    // in place; after it the new block counts and only the old files remain to be removed.
    if (auto call = crontab_.replace(*next); !call) return undo(call.error());
    if (replaced) {
      std::vector<fs::path> superseded;
      // A file the new block still names is spared, such as the launcher when only the time
      // changed. Pid files are not in the list, since a task still running may need its own.
      for (const fs::path& f : {replaced->paths.launcher, replaced->paths.autostart})
        if (f != paths.launcher && f != paths.autostart) superseded.push_back(f);
      (void)removeFiles(superseded);
    }
    return ok();
  }

  SkillResult create(const NormalizedTaskSchedulerRequest& r) {
    // Must come before install, which takes the block's key and markers from this field.
    current_ = r.name;
    TaskScheduleMeta meta{.schedule = r.schedule,
                          .time = r.time,
                          .startDate = r.startDate,
                          .days = r.days,
                          .interval = r.interval,
                          .enabled = true,
                          .launcher = {},
                          .autostart = {}};
    // All that can fail without the crontab is done before the lock is taken: the schedule, the
    // name and the block's lines. Inside the lock only the read, the search for the name and the
    // writing are left.
    auto schedule = settle(meta);
    if (!schedule) return failed(schedule.error());
    // Built without lines just to learn whether this key can form a block; the block itself is
    // dropped. A refused name thus never reaches the file paths.
    if (auto s = cronBlock(key(r.name), {}); !s) return failed(s.error());
    const TaskPaths paths = newPaths(r.name, schedule->kind == CronEntryKind::Autostart);
    meta.launcher = paths.launcher.string();
    meta.autostart = paths.autostart.filename().string();
    auto plan = planBlock(meta, *schedule);
    if (!plan) return failed(plan.error());
    // Prepared before the lock so that a failed create also reports the command and launcher it
    // was meant to use.
    const TaskSchedulerInvocation extra{.taskCommandLine = plan->command, .taskLauncherPath = meta.launcher};
    Status done = crontab_.locked([&]() -> Status {
      auto read = crontab_.read();
      if (!read) return fail(read.error());
      // Looked up under the lock, so two creates at once cannot both find the name free. Only the
      // app's own tasks count; another app's task of the same name is no obstacle.
      const auto existing = findTask(ownTasks(read->text), r.name);
      if (existing && !r.force)
        return fail("já existe uma tarefa com o nome " + r.name + " (use force para substituí-la)", ErrorKind::InUse);
      return install(meta, *plan, read->text, existing, paths, taskCommandSpec(r), *schedule);
    });
    if (!done) return failed(done.error(), extra);
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), result(extra)};
  }

  SkillResult change(const NormalizedTaskSchedulerRequest& r) {
    current_ = r.name;
    TaskSchedulerInvocation extra;
    // The whole change runs under the lock because the new block is the old one's meta with some
    // fields replaced.
    Status done = crontab_.locked([&]() -> Status {
      auto read = crontab_.read();
      if (!read) return fail(read.error());
      const auto existing = findTask(ownTasks(read->text), r.name);
      if (!existing) return fail(notFound(r.name));
      // Without readable meta the fields the request leaves out would have no values to keep, so
      // the change is refused.
      auto meta = scheduleMetaOf(existing->block);
      if (!meta) return fail("o bloco da tarefa " + r.name + " não tem agendamento legível", ErrorKind::Invalid);
      // An empty text or an interval of 0 means "keep what is there". A task stored as DAILY at
      // 08:00 and changed with only the time 09:30 stays DAILY and runs at 09:30.
      if (!r.schedule.empty()) meta->schedule = r.schedule;
      if (!r.time.empty()) meta->time = r.time;
      if (!r.startDate.empty()) meta->startDate = r.startDate;
      if (!r.days.empty()) meta->days = r.days;
      if (r.interval > 0) meta->interval = r.interval;
      if (r.enabled) meta->enabled = *r.enabled;
      auto schedule = settle(*meta);
      if (!schedule) return fail(schedule.error());
      // A new command, or a task older than apps whose launcher is rewritten
      // in the form that checks its block, gets a new launcher.
      std::optional<TaskCommandSpec> command;
      if (!r.command.empty()) {
        command = taskCommandSpec(r);
      } else if (existing->legacy) {
        auto text = files_.read(existing->paths.launcher);
        // A failed read is passed on as the same kind of result, so one check below covers both an
        // unreadable file and a script with no command in it.
        auto written = text ? writtenTaskCommand(*text) : Result<TaskCommandSpec>(std::unexpected(text.error()));
        if (!written) return fail(written.error().wrap("não foi possível ler o launcher da tarefa " + r.name));
        command = std::move(*written);
      }
      TaskPaths paths = newPaths(r.name, schedule->kind == CronEntryKind::Autostart);
      // With no command to write, the new launcher name is dropped for the existing one, and the
      // pid file follows it. A login entry still gets its new name, as its content may have
      // changed.
      if (!command) {
        paths.launcher = existing->paths.launcher;
        paths.pid = existing->paths.pid;
      }
      // Only now are the paths final; setting them earlier would put a launcher that is never
      // written into the block.
      meta->launcher = paths.launcher.string();
      meta->autostart = paths.autostart.filename().string();
      auto plan = planBlock(*meta, *schedule);
      if (!plan) return fail(plan.error());
      // The command line is reported only when the request named a command, but the launcher's
      // path also when an older task's launcher was rewritten.
      if (!r.command.empty()) extra.taskCommandLine = plan->command;
      if (command) extra.taskLauncherPath = meta->launcher;
      return install(*meta, *plan, read->text, existing, paths, command, *schedule);
    });
    if (!done) return failed(done.error(), extra);
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), result(extra)};
  }

  SkillResult remove(const NormalizedTaskSchedulerRequest& r) {
    std::string cleanup;
    Status done = crontab_.locked([&]() -> Status {
      auto read = crontab_.read();
      if (!read) return fail(read.error());
      const auto existing = findTask(ownTasks(read->text), r.name);
      // Files may remain although the block is gone, for instance after a delete cut off between
      // the two steps, so the sweep runs before the task is reported as not found.
      if (!existing) {
        (void)sweep(read->text);
        return fail(notFound(r.name));
      }
      if (existing->legacy) armLegacy(*existing);
      const std::string next = removeCronBlock(read->text, existing->block.key);
      // If the crontab cannot be replaced, the function ends here with the launcher still in
      // place, so the task that remains scheduled still has its script.
      if (auto call = crontab_.replace(next); !call) return fail(call.error());
      // The block is gone: now its files, and whatever else lost its block.
      std::vector<std::string> failures =
          removeFiles({existing->paths.launcher, existing->paths.pid, existing->paths.autostart});
      if (existing->legacy)
        if (auto s = cleanupTaskSchedulerLauncherFiles(r.name, launcherDir_); !s) failures.push_back(s.error().text());
      (void)sweep(next);
      // Failed removals are put into the result of a successful delete, because the task no longer
      // exists by then.
      cleanup = joinFailures(failures);
      return ok();
    });
    if (!done) return failed(done.error());
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), result({}, cleanup)};
  }

  // The task, read without the lock.
  Result<OwnTask> existing(std::string_view name) {
    // Only start and end come this way. They need the paths of the task's files and write nothing
    // to the crontab.
    auto read = crontab_.read();
    if (!read) return fail(read.error());
    auto task = findTask(ownTasks(read->text), name);
    if (!task) return fail(notFound(name));
    return std::move(*task);
  }

  // Gives programs other than crontab the same result keys, with no output text.
  static OrderedJson programResult(std::string program, std::vector<std::string> args, int exitCode) {
    return taskSchedulerResult(TaskSchedulerRun{.program = std::move(program), .args = std::move(args), .exitCode = exitCode},
                               {});
  }

  SkillResult start(const NormalizedTaskSchedulerRequest& r) {
    auto task = existing(r.name);
    if (!task) return failed(task.error());
    const fs::path launcher = task->paths.launcher;
    // The launcher gets "run" and not the schedule's own arguments, such as the date of a ONCE
    // task.
    const std::vector<std::string> args = {"run"};
    if (auto s = processes_.startDetached(DetachedRun{.exe = launcher, .args = args}); !s)
      return std::unexpected(SkillFailure(s.error().wrap("não foi possível iniciar a tarefa"),
                                          programResult(launcher.string(), args, -1)));
    // The launcher is started detached, so exit code 0 means that it was started, not that its
    // command succeeded.
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), programResult(launcher.string(), args, 0)};
  }

  SkillResult end(const NormalizedTaskSchedulerRequest& r) {
    auto task = existing(r.name);
    if (!task) return failed(task.error());
    // The marker's value is the pid file's name without its extension, the text writeLauncher
    // gives the script as its group marker. Both must be formed alike, or a running task is not
    // recognized.
    const auto group = runningTaskGroup(task->paths.pid,
                                        std::string(kTaskLauncherMarker) + "=" + task->paths.pid.stem().string());
    if (!group)
      return std::unexpected(SkillFailure(Error("a tarefa não está em execução: " + r.name, ErrorKind::NotFound),
                                          programResult("kill", {}, 1)));
    // These arguments describe the signal in the form "kill" takes; signalTaskGroup does the
    // sending. The minus before the number stands for a whole process group: group 4321 gives
    // "-TERM" and "-4321".
    const std::vector<std::string> args = {"-TERM", "-" + std::to_string(*group)};
    if (auto s = signalTaskGroup(*group); !s)
      return std::unexpected(SkillFailure(s.error(), programResult("kill", args, 1)));
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), programResult("kill", args, 0)};
  }

  // The app's own tasks, or the one named; the files of blocks that are gone
  // are swept on the way.
  Result<std::string> listing(std::string_view name) {
    std::vector<CronTaskBlock> blocks;
    // The lock is needed for the sweep. Blocks are moved out to a list, and the text is put
    // together after the lock is released.
    Status done = crontab_.locked([&]() -> Status {
      auto read = crontab_.read();
      if (!read) return fail(read.error());
      (void)sweep(read->text);
      for (auto& task : ownTasks(read->text))
        if (name.empty() || task.block.key.name == name) blocks.push_back(std::move(task.block));
      return ok();
    });
    if (!done) return fail(done.error());
    // A named task that is missing is an error, while an app without tasks just gets an empty
    // listing.
    if (!name.empty() && blocks.empty()) return fail(notFound(name));
    return taskSchedulerListing(blocks, now_);
  }

  SkillResult query(const NormalizedTaskSchedulerRequest& r) {
    auto text = listing(r.name);
    if (!text) return failed(text.error());
    OrderedJson out = result();
    // The result leaves out what crontab printed; this key carries the listing of the app's own
    // tasks instead.
    out["stdout"] = trimmed(*text);
    return SkillOutcome{std::string(taskSchedulerSuccessMessage(r.action)), std::move(out)};
  }

  // A read-only view of the app's tasks: a listing in a terminal, never an
  // editor that would write the crontab back over blocks written meanwhile.
  SkillResult open() {
    // The steps are wrapped in a function called at once, so a failure in any of them leaves
    // through the single error below.
    auto opened = [&]() -> Status {
      auto text = listing({});
      if (!text) return fail(text.error());
      const fs::path dir = crontab_.lockFile().parent_path();
      if (auto s = makePrivateDirs(dir); !s) return s;
      // The app's ID in the name keeps two apps from overwriting each other's listing.
      const fs::path file = dir / ("agendamentos-" + app_ + ".txt");
      const std::string shown = text->empty() ? "Nenhuma tarefa agendada por este app.\n" : *text;
      if (auto s = files_.write(file, shown, 0600); !s) return s;
      // The file's path is passed as "$1" and not pasted into the script, so spaces or quotes in
      // it do no harm; the second "sh" fills "$0". The final read keeps the terminal open until
      // Enter is pressed.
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

  std::string app_;
  // Held by reference, so the deps must outlive this object. Both places that create one use it
  // within a single expression.
  const TaskSchedulerSkillDeps& deps_;
  UserCrontab crontab_;
  ProcessLauncher& processes_;
  TaskFiles& files_;
  // The clock is read once per object, so a time and a date filled in for the same request cannot
  // fall on different sides of midnight.
  CronNow now_;
  fs::path launcherDir_, autostartDir_;
  std::string current_;  // the name of the task being written
};

// A disabled task is answered first, without working out its schedule. A schedule that cannot be
// computed becomes a text with the reason, so one bad block does not spoil the whole listing.
std::string nextRunText(const TaskScheduleMeta& meta, const CronNow& now) {
  if (!meta.enabled) return "Desabilitada";
  auto schedule = cronScheduleFor(scheduleRequest(meta), now);
  if (!schedule) return "Indisponível (" + schedule.error().text() + ")";
  if (schedule->kind == CronEntryKind::Reboot) return "Na inicialização do sistema";
  if (schedule->kind == CronEntryKind::Autostart) return "No início da sessão";
  const auto next = nextScheduledRun(*schedule, now);
  // No run left to come is a normal answer, not an error.
  if (!next) return "Nenhuma";
  return dateText(next->year, next->month, next->day) + " " + clockText(next->hour, next->minute);
}

}  // namespace

// Tasks are parted by an empty line, and time, date and days are left out when empty. The clock
// comes in as an argument, so the same blocks and time give the same text.
std::string taskSchedulerListing(const std::vector<CronTaskBlock>& blocks, const CronNow& now) {
  std::string out;
  for (const auto& block : blocks) {
    if (!out.empty()) out += "\n";
    out += "Nome da tarefa: " + block.key.name + "\n";
    const auto meta = scheduleMetaOf(block);
    // A block whose meta cannot be read is still listed by name, so its task does not vanish from
    // view.
    if (!meta) {
      out += "Agendamento: desconhecido\n";
      continue;
    }
    out += "Agendamento: " + meta->schedule + "\n";
    if (!meta->time.empty()) out += "Hora de início: " + meta->time + "\n";
    if (!meta->startDate.empty()) out += "Data de início: " + meta->startDate + "\n";
    if (!meta->days.empty()) out += "Dias: " + meta->days + "\n";
    // An interval of 0 or 1 adds nothing to the schedule's own type and is not shown.
    if (meta->interval > 1) out += "Intervalo: " + std::to_string(meta->interval) + "\n";
    out += std::string("Status: ") + (meta->enabled ? "Habilitada" : "Desabilitada") + "\n";
    out += "Próxima execução: " + nextRunText(*meta, now) + "\n";
  }
  return out;
}

SkillResult runTaskSchedulerSkill(std::string_view appID, const NormalizedTaskSchedulerRequest& request,
                                  const TaskSchedulerSkillDeps& deps) {
  if (deps.windows)
    return runWindows(request, *deps.windows, deps.launcherDir.empty() ? taskSchedulerLauncherDir() : deps.launcherDir);
  // The object lives for this one call, so no state passes from one request to the next.
  return CrontabTasks(std::string(appID), deps).run(request);
}

Status sweepTaskSchedulerFiles(const TaskSchedulerSkillDeps& deps) {
  // The sweep judges files by the blocks of a crontab, which the Windows side does not use.
  if (deps.windows) return ok();
  // No app of its own: the sweep looks at every block alike.
  return CrontabTasks("sweep", deps).sweepAtStart();
}

SkillRoute taskSchedulerRoute(TaskSchedulerSkillDeps deps) {
  // Both functions below share one copy of the deps, which lives as long as either of them. Jobs
  // may run long after this function has returned.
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
        // Form comes first, then the command target: preparing works on the canonical request, and
        // the first error of either step is what the page gets.
        auto normalized = body.normalize();
        if (!normalized) return fail(normalized.error());
        // Without a way to learn who is asking, a null context is passed on, and
        // prepareTaskSchedulerRequest decides whether the request needs one.
        if (!shared->appContext) return prepareTaskSchedulerRequest(nullptr, std::move(*normalized));
        const TaskSchedulerAppContext context = shared->appContext(appID);
        return prepareTaskSchedulerRequest(&context, std::move(*normalized));
      },
      .run = [shared](const NormalizedTaskSchedulerRequest& r, SkillContext& context) {
        // The request arrives here with its target already replaced by a command, so the run needs
        // only the app's ID from the job.
        return runTaskSchedulerSkill(context.appID, r, *shared);
      },
  });
}

}  // namespace quorvel
