#pragma once
// The crontab side of the scheduler on Linux, as text only: the cron timing a
// request's schedule stands for, and one marked block per task inside the
// user's whole crontab, so other lines are never touched and tasks never mix.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/task_scheduler_request.h"

namespace quorvel {

enum class CronEntryKind {
  Timed,      // a cron line with five time fields
  Reboot,     // "@reboot"
  Autostart,  // not cron at all: an autostart entry of the desktop session
};

// The local date and time a schedule without its own start falls back on.
struct CronNow {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
};

struct CronSchedule {
  CronEntryKind kind = CronEntryKind::Timed;
  std::string timing;     // "M H DoM Mon DoW" or "@reboot"; empty for Autostart
  std::string onceDate{};  // ONCE: yyyy-mm-dd the launcher must check, cron having no year
};

// The cron form of the request's schedule, time, start date, days and interval;
// a schedule or modifier cron cannot express fails with the text shown to the page.
Result<CronSchedule> cronScheduleFor(const NormalizedTaskSchedulerRequest& request, const CronNow& now);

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

// The marker lines carry the name encoded, so any name fits on one line.
std::string cronBlockBeginMarker(std::string_view name);
std::string cronBlockEndMarker(std::string_view name);

// A task's block: begin marker, its lines, end marker, each ending in "\n".
Result<std::string> cronBlock(std::string_view name, const std::vector<std::string>& lines);

// The crontab with the task's block replaced in place, or appended when absent.
Result<std::string> putCronBlock(std::string_view crontab, std::string_view name,
                                 const std::vector<std::string>& lines);
// The crontab without the task's block; unchanged when it has none.
std::string removeCronBlock(std::string_view crontab, std::string_view name);

struct CronTaskBlock {
  std::string name;
  std::vector<std::string> lines;
};
// The program's tasks in the crontab, in order; a begin marker without its end is no block.
std::vector<CronTaskBlock> listCronBlocks(std::string_view crontab);

}  // namespace quorvel
