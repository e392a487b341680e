/*
 * Checks the parts of the crontab form that are plain text and calendar arithmetic, so it needs no
 * cron, crontab or clock. A request goes through cronScheduleFor with a fixed current minute and
 * comes out as a timing plus, where cron's five fields fall short, a check or a date for the
 * launcher. cronRunDue and nextScheduledRun then read that result, and cronLine turns it into a
 * crontab line. The later tests keep lines in marked blocks inside a crontab string, where each
 * edit returns new text that feeds the next call.
 */
#include "skills/task_scheduler/task_scheduler_cron.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// A Thursday. Many expected values below derive from this minute: the default time 09:41, the date
// of a ONCE without one, and the weeks counted from today. Changing it means recomputing them.
const CronNow kNow{2026, 12, 17, 9, 41};

// The key of a block written before tasks had apps, and of an app's.
CronTaskKey old(std::string name) { return {{}, std::move(name)}; }
// App and name together identify a task, so the same name under two apps gives two separate
// blocks.
CronTaskKey of(std::string app, std::string name) { return {std::move(app), std::move(name)}; }

// Fills the normalized form directly, without normalize(), so that values such as 24:00 or an
// interval of -5 reach cronScheduleFor. The defaults stand for "not given"; an interval of 0 then
// counts as 1, as the first MINUTE row below shows. Start dates are written day/month/year.
NormalizedTaskSchedulerRequest request(std::string schedule, std::string time = {}, int64_t interval = 0,
                                       std::string days = {}, std::string startDate = {}) {
  NormalizedTaskSchedulerRequest r;
  r.action = "create_task";
  r.name = "Backup";
  r.schedule = std::move(schedule);
  r.time = std::move(time);
  r.interval = interval;
  r.days = std::move(days);
  r.startDate = std::move(startDate);
  return r;
}

// Each row pairs a request with the exact timing text expected at kNow. The intervals here either
// fit cron's own steps or, for MONTHLY every 3, are left out of the timing altogether.
TEST(TaskSchedulerCron, SchedulesMapToCronTimings) {
  struct Case {
    NormalizedTaskSchedulerRequest request;
    std::string timing;
  };
  const Case cases[] = {
      {request("MINUTE"), "* * * * *"},
      {request("MINUTE", "08:00", 15), "*/15 * * * *"},
      {request("MINUTE", "08:07", 5), "2-59/5 * * * *"},
      {request("MINUTE", "", 15), "11-59/15 * * * *"},  // no time: counted from now, as Windows does
      {request("MINUTE", "08:07", 60), "7 * * * *"},
      {request("HOURLY", "08:30"), "30 * * * *"},
      {request("HOURLY", "07:05", 6), "5 1-23/6 * * *"},
      {request("HOURLY", "12:00", 3), "0 */3 * * *"},
      {request("HOURLY", "12:00", 24), "0 12 * * *"},
      {request("DAILY", "08:05"), "5 8 * * *"},
      {request("DAILY"), "41 9 * * *"},  // no time: the current one, as Windows does
      {request("DAILY", "23:59:00"), "59 23 * * *"},
      {request("WEEKLY", "18:00", 0, "MON,wed, FRI"), "0 18 * * 1,3,5"},
      {request("WEEKLY", "18:00", 0, "SUN,SAT"), "0 18 * * 0,6"},
      {request("WEEKLY", "18:00"), "0 18 * * 1"},
      {request("WEEKLY", "18:00", 0, "*"), "0 18 * * *"},
      {request("MONTHLY", "06:00", 0, "1,15"), "0 6 1,15 * *"},
      {request("MONTHLY", "06:00"), "0 6 1 * *"},
      {request("MONTHLY", "06:00", 3, "31"), "0 6 31 * *"},  // the months counted by the launcher
      {request("ONCE", "14:20", 0, "", "05/01/2027"), "20 14 5 1 *"},
      {request("ONSTART"), "@reboot"},
  };
  for (const auto& c : cases) {
    const auto got = cronScheduleFor(c.request, kNow);
    // Must come before got is dereferenced; it also ends the test at the first row that fails.
    ASSERT_TRUE(got) << c.request.schedule << " " << got.error().text();
    EXPECT_EQ(got->timing, c.timing) << c.request.schedule << " " << c.request.time << " " << c.request.interval;
    EXPECT_EQ(got->kind, c.request.schedule == "ONSTART" ? CronEntryKind::Reboot : CronEntryKind::Timed);
  }
}

// Cron has no year field, so "20 14 5 1 *" matches 5 January of every year. The full date travels
// beside the timing so the launcher can stop in the wrong year.
TEST(TaskSchedulerCron, OnceCarriesTheFullDateForItsLauncher) {
  const auto given = cronScheduleFor(request("ONCE", "14:20", 0, "", "05/01/2027"), kNow);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->onceDate, "2027-01-05");
  // Without a start date the task takes the date of kNow, here 17 December.
  const auto today = cronScheduleFor(request("ONCE", "23:00"), kNow);
  ASSERT_TRUE(today);
  EXPECT_EQ(today->timing, "0 23 17 12 *");
  EXPECT_EQ(today->onceDate, "2026-12-17");
  // On any other day the launcher leaves with status 0, so a skipped run does not count as a
  // failed one.
  EXPECT_EQ(cronOnceDateCheck("2027-01-05"), "[ \"$(date +%Y-%m-%d)\" = '2027-01-05' ] || exit 0");
  // The date ends up inside single quotes in a shell script. Text after it must not get there, or
  // a quote in it would end the string and the rest would run as commands.
  EXPECT_EQ(cronOnceDateCheck("2027-01-05'; reboot; '"), cronOnceDateCheck("2027-01-05"));
  EXPECT_TRUE(cronScheduleFor(request("DAILY", "08:00"), kNow)->onceDate.empty());
}

// A start date becomes launcher arguments: "after" and a year-to-minute stamp when cron's timing
// is enough by itself, or "every", a unit, a count and the stamp when the interval has to be
// counted too. ONSTART without a time starts at 00:00 of its date.
TEST(TaskSchedulerCron, AStartDateHoldsForEverySchedule) {
  using Count = CronRunCheck::Count;
  struct Case {
    NormalizedTaskSchedulerRequest request;
    std::string timing;
    std::vector<std::string> launcherArgs;
  };
  const Case cases[] = {
      {request("DAILY", "10:05", 0, "", "20/12/2026"), "5 10 * * *", {"after", "202612201005"}},
      {request("MINUTE", "10:05", 15, "", "20/12/2026"), "5-59/15 * * * *", {"after", "202612201005"}},
      {request("WEEKLY", "07:00", 0, "FRI", "01/01/2027"), "0 7 * * 5", {"after", "202701010700"}},
      {request("MONTHLY", "07:00", 2, "15", "01/01/2027"), "0 7 15 * *", {"every", "month", "2", "202701010700"}},
      {request("ONSTART", "", 0, "", "20/12/2026"), "@reboot", {"after", "202612200000"}},
      {request("ONLOGON", "08:30", 0, "", "20/12/2026"), "", {"after", "202612200830"}},
      // Without a start date a schedule cron expresses needs no check at all.
      {request("DAILY", "10:05"), "5 10 * * *", {}},
      {request("ONSTART"), "@reboot", {}},
  };
  for (const auto& c : cases) {
    const auto got = cronScheduleFor(c.request, kNow);
    ASSERT_TRUE(got) << c.request.schedule << " " << got.error().text();
    EXPECT_EQ(got->timing, c.timing) << c.request.schedule;
    // A schedule without a check compares as an empty list, which is what the last two rows
    // expect.
    EXPECT_EQ(got->check ? cronRunCheckArgs(*got->check) : std::vector<std::string>{}, c.launcherArgs)
        << c.request.schedule;
  }
  // The DAILY task asked to start on 2026-12-20 does not run the days before.
  const auto daily = cronScheduleFor(request("DAILY", "10:05", 0, "", "20/12/2026"), kNow);
  // The start minute itself is included: 10:04 on the 20th is too early, 10:05 is due.
  EXPECT_FALSE(cronRunDue(*daily->check, {2026, 12, 18, 10, 5}));
  EXPECT_FALSE(cronRunDue(*daily->check, {2026, 12, 20, 10, 4}));
  EXPECT_TRUE(cronRunDue(*daily->check, {2026, 12, 20, 10, 5}));
  EXPECT_EQ(daily->check->count, Count::None);
  // The timing alone would give 10:05 today, since kNow is 09:41. The check turns down the 17th,
  // 18th and 19th, so the answer moves to the 20th.
  const auto next = nextScheduledRun(*daily, kNow);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (CronNow{2026, 12, 20, 10, 5}));
}

// A run is due when it is not before the start and lies a whole number of intervals after it.
// Minutes and hours count elapsed time, while weeks and months count calendar units, so the day
// within them does not matter.
TEST(TaskSchedulerCron, ChecksCountOnTheLocalCalendarFromTheStart) {
  using Count = CronRunCheck::Count;
  struct Case {
    CronRunCheck check;
    CronNow at;
    bool due;
  };
  const CronNow thursday{2026, 12, 17, 10, 5};
  // From 10:05, 10:12 is 7 minutes on and due, 10:13 is 8 and not. For weeks, the start's week is
  // 13 to 19 December, 20 to 26 is skipped, and the 27th opens the next due week. For months,
  // December plus 3 is March, so 15 March is due although three full months end on the 17th.
  const Case cases[] = {
      {{Count::Minutes, 7, thursday}, {2026, 12, 17, 10, 12}, true},
      {{Count::Minutes, 7, thursday}, {2026, 12, 17, 10, 13}, false},
      {{Count::Minutes, 7, thursday}, {2026, 12, 17, 10, 5}, true},
      {{Count::Minutes, 7, thursday}, {2026, 12, 17, 9, 58}, false},  // before the start
      {{Count::Minutes, 1439, thursday}, {2026, 12, 18, 10, 4}, true},
      {{Count::Minutes, 90, {2026, 12, 31, 23, 30}}, {2027, 1, 1, 1, 0}, true},  // across the year
      {{Count::Hours, 5, thursday}, {2026, 12, 17, 15, 5}, true},
      {{Count::Hours, 5, thursday}, {2026, 12, 17, 15, 6}, false},
      {{Count::Hours, 23, thursday}, {2026, 12, 18, 9, 5}, true},
      {{Count::Days, 2, {2026, 12, 31, 10, 5}}, {2027, 1, 2, 10, 5}, true},
      {{Count::Days, 2, {2026, 12, 31, 10, 5}}, {2027, 1, 1, 10, 5}, false},
      {{Count::Days, 365, {2027, 3, 1, 8, 0}}, {2028, 2, 29, 8, 0}, true},  // 2028 is a leap year
      {{Count::Weeks, 2, thursday}, {2026, 12, 14, 10, 5}, false},  // its week, but before the start
      {{Count::Weeks, 2, thursday}, {2026, 12, 18, 10, 5}, true},   // the rest of its week
      {{Count::Weeks, 2, thursday}, {2026, 12, 21, 10, 5}, false},
      {{Count::Weeks, 2, thursday}, {2026, 12, 27, 10, 5}, true},   // weeks begin on Sunday
      {{Count::Weeks, 2, thursday}, {2026, 12, 28, 10, 5}, true},
      {{Count::Months, 3, thursday}, {2027, 3, 15, 10, 5}, true},
      {{Count::Months, 3, thursday}, {2027, 2, 15, 10, 5}, false},
      {{Count::None, 1, thursday}, {2030, 1, 1, 0, 0}, true},
  };
  // Index 1 exists for both argument forms: it is the unit after "every" and the start stamp after
  // "after".
  for (const auto& c : cases)
    EXPECT_EQ(cronRunDue(c.check, c.at), c.due)
        << cronRunCheckArgs(c.check)[1] << " at " << c.at.year << "-" << c.at.month << "-" << c.at.day << " "
        << c.at.hour << ":" << c.at.minute;
}

TEST(TaskSchedulerCron, NextRunIsTheLinesFirstMinuteTheCheckLetsThrough) {
  // 7 does not divide 60, so cron's steps cannot hold this interval across the hour and the check
  // counts it. 09:41 is the start but not later than now, so the next run is 09:48.
  const auto every7 = cronScheduleFor(request("MINUTE", "09:41", 7), kNow);
  EXPECT_EQ(nextScheduledRun(*every7, kNow), (CronNow{2026, 12, 17, 9, 48}));
  // Today's 08:00 has passed at 09:41, and 365 days later is 17 December 2027, as no leap day
  // falls in between.
  const auto yearly = cronScheduleFor(request("DAILY", "08:00", 365), kNow);
  EXPECT_EQ(nextScheduledRun(*yearly, kNow), (CronNow{2027, 12, 17, 8, 0}));
  // Counting begins in the week of 17 December. Monday the 21st falls in the skipped week, so the
  // 28th is the first match.
  const auto fortnightly = cronScheduleFor(request("WEEKLY", "08:00", 2, "MON"), kNow);
  EXPECT_EQ(nextScheduledRun(*fortnightly, kNow), (CronNow{2026, 12, 28, 8, 0}));
  // The line alone would match again on 1 December 2027; the full date rules that out, so there is
  // no next run.
  const auto past = cronScheduleFor(request("ONCE", "08:00", 0, "", "01/12/2026"), kNow);
  EXPECT_FALSE(nextScheduledRun(*past, kNow));
  // A start of the machine has no clock time to predict.
  EXPECT_FALSE(nextScheduledRun(*cronScheduleFor(request("ONSTART"), kNow), kNow));
}

// cronLine refuses this kind, so a logon task cannot end up in the crontab with an empty timing.
TEST(TaskSchedulerCron, LogonIsAnAutostartEntryNotACronLine) {
  const auto logon = cronScheduleFor(request("ONLOGON"), kNow);
  ASSERT_TRUE(logon);
  EXPECT_EQ(logon->kind, CronEntryKind::Autostart);
  EXPECT_FALSE(cronLine(*logon, "/x/launcher.sh"));
}

// Each failure has to be of kind Invalid, with a text that shows the rejected value, or "vazio"
// for an empty schedule.
TEST(TaskSchedulerCron, WhatCronCannotExpressFailsWithAClearText) {
  struct Case {
    NormalizedTaskSchedulerRequest request;
    std::string text;
  };
  // The interval rows sit one past the upper limit: HOURLY 24 is accepted in the timing table
  // above and 25 fails here. Dates must exist on the calendar, be written day/month/year and not
  // fall before 1970.
  const Case cases[] = {
      {request("ONIDLE"), "o cron não expressa o agendamento ONIDLE"},
      {request("ONEVENT"), "o cron não expressa o agendamento ONEVENT"},
      {request(""), "o cron não expressa o agendamento vazio"},
      {request("MINUTE", "", 1440), "o intervalo de MINUTE vai de 1 a 1439: 1440"},
      {request("HOURLY", "", 25), "o intervalo de HOURLY vai de 1 a 24: 25"},
      {request("DAILY", "", 366), "o intervalo de DAILY vai de 1 a 365: 366"},
      {request("WEEKLY", "", 53), "o intervalo de WEEKLY vai de 1 a 52: 53"},
      {request("MONTHLY", "", 13), "o intervalo de MONTHLY vai de 1 a 12: 13"},
      {request("ONCE", "", 2), "o cron não expressa o intervalo 2 no agendamento ONCE"},
      {request("MONTHLY", "", 0, "LASTDAY"), "o cron não expressa o último dia do mês (LASTDAY)"},
      {request("WEEKLY", "", 0, "MON,XYZ"), "dia da semana inválido: XYZ"},
      {request("MONTHLY", "", 0, "32"), "dia do mês inválido: 32"},
      {request("DAILY", "24:00"), "hora inválida: 24:00"},
      {request("DAILY", "8h"), "hora inválida: 8h"},
      {request("ONCE", "10:00", 0, "", "30/02/2027"), "data inicial inválida: 30/02/2027"},
      {request("ONCE", "10:00", 0, "", "2027-01-05"), "data inicial inválida: 2027-01-05"},
      {request("DAILY", "10:00", 0, "", "31/12/1969"), "data inicial inválida: 31/12/1969"},
      {request("MINUTE", "", -5), "intervalo inválido: -5"},
  };
  for (const auto& c : cases) {
    const auto got = cronScheduleFor(c.request, kNow);
    ASSERT_FALSE(got) << c.request.schedule << " " << got->timing;
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
}

// Cron ends the command at an unescaped % and feeds the rest to it as input, so a literal one
// needs a backslash.
TEST(TaskSchedulerCron, LinesEscapePercentAndRefuseLineBreaks) {
  const CronSchedule daily{CronEntryKind::Timed, "5 8 * * *"};
  EXPECT_EQ(cronLine(daily, "'/home/u/l.sh' 100%"), "5 8 * * * '/home/u/l.sh' 100\\%");
  // With false the line is written as a comment: cron ignores it, but its timing and command stay
  // in the crontab.
  EXPECT_EQ(cronLine(daily, "'/home/u/l.sh'", false), "# 5 8 * * * '/home/u/l.sh'");
  // A line break would begin a second crontab entry. The explicit length 3 keeps the NUL in the
  // string; built from the literal alone it would be just "a", which is a valid command.
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string()})
    EXPECT_FALSE(cronLine(daily, bad));
}

// Holds what a careless rewrite would lose: a CRLF ending, trailing spaces, an unescaped % and an
// empty last line.
const std::string kForeign =
    "MAILTO=\"\"\r\n"
    "# my own note   \n"
    "*/5 * * * * /usr/bin/true % kept\n"
    "\n";

// One name is the beginning of the other, so matching markers by prefix would mix the two blocks.
// New blocks go at the end, and a space in a name is written as %20.
TEST(TaskSchedulerCron, BlocksKeepForeignLinesByteForByteAndNeverMix) {
  auto crontab = putCronBlock(kForeign, of("agenda", "Backup"), {"5 8 * * * '/l/backup.sh'"});
  ASSERT_TRUE(crontab);
  crontab = putCronBlock(*crontab, of("agenda", "Backup 2"), {"@reboot '/l/b2.sh'"});
  ASSERT_TRUE(crontab);
  EXPECT_EQ(*crontab, kForeign +
                          "# quorvel-task-begin app=agenda Backup\n5 8 * * * '/l/backup.sh'\n"
                          "# quorvel-task-end app=agenda Backup\n"
                          "# quorvel-task-begin app=agenda Backup%202\n@reboot '/l/b2.sh'\n"
                          "# quorvel-task-end app=agenda Backup%202\n");

  // Replacing one task changes its block in place and nothing else.
  auto changed = putCronBlock(*crontab, of("agenda", "Backup"), {"# 0 9 * * * '/l/backup.sh'"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, kForeign +
                          "# quorvel-task-begin app=agenda Backup\n# 0 9 * * * '/l/backup.sh'\n"
                          "# quorvel-task-end app=agenda Backup\n"
                          "# quorvel-task-begin app=agenda Backup%202\n@reboot '/l/b2.sh'\n"
                          "# quorvel-task-end app=agenda Backup%202\n");

  // Blocks are listed in the order they stand in the text, with keys decoded back to the original
  // names.
  const auto listed = listCronBlocks(*changed);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, of("agenda", "Backup"));
  EXPECT_EQ(listed[0].lines, std::vector<std::string>{"# 0 9 * * * '/l/backup.sh'"});
  EXPECT_EQ(listed[1].key, of("agenda", "Backup 2"));

  // Removing one task leaves the other and the foreign lines as they were.
  EXPECT_EQ(removeCronBlock(*changed, of("agenda", "Backup 2")),
            kForeign + "# quorvel-task-begin app=agenda Backup\n# 0 9 * * * '/l/backup.sh'\n"
                       "# quorvel-task-end app=agenda Backup\n");
  // Once both blocks are gone the text equals the foreign lines exactly, with no blank line or
  // marker left over.
  EXPECT_EQ(removeCronBlock(removeCronBlock(*changed, of("agenda", "Backup")), of("agenda", "Backup 2")), kForeign);
  // Removing a task that is not there returns the text unchanged and is not an error.
  EXPECT_EQ(removeCronBlock(kForeign, of("agenda", "Backup")), kForeign);
}

// Three blocks share the name Backup and differ in the app alone. The older one has an empty app,
// so its command here reads '/l/.sh'.
TEST(TaskSchedulerCron, TasksOfTwoAppsAndOlderOnesOfTheSameNameAreApart) {
  std::string crontab = kForeign;
  for (const auto& key : {old("Backup"), of("agenda", "Backup"), of("outra", "Backup")}) {
    auto next = putCronBlock(crontab, key, {"@reboot '/l/" + key.appID + ".sh'"});
    ASSERT_TRUE(next);
    crontab = *next;
  }
  // The marker of a block written before apps is the name alone, as it was.
  EXPECT_NE(crontab.find("\n# quorvel-task-begin Backup\n@reboot '/l/.sh'\n# quorvel-task-end Backup\n"),
            std::string::npos);
  const auto listed = listCronBlocks(crontab);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].key, old("Backup"));
  EXPECT_EQ(listed[1].key, of("agenda", "Backup"));
  EXPECT_EQ(listed[2].key, of("outra", "Backup"));
  // Each goes alone; one app's replacement of an older block takes its place.
  EXPECT_EQ(listCronBlocks(removeCronBlock(crontab, of("agenda", "Backup"))).size(), 2u);
  // Unlike a remove followed by a put, which would append, this changes the key and keeps the
  // position: the new task is still first of three.
  auto moved = replaceCronBlock(crontab, old("Backup"), of("agenda", "Nova"), {"@reboot '/l/n.sh'"});
  ASSERT_TRUE(moved);
  const auto after = listCronBlocks(*moved);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].key, of("agenda", "Nova"));
  // An old name that merely begins like the new marker is still an old name.
  auto odd = putCronBlock("", old("app=x"), {"@reboot '/l/x.sh'"});
  ASSERT_TRUE(odd);
  ASSERT_EQ(listCronBlocks(*odd).size(), 1u);
  EXPECT_EQ(listCronBlocks(*odd)[0].key, old("app=x"));
  // An app that is no identifier never reaches a marker.
  EXPECT_FALSE(putCronBlock("", of("Outra App", "x"), {"@reboot '/l/x.sh'"}));
}

// Names are escaped when written and must come back byte for byte, including characters that mean
// something to a shell, a pattern or the crontab itself.
TEST(TaskSchedulerCron, AnyNameIsOneMarkerLineMatchedExactly) {
  const std::string names[] = {"Backup diário", "it's \"quoted\"", "a*b?[c]", "100% done", "#", "Rotinas\\Backup"};
  std::string crontab = "0 0 * * * /foreign\n";
  for (const auto& name : names) {
    auto next = putCronBlock(crontab, of("agenda", name), {"@reboot '/l/x.sh'"});
    ASSERT_TRUE(next) << name;
    crontab = *next;
  }
  const auto listed = listCronBlocks(crontab);
  ASSERT_EQ(listed.size(), std::size(names));
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].key.name, names[i]);
  // Three lines per block, one foreign line.
  EXPECT_EQ(std::count(crontab.begin(), crontab.end(), '\n'), 1 + 3 * static_cast<long>(std::size(names)));
  // A pattern-like name only ever matches itself.
  EXPECT_EQ(listCronBlocks(removeCronBlock(crontab, of("agenda", "a*b?[c]"))).size(), std::size(names) - 1);
  // "a" is a prefix of "a*b?[c]" and must not match it.
  EXPECT_EQ(removeCronBlock(crontab, of("agenda", "a")), crontab);
  // The same name without an app is a different key, so the app's block stays.
  EXPECT_EQ(removeCronBlock(crontab, old("a*b?[c]")), crontab);
}

TEST(TaskSchedulerCron, LineBreaksAndMarkersAreRefusedInBlocks) {
  for (const std::string& name : {std::string("evil\n* * * * * rm -rf ~"), std::string("a\rb"),
                                 std::string("a\0b", 3), std::string()}) {
    // A marker is a crontab comment that ends with its line, so a break in the name would turn the
    // rest into a live entry.
    EXPECT_FALSE(putCronBlock(kForeign, of("agenda", name), {"@reboot '/l/x.sh'"}));
  }
  EXPECT_FALSE(putCronBlock(kForeign, of("agenda", "x"), {"@reboot a\n* * * * * b"}));
  // A marker among the task's own lines would confuse where the block ends. It is refused even
  // though it names no app and so differs from this block's own end marker.
  EXPECT_FALSE(putCronBlock(kForeign, of("agenda", "x"), {"# quorvel-task-end x"}));
}

TEST(TaskSchedulerCron, AnUnclosedMarkerIsNoBlock) {
  // A half block, edited by hand, is left as it is rather than eating the lines after it.
  const std::string broken = "# quorvel-task-begin Backup\n0 0 * * * /foreign\n";
  EXPECT_TRUE(listCronBlocks(broken).empty());
  // Nor is a marker this program would not write: finding and listing must agree.
  EXPECT_TRUE(listCronBlocks("# quorvel-task-begin a%41\n# quorvel-task-end a%41\n").empty());
  // With no end marker there is no known extent to delete, so the text comes back as it was.
  EXPECT_EQ(removeCronBlock(broken, old("Backup")), broken);
  // The begin and end markers must name the same task; b and c do not pair up.
  EXPECT_TRUE(listCronBlocks("# quorvel-task-begin app=a b\n# quorvel-task-end app=a c\n").empty());
  // The last foreign line has no newline here. One is added first, or the marker would become part
  // of that line's command.
  const auto appended = putCronBlock("0 0 * * * /foreign", old("Backup"), {"@reboot '/l/x.sh'"});
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended,
            "0 0 * * * /foreign\n# quorvel-task-begin Backup\n@reboot '/l/x.sh'\n# quorvel-task-end Backup\n");
}

TEST(TaskSchedulerCron, NextRunIsTheFirstMatchingMinuteAfterNow) {
  // Ten minutes before the year ends, so most searches have to carry over into a new day, month
  // and year.
  const CronNow now{2026, 12, 31, 23, 50};  // a Thursday
  // With steps, 5-59/20 means minutes 5, 25 and 45, all past at 23:50, so 00:05 is next. When both
  // day fields are restricted either one is enough: Friday 1 January comes before the 13th. A day
  // that does not exist, such as 30 February, must end the search with no result instead of
  // looping on.
  const std::pair<std::string_view, std::optional<CronNow>> cases[] = {
      {"50 23 * * *", CronNow{2027, 1, 1, 23, 50}},   // this minute is past
      {"55 23 * * *", CronNow{2026, 12, 31, 23, 55}},
      {"*/15 * * * *", CronNow{2027, 1, 1, 0, 0}},
      {"5-59/20 * * * *", CronNow{2027, 1, 1, 0, 5}},
      {"0 9 * * 1,5", CronNow{2027, 1, 1, 9, 0}},      // Friday
      {"0 9 * * 0", CronNow{2027, 1, 3, 9, 0}},        // Sunday, as 0
      {"0 9 * * 7", CronNow{2027, 1, 3, 9, 0}},        // and as 7
      {"0 7 15 */3 *", CronNow{2027, 1, 15, 7, 0}},
      {"0 9 29 2 *", CronNow{2028, 2, 29, 9, 0}},      // the next leap day
      {"0 9 13 * 5", CronNow{2027, 1, 1, 9, 0}},       // either day field
      {"0 9 30 2 *", std::nullopt},
      {"@reboot", std::nullopt},
      {"61 * * * *", std::nullopt},
  };
  for (const auto& [timing, next] : cases) {
    const auto got = nextCronRun(timing, now);
    // Compares presence first, so the fields below are read just when both sides hold a time.
    ASSERT_EQ(got.has_value(), next.has_value()) << timing;
    if (!next) continue;
    EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute),
              std::tie(next->year, next->month, next->day, next->hour, next->minute))
        << timing;
  }
}

}  // namespace
}  // namespace quorvel
