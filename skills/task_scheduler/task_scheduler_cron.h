#pragma once
// The crontab side of the scheduler on Linux, as text only: the cron timing a
// request's schedule stands for, and one marked block per task inside the
// user's whole crontab, so other lines are never touched and tasks never mix.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/task_scheduler/task_scheduler_request.h"

namespace quorvel {

enum class CronEntryKind {
  Timed,      // a cron line with five time fields
  Reboot,     // "@reboot"
  Autostart,  // not cron at all: an autostart entry of the desktop session
};

// A local date and time to the minute: now, or a task's start.
struct CronNow {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
  auto operator<=>(const CronNow&) const = default;
};

// Which of its line's runs a launcher lets through, by the local clock: none
// before the start, then, with a count, only every `every`th minute (hour,
// day, week, month) counted from the start. Cron's steps restart each hour
// (day, month), so a 7-minute or 2-day interval runs from a line every minute
// (day) through this check.
struct CronRunCheck {
  enum class Count { None, Minutes, Hours, Days, Weeks, Months };
  Count count = Count::None;
  int64_t every = 1;
  CronNow start;
  bool operator==(const CronRunCheck&) const = default;
};

struct CronSchedule {
  CronEntryKind kind = CronEntryKind::Timed;
  std::string timing;     // "M H DoM Mon DoW" or "@reboot"; empty for Autostart
  std::string onceDate{};  // ONCE: yyyy-mm-dd the launcher must check, cron having no year
  std::optional<CronRunCheck> check{};
};

// The cron form of the request's schedule, time, start date, days and interval;
// a schedule or modifier cron cannot express fails with the text shown to the page.
Result<CronSchedule> cronScheduleFor(const NormalizedTaskSchedulerRequest& request, const CronNow& now);

// The launcher's arguments for the check: "after START" or "every UNIT N
// START", START as yyyymmddHHMM.
std::vector<std::string> cronRunCheckArgs(const CronRunCheck& check);
// Whether the check lets the run at `now` through; the launcher's shell
// function (taskRunDueShellFunction) decides the same.
bool cronRunDue(const CronRunCheck& check, const CronNow& now);

// The next run of the schedule after `now`: the line's next minute that the
// check and the ONCE date let through; none for "@reboot", a login or nothing
// within the search span.
std::optional<CronNow> nextScheduledRun(const CronSchedule& schedule, const CronNow& now);

// The first minute after `now` that a five-field timing ("*", "n", "a-b",
// "*/n", "a-b/n" and lists of them) matches, within about a year and a half;
// none for "@reboot" or a timing that never matches in that span.
std::optional<CronNow> nextCronRun(std::string_view timing, const CronNow& now);

// The shell test a ONCE launcher runs first, ending quietly on any other date.
std::string cronOnceDateCheck(std::string_view isoDate);

// One crontab line: the timing, then the command with "%" escaped (cron would
// cut the command there); disabled lines are commented out. A newline or NUL
// is refused, so no request can add a line of its own.
Result<std::string> cronLine(const CronSchedule& schedule, std::string_view command, bool enabled = true);

// A task is its app and its name: two apps may each have a "Backup". A block
// written before tasks had apps has an empty `appID`.
struct CronTaskKey {
  std::string appID;
  std::string name;
  bool operator==(const CronTaskKey&) const = default;
};

// The marker lines carry the app and the name encoded, so any name fits on
// one line: "# quorvel-task-begin app=<id> <name>"; a block without an app
// has the name alone, as it was written before.
std::string cronBlockBeginMarker(const CronTaskKey& key);
std::string cronBlockEndMarker(const CronTaskKey& key);

// A task's block: begin marker, its lines, end marker, each ending in "\n".
Result<std::string> cronBlock(const CronTaskKey& key, const std::vector<std::string>& lines);

// The crontab with the task's block replaced in place, or appended when absent.
Result<std::string> putCronBlock(std::string_view crontab, const CronTaskKey& key,
                                 const std::vector<std::string>& lines);
// The crontab with the block of `old` replaced in place by a block of `key`
// (appended when `old` has none).
Result<std::string> replaceCronBlock(std::string_view crontab, const CronTaskKey& old, const CronTaskKey& key,
                                     const std::vector<std::string>& lines);
// The crontab without the task's block; unchanged when it has none.
std::string removeCronBlock(std::string_view crontab, const CronTaskKey& key);

struct CronTaskBlock {
  CronTaskKey key;
  std::vector<std::string> lines;
};
// The program's tasks in the crontab, in order; a begin marker without its end is no block.
std::vector<CronTaskBlock> listCronBlocks(std::string_view crontab);

}  // namespace quorvel
