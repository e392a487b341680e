// Every interval the scheduler's prompt offers, through the form: the cron
// line it gets, and a fake clock through its launcher's own check showing
// the runs land where the interval says, counted from the start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/file_io.h"
#include "tests/skills/task_scheduler/task_scheduler_crontab_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string stamp(const CronNow& t) {
  return fmt::format("{:04}{:02}{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute);
}

// Minutes since 1970 of a local time, by the standard calendar, and back.
int64_t minutesOf(const CronNow& t) {
  const sys_days day{year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)}, std::chrono::day{static_cast<unsigned>(t.day)}}};
  return day.time_since_epoch().count() * 1440 + t.hour * 60 + t.minute;
}
CronNow atMinutes(int64_t minutes) {
  const year_month_day ymd{sys_days{days{minutes / 1440}}};
  return CronNow{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                 static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(minutes % 1440 / 60),
                 static_cast<int>(minutes % 60)};
}

std::string shell(const std::string& script, const fs::path& scratch) {
  const fs::path file = scratch / "check.sh";
  EXPECT_TRUE(writeFile(file, script));
  std::string out;
  if (FILE* p = ::popen(("/bin/sh '" + file.string() + "'").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  return out;
}

class TaskIntervalTest : public test::CrontabFixture {};

TEST_F(TaskIntervalTest, EveryIntervalThePromptOffersRunsWhereItShould) {
  // The clock of the fixture: Thursday 2026-12-17 10:05, the task's start.
  struct Case {
    std::string body;      // after "schedule":
    std::string timing;    // of its cron line
    std::string check;     // the launcher's arguments after its path
    CronNow first;         // its first run
    int64_t stepMinutes;   // between one run and the next
    std::vector<CronNow> runs = {};  // when they are not evenly apart
  };
  const CronNow now{2026, 12, 17, 10, 5};
  const std::string s = "every ";
  const std::string from = " 202612171005";
  const Case cases[] = {
      {R"("MINUTE","interval":1)", "* * * * *", "", {2026, 12, 17, 10, 6}, 1},
      {R"("MINUTE","interval":5)", "*/5 * * * *", "", {2026, 12, 17, 10, 10}, 5},
      {R"("MINUTE","interval":7)", "* * * * *", s + "minute 7" + from, {2026, 12, 17, 10, 12}, 7},
      {R"("MINUTE","interval":45)", "* * * * *", s + "minute 45" + from, {2026, 12, 17, 10, 50}, 45},
      {R"("MINUTE","interval":90)", "* * * * *", s + "minute 90" + from, {2026, 12, 17, 11, 35}, 90},
      {R"("MINUTE","interval":1439)", "* * * * *", s + "minute 1439" + from, {2026, 12, 18, 10, 4}, 1439},
      {R"("HOURLY","interval":1)", "5 * * * *", "", {2026, 12, 17, 11, 5}, 60},
      {R"("HOURLY","interval":5)", "5 * * * *", s + "hour 5" + from, {2026, 12, 17, 15, 5}, 300},
      {R"("HOURLY","interval":23)", "5 * * * *", s + "hour 23" + from, {2026, 12, 18, 9, 5}, 23 * 60},
      {R"("DAILY","interval":2)", "5 10 * * *", s + "day 2" + from, {2026, 12, 19, 10, 5}, 2 * 1440},
      {R"("DAILY","interval":365)", "5 10 * * *", s + "day 365" + from, {2027, 12, 17, 10, 5}, 365 * 1440},
      // Weeks from the start's (Sunday 2026-12-13): its Monday has passed, so two weeks on.
      {R"("WEEKLY","interval":2,"days":"MON")", "5 10 * * 1", s + "week 2" + from, {2026, 12, 28, 10, 5}, 14 * 1440},
      // Its own week's Friday still counts; Sunday begins a week.
      {R"("WEEKLY","interval":2,"days":"SUN,FRI")", "5 10 * * 0,5", s + "week 2" + from, {2026, 12, 18, 10, 5}, 0,
       {{2026, 12, 18, 10, 5}, {2026, 12, 27, 10, 5}, {2027, 1, 1, 10, 5}, {2027, 1, 10, 10, 5}}},
      // A start date holds whatever the schedule.
      {R"("DAILY","start_date_iso":"2026-12-20")", "5 10 * * *", "after 202612201005", {2026, 12, 20, 10, 5}, 1440},
      {R"("DAILY","interval":2,"start_date_iso":"2026-12-30")", "5 10 * * *", "every day 2 202612301005",
       {2026, 12, 30, 10, 5}, 2 * 1440},  // counted across the turn of the year
      {R"("MINUTE","interval":15,"start_date_iso":"2026-12-20")", "5-59/15 * * * *", "after 202612201005",
       {2026, 12, 20, 10, 5}, 15},
  };
  constexpr int kRuns = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto created = run(R"({"action":"create","task_name":"T","command":"/bin/true","force":true,"start_time":"10:05","schedule":)" +
                       c.body + "}");
    ASSERT_TRUE(created) << created.error().error.text();
    const fs::path script = launcherOf("T");
    const std::string args = c.check.empty() ? "" : " " + c.check;
    EXPECT_NE(block("T").find("\n" + c.timing + " '" + script.string() + "'" + args + "\n"), std::string::npos)
        << block("T");
    ASSERT_NE(readFile(script).value_or("").find(taskRunDueShellFunction()), std::string::npos);
    // The program's own reading of the same check, for the listing's next run.
    const auto schedule = cronScheduleFor(
        test::must(R"({"action":"create","task_name":"T","command":"x","start_time":"10:05","schedule":)" + c.body + "}"),
        now);
    ASSERT_TRUE(schedule);

    // The minutes cron starts the line, from now until the last run looked for.
    std::vector<CronNow> fires;
    const int64_t last = c.runs.empty() ? minutesOf(c.first) + (kRuns - 1) * c.stepMinutes : minutesOf(c.runs.back());
    for (CronNow t = now; minutesOf(t) <= last;) {
      const auto next = nextCronRun(c.timing, t);
      ASSERT_TRUE(next);
      if (minutesOf(*next) > last) break;
      fires.push_back(*next);
      t = *next;
    }
    // Each through the launcher's check, in one shell, with the minute as its clock.
    std::vector<CronNow> ran;
    if (c.check.empty()) {
      ran = fires;
    } else {
      std::string instants;
      for (const auto& f : fires) instants += stamp(f) + "\n";
      ASSERT_TRUE(writeFile(dir.path() / "instants", instants));
      const std::string due = shell(std::string(taskRunDueShellFunction()) + "while read n; do quorvel_task_due \"$n\" " +
                                        c.check + " && echo \"$n\"; done < '" + (dir.path() / "instants").string() + "'\n",
                                    dir.path());
      std::size_t at = 0;
      for (const auto& f : fires) {
        const bool shellSays = due.compare(at, 12, stamp(f)) == 0;
        if (shellSays) at += 13;
        EXPECT_EQ(cronRunDue(*schedule->check, f), shellSays) << stamp(f);
        if (shellSays) ran.push_back(f);
      }
      EXPECT_EQ(at, due.size()) << due;
    }
    std::vector<std::string> want, got;
    for (int k = 0; k < kRuns; ++k)
      want.push_back(c.runs.empty() ? stamp(atMinutes(minutesOf(c.first) + k * c.stepMinutes)) : stamp(c.runs[k]));
    for (const auto& r : ran) got.push_back(stamp(r));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quorvel
