/*
 * Translates Windows-style schedules into crontab timings and edits the marked task blocks of a
 * crontab. Where five cron fields cannot say when a task runs, the schedule gets a frequent line
 * plus a run check, or a date that holds for one year; the same check decides both whether a run
 * is due and what the next run will be. The block functions take a crontab's whole text and return
 * a new one without reading or writing files. A task is found by the key in its markers, and lines
 * outside its block are carried over unchanged.
 */
#include "skills/task_scheduler/task_scheduler_cron.h"

#include <charconv>
#include <optional>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/url.h"

namespace quorvel {
namespace {

// Both prefixes begin with "#", so cron skips the markers, and end with a blank, so the rest of
// the line is exactly the key. Changing either would orphan the blocks already in users' crontabs.
constexpr std::string_view kBeginPrefix = "# quorvel-task-begin ";
constexpr std::string_view kEndPrefix = "# quorvel-task-end ";

// The whole text must be digits within the range: "08" gives 8, while "+5", " 5" and "5x" give
// nothing. Four characters are enough for a year and cannot overflow an int.
std::optional<int> number(std::string_view text, int low, int high) {
  int value = 0;
  if (text.empty() || text.size() > 4) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// N separators give N + 1 parts, empty ones included, so "1,,2" has three and empty text has one.
// The parts are views and must not outlive the text.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

struct ClockTime {
  int hour = 0, minute = 0;
};

// HH:MM, or HH:MM:SS as Windows also takes it; cron has no seconds.
Result<ClockTime> clockTime(std::string_view text, const CronNow& now) {
  // No time given means the current one, so such a task is anchored to the minute it is scheduled
  // in.
  if (text.empty()) return ClockTime{now.hour, now.minute};
  const auto parts = splitOn(text, ':');
  // The seconds start at 0 so that HH:MM passes the common test below; with any other number of
  // parts the hour stays empty and fails it. Seconds are checked, then dropped.
  std::optional<int> hour, minute, second = 0;
  if (parts.size() == 2 || parts.size() == 3) {
    hour = number(parts[0], 0, 23);
    minute = number(parts[1], 0, 59);
    if (parts.size() == 3) second = number(parts[2], 0, 59);
  }
  if (!hour || !minute || !second) return fail("hora inválida: " + std::string(text), ErrorKind::Invalid);
  return ClockTime{*hour, *minute};
}

struct CalendarDate {
  int year = 0, month = 0, day = 0;
};

// The month must be from 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// dd/mm/yyyy, the form the start date is kept in.
Result<CalendarDate> calendarDate(std::string_view text, const CronNow& now) {
  if (text.empty()) return CalendarDate{now.year, now.month, now.day};
  const auto parts = splitOn(text, '/');
  // The lengths are exact, so "1/2/2025" is refused rather than guessed at.
  if (parts.size() == 3 && parts[0].size() == 2 && parts[1].size() == 2 && parts[2].size() == 4) {
    // From 1970: the launcher's clock arithmetic reads the year as a number.
    const auto day = number(parts[0], 1, 31), month = number(parts[1], 1, 12), year = number(parts[2], 1970, 9999);
    // The month length is looked up only once the month is known to be in range; this is where
    // 31/04/2025 fails.
    if (day && month && year && *day <= daysInMonth(*year, *month)) return CalendarDate{*year, *month, *day};
  }
  return fail("data inicial inválida: " + std::string(text), ErrorKind::Invalid);
}

Error unsupported(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// The step of a field counted in `unit`s, starting at `start`: "*", "*/n" or "s-last/n".
Result<std::string> stepField(int64_t interval, int unit, int start, std::string_view unitName) {
  if (interval <= 1) return std::string("*");
  // A cron step starts over in each hour or day: every 7 minutes would run at 56 and again at 0,
  // only 4 minutes later. Hence only divisors of the unit are accepted.
  if (interval > unit || unit % interval != 0)
    return fail(unsupported("o cron não expressa um intervalo de " + std::to_string(interval) + " " +
                            std::string(unitName) + ": o intervalo deve dividir " + std::to_string(unit)));
  const int step = static_cast<int>(interval);
  // The smallest value that still hits the start: every 15 minutes from minute 37 has offset 7 and
  // gives "7-59/15", which is 7, 22, 37 and 52.
  const int offset = start % step;
  // A step as long as the unit leaves a single value: every 60 minutes from minute 25 is just
  // "25".
  if (step == unit) return std::to_string(offset);
  if (offset == 0) return "*/" + std::to_string(step);
  return std::to_string(offset) + "-" + std::to_string(unit - 1) + "/" + std::to_string(step);
}

// An interval of 0 or 1 counts as none given.
Status noInterval(const NormalizedTaskSchedulerRequest& request) {
  if (request.interval <= 1) return ok();
  return fail(unsupported("o cron não expressa o intervalo " + std::to_string(request.interval) + " no agendamento " +
                          request.schedule));
}

// "MON, fri" becomes "1,5". An empty item, as in "MON,", matches no name and fails, and "*" is
// accepted only as the whole text.
Result<std::string> weekDays(std::string_view days) {
  static constexpr std::string_view kNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  if (trimmed(days).empty()) return std::string("1");  // Windows takes Monday when none is given
  if (trimmed(days) == "*") return std::string("*");
  std::string out;
  for (const auto part : splitOn(days, ',')) {
    const std::string name = upperASCII(trimmed(part));
    // The index in the table is cron's own day number, with Sunday as 0, so the order of the names
    // must stay.
    int found = -1;
    for (int i = 0; i < 7; ++i)
      if (name == kNames[i]) found = i;
    if (found < 0) return fail("dia da semana inválido: " + std::string(trimmed(part)), ErrorKind::Invalid);
    out += (out.empty() ? "" : ",") + std::to_string(found);
  }
  return out;
}

// Numbers are rewritten without leading zeros, so "01, 15" becomes "1,15". Cron skips months that
// lack the day, such as 31 in April.
Result<std::string> monthDays(std::string_view days) {
  if (trimmed(days).empty()) return std::string("1");
  if (trimmed(days) == "*") return std::string("*");
  std::string out;
  for (const auto part : splitOn(days, ',')) {
    const std::string text = trimmed(part);
    const auto day = number(text, 1, 31);
    if (!day) {
      if (upperASCII(text) == "LASTDAY") return fail(unsupported("o cron não expressa o último dia do mês (LASTDAY)"));
      return fail("dia do mês inválido: " + text, ErrorKind::Invalid);
    }
    out += (out.empty() ? "" : ",") + std::to_string(*day);
  }
  return out;
}

// Cron wants the minute first: 08:05 with "* * *" gives "5 8 * * *".
std::string fields(int minute, int hour, std::string_view rest) {
  return std::to_string(minute) + " " + std::to_string(hour) + " " + std::string(rest);
}

// The explicit length of 3 is needed because the null character would otherwise end the literal. A
// line break let through would start a crontab line of its own.
bool hasLineBreak(std::string_view text) { return text.find_first_of(std::string_view("\n\r\0", 3)) != text.npos; }

// One token without blanks or line breaks, whatever the name holds.
std::string encodeName(std::string_view name) { return pathEscape(name); }

Status checkName(std::string_view name) {
  if (name.empty()) return fail("nome da tarefa obrigatório", ErrorKind::Invalid);
  if (hasLineBreak(name))
    return fail("o nome da tarefa não pode conter quebra de linha nem caractere nulo", ErrorKind::Invalid);
  return ok();
}

// A crontab's lines with their own endings, so what is kept is kept byte for byte.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t at = text.find('\n', start);
    // The newline belongs to its line, and a last line without one ends with the text, so joining
    // all lines gives the crontab back.
    const std::size_t end = at == text.npos ? text.size() : at + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Strips one LF, then one CR, so markers are also recognised in a file with CR LF endings.
std::string_view content(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The encoded name after a marker's prefix, or nullopt for another line.
std::optional<std::string_view> markerName(std::string_view line, std::string_view prefix) {
  line = content(line);
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

struct BlockSpan {
  std::size_t begin = 0, end = 0;  // line indexes of the two markers
};

// Blocks whose begin marker is closed by the end marker of the same name
// before any other begin marker.
std::vector<BlockSpan> blockSpans(const std::vector<std::string_view>& lines) {
  std::vector<BlockSpan> spans;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto name = markerName(lines[i], kBeginPrefix);
    if (!name) continue;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      // A begin marker left open is passed over and the outer loop goes on with the next line:
      // begin A, begin B, end B gives only block B.
      if (markerName(lines[j], kBeginPrefix)) break;
      // Both sides are optionals; a line that is no end marker gives nullopt, which never equals
      // the name found.
      if (markerName(lines[j], kEndPrefix) == name) {
        spans.push_back({i, j});
        i = j;
        break;
      }
    }
  }
  return spans;
}

// The marker text after the prefix: the name alone for a block without an app.
std::string keyText(const CronTaskKey& key) {
  if (key.appID.empty()) return encodeName(key.name);
  return "app=" + key.appID + " " + encodeName(key.name);
}

// Only the forms this program writes, so listing and finding agree. An
// encoded name holds no blank, so "app=" followed by one is never an old name.
std::optional<CronTaskKey> keyOf(std::string_view text) {
  CronTaskKey key;
  // For "app=loja x" the blank is at 8, so the app id is the 4 characters after "app=". Without
  // this form the whole text is the name and the app id stays empty.
  if (const auto blank = text.find(' '); text.starts_with("app=") && blank != std::string_view::npos) {
    key.appID = std::string(text.substr(4, blank - 4));
    if (!validateAppID(key.appID)) return std::nullopt;
    text.remove_prefix(blank + 1);
  }
  auto name = percentDecode(text);
  // Finding compares encoded texts, so a name encoded in another way would be listed under a key
  // that could never be found again.
  if (!name || encodeName(*name) != text) return std::nullopt;
  key.name = std::move(*name);
  return key;
}

// If two blocks have the same key, the first one is taken. Each span starts at a begin marker, so
// its name is there to dereference.
std::optional<BlockSpan> spanOf(const std::vector<std::string_view>& lines, const CronTaskKey& key) {
  const std::string text = keyText(key);
  for (const auto& span : blockSpans(lines))
    if (*markerName(lines[span.begin], kBeginPrefix) == text) return span;
  return std::nullopt;
}

// The values of one cron field within [low, high]; nullopt for a form this
// reader does not know.
std::optional<std::vector<bool>> fieldValues(std::string_view field, int low, int high) {
  // Indexed by the value itself, so fields that start at 1 have an unused place 0.
  std::vector<bool> on(static_cast<std::size_t>(high + 1), false);
  for (const auto item : splitOn(field, ',')) {
    std::string_view range = item;
    int step = 1;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      const auto s = number(item.substr(slash + 1), 1, high);
      if (!s) return std::nullopt;
      step = *s;
      range = item.substr(0, slash);
    }
    int from = low, to = high;
    if (range != "*") {
      const auto dash = range.find('-');
      const auto a = number(range.substr(0, dash), low, high);
      if (!a) return std::nullopt;
      // A lone number is a range of one: in the minute field "5" gives 5, "5-20/5" gives 5, 10, 15
      // and 20.
      from = to = *a;
      if (dash != std::string_view::npos) {
        const auto b = number(range.substr(dash + 1), low, high);
        if (!b || *b < *a) return std::nullopt;
        to = *b;
      } else if (step != 1) {
        // A start with a step runs on to the field's end: "10/20" in minutes gives 10, 30 and 50.
        to = high;
      }
    }
    for (int v = from; v <= to; v += step) on[static_cast<std::size_t>(v)] = true;
  }
  return on;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int year, int month, int day) {
  // Years are counted from March, so the leap day comes last and month lengths follow one formula.
  // For 1970-01-01 the year is 1969 and the day of the year 306; the sum before the final
  // subtraction is 719468, so the result is 0.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;
  const int64_t dayOfYear = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  return era * 146097 + yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear - 719468;
}

// Borrows from the next larger unit as far as needed: 2024-03-01 00:00 becomes 2024-02-29 23:59.
// The month and year must be settled before the month's length is looked up.
CronNow minuteBefore(CronNow t) {
  if (--t.minute >= 0) return t;
  t.minute = 59;
  if (--t.hour >= 0) return t;
  t.hour = 23;
  if (--t.day >= 1) return t;
  if (--t.month < 1) {
    t.month = 12;
    --t.year;
  }
  t.day = daysInMonth(t.year, t.month);
  return t;
}

int weekDayOf(int year, int month, int day) {
  // Sakamoto's rule: 0 is Sunday, as in cron.
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so a leap day affects only dates after it.
  // For 1970-01-01: 1969 + 492 - 19 + 4 + 0 + 1 is 2447, which leaves 4, a Thursday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

}  // namespace

// Finds the first match strictly after the given minute. Days, hours and minutes are tried in
// rising order, so the first hit is the earliest.
std::optional<CronNow> nextCronRun(std::string_view timing, const CronNow& now) {
  std::vector<std::string_view> f;
  for (const auto part : splitOn(timing, ' '))
    if (!part.empty()) f.push_back(part);
  // Repeated blanks were dropped above; "@reboot" is a single field and ends here.
  if (f.size() != 5) return std::nullopt;
  // The weekday field takes both 0 and 7 for Sunday, which is why day 0 is also looked up at 7
  // below.
  const auto minutes = fieldValues(f[0], 0, 59), hours = fieldValues(f[1], 0, 23), monthDays = fieldValues(f[2], 1, 31),
             months = fieldValues(f[3], 1, 12), weekDays = fieldValues(f[4], 0, 7);
  if (!minutes || !hours || !monthDays || !months || !weekDays) return std::nullopt;
  // Cron runs a day when either day field matches, if both are restricted.
  const bool anyMonthDay = f[2] == "*", anyWeekDay = f[4] == "*";
  CronNow day{now.year, now.month, now.day, 0, 0};
  // Long enough for a date that comes once a year. A timing without a match in these days, such as
  // 31 February, gives nullopt.
  for (int i = 0; i < 550; ++i) {
    const int weekDay = weekDayOf(day.year, day.month, day.day);
    const bool byMonthDay = (*monthDays)[static_cast<std::size_t>(day.day)];
    const bool byWeekDay = (*weekDays)[static_cast<std::size_t>(weekDay)] || (weekDay == 0 && (*weekDays)[7]);
    // "0 8 1 * 1" runs on the 1st and also on Mondays. In "0 8 * * 1" the open field matches each
    // day, so requiring both leaves the Mondays.
    const bool dayMatches = anyMonthDay || anyWeekDay ? byMonthDay && byWeekDay : byMonthDay || byWeekDay;
    if ((*months)[static_cast<std::size_t>(day.month)] && dayMatches) {
      for (int h = 0; h < 24; ++h) {
        if (!(*hours)[static_cast<std::size_t>(h)]) continue;
        for (int m = 0; m < 60; ++m) {
          if (!(*minutes)[static_cast<std::size_t>(m)]) continue;
          // On the first day the current minute itself is skipped too, so a caller that passes the
          // last result on always moves forward.
          if (i == 0 && (h < now.hour || (h == now.hour && m <= now.minute))) continue;
          return CronNow{day.year, day.month, day.day, h, m};
        }
      }
    }
    if (++day.day > daysInMonth(day.year, day.month)) {
      day.day = 1;
      if (++day.month > 12) {
        day.month = 1;
        ++day.year;
      }
    }
  }
  return std::nullopt;
}

Result<CronSchedule> cronScheduleFor(const NormalizedTaskSchedulerRequest& request, const CronNow& now) {
  const std::string& schedule = request.schedule;
  const bool atEvent = schedule == "ONSTART" || schedule == "ONLOGON";
  if (!atEvent && schedule != "MINUTE" && schedule != "HOURLY" && schedule != "DAILY" && schedule != "WEEKLY" &&
      schedule != "MONTHLY" && schedule != "ONCE")
    return fail(unsupported("o cron não expressa o agendamento " + (schedule.empty() ? "vazio" : schedule)));
  if (request.interval < 0) return fail("intervalo inválido: " + std::to_string(request.interval), ErrorKind::Invalid);
  // A boot or a login has no time of its own: its start is midnight unless one is given.
  const auto at = atEvent && request.time.empty() ? Result<ClockTime>(ClockTime{}) : clockTime(request.time, now);
  if (!at) return fail(at.error());
  const auto date = calendarDate(request.startDate, now);
  if (!date) return fail(date.error());
  const CronNow start{date->year, date->month, date->day, at->hour, at->minute};
  // A start date given holds for every schedule: nothing runs before it.
  std::optional<CronRunCheck> notBefore;
  if (!request.startDate.empty()) notBefore = CronRunCheck{.count = CronRunCheck::Count::None, .every = 1, .start = start};

  if (schedule == "ONSTART") return CronSchedule{CronEntryKind::Reboot, "@reboot", {}, notBefore};
  // A login has no crontab line: the empty timing tells callers so, and cronLine refuses it.
  if (schedule == "ONLOGON") return CronSchedule{CronEntryKind::Autostart, "", {}, notBefore};
  // An interval of 0 counts as 1, which also keeps the remainders below from dividing by zero.
  const int64_t every = std::max<int64_t>(request.interval, 1);

  if (schedule == "ONCE") {
    // The day and month here, the year in the launcher's check.
    if (auto s = noInterval(request); !s) return fail(s.error());
    // For 09/03/2025 at 08:30 the timing is "30 8 9 3 *", which matches each year; the ISO date
    // beside it holds the year.
    return CronSchedule{CronEntryKind::Timed,
                        fields(at->minute, at->hour, std::to_string(date->day) + " " + std::to_string(date->month) + " *"),
                        fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day)};
  }
  // Windows' ranges for the modifier; HOURLY 24 was taken before and stays a daily run.
  static constexpr std::pair<std::string_view, int64_t> kMostOf[] = {
      {"MINUTE", 1439}, {"HOURLY", 24}, {"DAILY", 365}, {"WEEKLY", 52}, {"MONTHLY", 12}};
  for (const auto& [name, most] : kMostOf)
    if (name == schedule && every > most)
      return fail(unsupported(fmt::format("o intervalo de {} vai de 1 a {}: {}", schedule, most, every)));
  // A check that counts also refuses runs before its start, so it replaces the plain start-date
  // check instead of adding to it.
  const auto counted = [&](CronRunCheck::Count count) {
    return every > 1 ? std::optional(CronRunCheck{.count = count, .every = every, .start = start}) : notBefore;
  };

  // Every 15 minutes becomes a cron step. Every 7 becomes a line for each minute, and the check
  // lets one run in seven through. stepField cannot fail here, because the divisibility it asks
  // for has just been tested.
  if (schedule == "MINUTE") {
    // A step that divides the hour repeats evenly in cron itself.
    if (60 % every == 0)
      return CronSchedule{CronEntryKind::Timed, *stepField(every, 60, at->minute, "minutos") + " * * * *", {}, notBefore};
    return CronSchedule{CronEntryKind::Timed, "* * * * *", {}, counted(CronRunCheck::Count::Minutes)};
  }
  if (schedule == "HOURLY") {
    // Every 6 hours from 14:30 gives "30 2-23/6 * * *", so 2, 8, 14 and 20 o'clock. 24 leaves only
    // the start hour, while 5 runs hourly and is thinned out by the check.
    if (24 % every == 0)
      return CronSchedule{CronEntryKind::Timed,
                          std::to_string(at->minute) + " " + *stepField(every, 24, at->hour, "horas") + " * * *", {},
                          notBefore};
    return CronSchedule{CronEntryKind::Timed, std::to_string(at->minute) + " * * * *", {},
                        counted(CronRunCheck::Count::Hours)};
  }
  if (schedule == "DAILY")
    return CronSchedule{CronEntryKind::Timed, fields(at->minute, at->hour, "* * *"), {}, counted(CronRunCheck::Count::Days)};
  if (schedule == "WEEKLY") {
    const auto days = weekDays(request.days);
    if (!days) return fail(days.error());
    // Every 2 weeks on MON,FRI at 08:00 gives "0 8 * * 1,5"; the check then drops the weeks in
    // between.
    return CronSchedule{CronEntryKind::Timed, fields(at->minute, at->hour, "* * " + *days), {},
                        counted(CronRunCheck::Count::Weeks)};
  }
  // MONTHLY: months counted from the start's, which a cron step (from January) is not.
  const auto days = monthDays(request.days);
  if (!days) return fail(days.error());
  return CronSchedule{CronEntryKind::Timed, fields(at->minute, at->hour, *days + " * *"), {},
                      counted(CronRunCheck::Count::Months)};
}

std::vector<std::string> cronRunCheckArgs(const CronRunCheck& check) {
  // Fixed widths make the start twelve digits, such as 202503090830, so fields need no separators.
  const std::string start = fmt::format("{:04}{:02}{:02}{:02}{:02}", check.start.year, check.start.month,
                                        check.start.day, check.start.hour, check.start.minute);
  if (check.count == CronRunCheck::Count::None || check.every <= 1) return {"after", start};
  // Indexed by the value of Count, so the words must stay in the order of its enumerators. With a
  // start of 09/03/2025 08:30, every 3 days becomes "every", "day", "3", "202503090830".
  static constexpr std::string_view kUnits[] = {"", "minute", "hour", "day", "week", "month"};
  return {"every", std::string(kUnits[static_cast<int>(check.count)]), std::to_string(check.every), start};
}

bool cronRunDue(const CronRunCheck& check, const CronNow& now) {
  // Besides holding back early runs, this keeps the differences below from being negative.
  if (now < check.start) return false;
  if (check.count == CronRunCheck::Count::None || check.every <= 1) return true;
  const int64_t dayNow = daysFromCivil(now.year, now.month, now.day);
  const int64_t dayStart = daysFromCivil(check.start.year, check.start.month, check.start.day);
  // Counting whole minutes from the start carries the interval across hours and midnight: every 5
  // hours from 22:00 is due at 03:00, since 1440 + 180 - 1320 is 300.
  const int64_t minutes = (dayNow - dayStart) * 1440 + (now.hour * 60 + now.minute) -
                          (check.start.hour * 60 + check.start.minute);
  switch (check.count) {
    case CronRunCheck::Count::Minutes: return minutes % check.every == 0;
    case CronRunCheck::Count::Hours: return minutes % (60 * check.every) == 0;
    // Only the dates are compared; the hour and minute come from the cron line itself.
    case CronRunCheck::Count::Days: return (dayNow - dayStart) % check.every == 0;
    // All days of one week get the same answer. Every 2 weeks from a Wednesday, the next Monday
    // lies in week 1 and is skipped, and the Monday after it in week 2 runs.
    case CronRunCheck::Count::Weeks: {
      // Weeks begin on Sunday, as cron's day 0; 1970-01-01 was a Thursday.
      const int64_t weekStart = dayStart - ((dayStart % 7 + 7 + 4) % 7);
      return ((dayNow - weekStart) / 7) % check.every == 0;
    }
    case CronRunCheck::Count::Months:
      // Months are numbered through the years: from November 2025 to February 2026 is 3, so every
      // 3 months is due.
      return ((now.year * 12 + now.month) - (check.start.year * 12 + check.start.month)) % check.every == 0;
    case CronRunCheck::Count::None: break;
  }
  return true;
}

std::optional<CronNow> nextScheduledRun(const CronSchedule& schedule, const CronNow& now) {
  // Boots and logins cannot be predicted, so they have no next run.
  if (schedule.kind != CronEntryKind::Timed) return std::nullopt;
  CronNow from = now;
  // The search finds only later minutes, so it starts one minute early to let the start itself be
  // a candidate.
  if (schedule.check && now < schedule.check->start) from = minuteBefore(schedule.check->start);
  // Enough candidates for the sparsest check: a line every minute for 1439 minutes.
  for (int i = 0; i < 4000; ++i) {
    const auto next = nextCronRun(schedule.timing, from);
    if (!next) return std::nullopt;
    // The line matches the same day of each year; a candidate on another date means no run is
    // reported.
    if (!schedule.onceDate.empty() &&
        fmt::format("{:04}-{:02}-{:02}", next->year, next->month, next->day) != schedule.onceDate)
      return std::nullopt;
    if (!schedule.check || cronRunDue(*schedule.check, *next)) return next;
    // A candidate that the check refuses becomes the new lower bound.
    from = *next;
  }
  return std::nullopt;
}

std::string cronOnceDateCheck(std::string_view isoDate) {
  // Only a date's characters reach the script, whatever the caller passes.
  std::string date;
  for (const char c : isoDate)
    if ((c >= '0' && c <= '9') || c == '-') date += c;
  // On any other day the script ends with status 0, so the skipped run does not count as a
  // failure.
  return "[ \"$(date +%Y-%m-%d)\" = '" + date + "' ] || exit 0";
}

Result<std::string> cronLine(const CronSchedule& schedule, std::string_view command, bool enabled) {
  // Login tasks are refused here, as they have no timing to write.
  if (schedule.kind == CronEntryKind::Autostart || schedule.timing.empty())
    return fail("agendamento sem linha no cron", ErrorKind::Invalid);
  if (command.empty()) return fail("comando obrigatório", ErrorKind::Invalid);
  if (hasLineBreak(command))
    return fail("o comando não pode conter quebra de linha nem caractere nulo", ErrorKind::Invalid);
  // A disabled task stays in the crontab as a comment, which keeps its timing and command for
  // later.
  std::string line = enabled ? "" : "# ";
  line += schedule.timing + " ";
  for (const char c : command) {
    // Cron turns a bare "%" into a line break and feeds the rest to the command as input, so "date
    // +%F" is written as "date +\%F".
    if (c == '%') line += '\\';
    line += c;
  }
  return line;
}

// Both markers carry the same key text, which is how a begin marker finds its end.
std::string cronBlockBeginMarker(const CronTaskKey& key) { return std::string(kBeginPrefix) + keyText(key); }
std::string cronBlockEndMarker(const CronTaskKey& key) { return std::string(kEndPrefix) + keyText(key); }

Result<std::string> cronBlock(const CronTaskKey& key, const std::vector<std::string>& lines) {
  if (auto s = checkName(key.name); !s) return fail(s.error());
  // An invalid app id would give a marker that keyOf refuses, leaving a block that is never
  // listed.
  if (!key.appID.empty() && !validateAppID(key.appID)) return fail("app da tarefa inválido", ErrorKind::Invalid);
  std::string out = cronBlockBeginMarker(key) + "\n";
  for (const auto& line : lines) {
    if (hasLineBreak(line)) return fail("linha do cron com quebra de linha ou caractere nulo", ErrorKind::Invalid);
    // A marker inside would let this block end or open another.
    if (line.starts_with(kBeginPrefix) || line.starts_with(kEndPrefix))
      return fail("linha do cron com marcador de tarefa", ErrorKind::Invalid);
    out += line + "\n";
  }
  return out + cronBlockEndMarker(key) + "\n";
}

// Taking the old and the new key separately lets a renamed task keep its place in the crontab; an
// old key that is not found appends the block at the end.
Result<std::string> replaceCronBlock(std::string_view crontab, const CronTaskKey& old, const CronTaskKey& key,
                                     const std::vector<std::string>& lines) {
  // The block is built and checked first, so a refused line fails before any new text is put
  // together.
  auto block = cronBlock(key, lines);
  if (!block) return fail(block.error());
  const auto all = linesOf(crontab);
  const auto span = spanOf(all, old);
  std::string out;
  if (!span) {
    out = std::string(crontab);
    // Without this newline the begin marker would be glued to the last line and no longer be
    // recognised.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + *block;
  }
  for (std::size_t i = 0; i < span->begin; ++i) out += all[i];
  out += *block;
  for (std::size_t i = span->end + 1; i < all.size(); ++i) out += all[i];
  return out;
}

// With the same key on both sides this adds a missing block or replaces an existing one in place.
Result<std::string> putCronBlock(std::string_view crontab, const CronTaskKey& key,
                                 const std::vector<std::string>& lines) {
  return replaceCronBlock(crontab, key, key, lines);
}

std::string removeCronBlock(std::string_view crontab, const CronTaskKey& key) {
  const auto all = linesOf(crontab);
  const auto span = spanOf(all, key);
  // A task that is not there leaves the text as it was, so removing twice does no harm.
  if (!span) return std::string(crontab);
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i < span->begin || i > span->end) out += all[i];
  return out;
}

std::vector<CronTaskBlock> listCronBlocks(std::string_view crontab) {
  const auto all = linesOf(crontab);
  std::vector<CronTaskBlock> out;
  for (const auto& span : blockSpans(all)) {
    auto key = keyOf(*markerName(all[span.begin], kBeginPrefix));
    // A block whose marker does not decode to a valid key is left out of the list but stays in the
    // crontab.
    if (!key) continue;
    CronTaskBlock block{std::move(*key), {}};
    // The lines are copied without their endings, so the list can outlive the crontab text. A
    // disabled line still has its leading "# ".
    for (std::size_t i = span.begin + 1; i < span.end; ++i) block.lines.emplace_back(content(all[i]));
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace quorvel
