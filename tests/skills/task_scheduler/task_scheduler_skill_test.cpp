#include "skills/task_scheduler/task_scheduler_skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "platform/linux_process.h"
#include "tests/skills/task_scheduler/task_scheduler_crontab_fixture.h"
#include "tests/skills/task_scheduler/task_scheduler_requests.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_session.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using test::eventually;
using test::must;
using test::processGone;

// Kills the group a task's launcher wrote down, when it still runs, as the
// test ends: a test stopped half-way leaves no task behind.
struct GroupEnder {
  fs::path pidFile;
  std::string marker;
  ~GroupEnder() {
    // The minus sign makes kill() signal the whole group, so a child of the task goes too. When no
    // group is found, as after a successful end, nothing is sent.
    if (auto group = runningTaskGroup(pidFile, marker)) ::kill(-*group, SIGKILL);
  }
};

// The Windows side, recording every call and answering as told.
class RecordingWindowsScheduler : public WindowsTaskScheduler {
 public:
  Result<ProcessOutcome> runSchtasks(const std::vector<std::string>& args, std::chrono::milliseconds limit) override {
    runs.push_back(args);
    limits.push_back(limit);
    return answer;
  }
  Status startHidden(const std::string& program, const std::vector<std::string>& args) override {
    started.push_back({program, args});
    return startAnswer;
  }
  std::vector<Args> runs;
  std::vector<std::chrono::milliseconds> limits;
  std::vector<std::pair<std::string, Args>> started;
  // Ends in CRLF as Windows console output does; the skill's stdout is expected without it.
  Result<ProcessOutcome> answer = ProcessOutcome{.exitCode = 0, .out = "SUCCESS\r\n"};
  Status startAnswer = ok();
};

class WindowsFormTest : public ::testing::Test {
 protected:
  // A set deps.windows takes the skill down its schtasks path on the platform the tests run on.
  // deps holds a pointer to the recorder, so a test may change windows.answer between calls.
  // Launchers land directly in dir here, while the crontab form keeps them in a folder per app.
  SkillResult run(std::string_view body) {
    deps.windows = &windows;
    deps.launcherDir = dir.path();
    return runTaskSchedulerSkill("agenda", must(body), deps);
  }
  TempDir dir;
  RecordingWindowsScheduler windows;
  TaskSchedulerSkillDeps deps;
};

// The bodies pass through normalize() first: list becomes a query, stop becomes an end, " daily "
// becomes DAILY, and the interval "2" follows /MO. The expected arguments are a list and not one
// command line, so each value stays an argument of its own.
TEST_F(WindowsFormTest, EachActionIsOneSchtasksRunWithinTheLimit) {
  struct Case {
    const char* body;
    Args args;
    const char* message;
  };
  const Case cases[] = {
      {R"({"action":"list"})", {"/Query", "/FO", "LIST", "/V"}, "Consulta concluída."},
      {R"({"action":"create","task_name":"Backup","command":"C:\\b.exe","schedule":" daily ","interval":"2","force":true})",
       {"/Create", "/TN", "Backup", "/TR", "C:\\b.exe", "/SC", "DAILY", "/MO", "2", "/F"},
       "Tarefa criada."},
      {R"({"action":"change","task_name":"Backup","enabled":false})", {"/Change", "/TN", "Backup", "/DISABLE"},
       "Tarefa atualizada."},
      {R"({"action":"run","task_name":"Backup"})", {"/Run", "/TN", "Backup"}, "Tarefa executada."},
      {R"({"action":"stop","task_name":"Backup"})", {"/End", "/TN", "Backup"}, "Execução da tarefa encerrada."},
      {R"({"action":"delete","task_name":"Backup","force":true})", {"/Delete", "/TN", "Backup", "/F"},
       "Tarefa apagada."},
  };
  for (const auto& c : cases) {
    // Emptied so that the comparison below proves exactly one run for this case. limits keeps
    // growing, hence back().
    windows.runs.clear();
    auto r = run(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().error.text();
    EXPECT_EQ(windows.runs, std::vector<Args>{c.args}) << c.body;
    EXPECT_EQ(windows.limits.back(), std::chrono::seconds(60));
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->result["command"], "schtasks.exe");
    EXPECT_EQ(r->result["stdout"], "SUCCESS");
  }
  // A change of the state alone has no command line.
  auto change = run(R"({"action":"change","task_name":"Backup","enabled":false})");
  EXPECT_FALSE(change->result.contains("task_command_line"));
}

// A failure carries an error text and the run's result, so stderr and the exit code stay available
// beside the message. The time limit wins over the exit code: -1 with timedOut gives the limit's
// text, not an exit status. When schtasks could not start there is no outcome to report, and
// exit_code is -1.
TEST_F(WindowsFormTest, AFailedOrLateRunKeepsItsResult) {
  windows.answer = ProcessOutcome{.exitCode = 1, .err = "ERRO: acesso negado.\r\n"};
  auto failed = run(R"({"action":"create","task_name":"B","command":"b.exe","schedule":"ONCE"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.text(), "schtasks falhou: exit status 1");
  EXPECT_EQ(failed.error().result["exit_code"], 1);
  EXPECT_EQ(failed.error().result["stderr"], "ERRO: acesso negado.");
  EXPECT_EQ(failed.error().result["task_command_line"], "b.exe");

  windows.answer = ProcessOutcome{.exitCode = -1, .signal = 9, .timedOut = true};
  auto late = run(R"({"action":"list"})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error.text(), "comando das tarefas agendadas excedeu o tempo limite");
  EXPECT_EQ(late.error().result["timed_out"], true);

  windows.answer = fail("programa não encontrado: schtasks.exe");
  auto missing = run(R"({"action":"run","task_name":"B"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().result["exit_code"], -1);
}

// The launcher has to survive a failed delete: the task is still scheduled and would otherwise
// call a file that is gone. The working_dir gives this task a launcher; a plain command, as in the
// table above, goes to /TR as it is.
TEST_F(WindowsFormTest, DeleteRemovesTheLaunchersOnlyAfterASuccessfulRun) {
  const char* create = R"({"action":"create","task_name":"Backup diário","command":"b.exe","working_dir":"C:\\w","schedule":"DAILY"})";
  ASSERT_TRUE(run(create));
  const fs::path launcher = dir.path() / "backup-diario-dd5d8e84.launcher.ps1";
  ASSERT_TRUE(fs::exists(launcher));
  // Put there by hand: a delete also removes the .cmd of the same base name.
  ASSERT_TRUE(writeFile(dir.path() / "backup-diario-dd5d8e84.cmd", "x"));

  windows.answer = ProcessOutcome{.exitCode = 1, .err = "ERRO"};
  EXPECT_FALSE(run(R"({"action":"delete","task_name":"Backup diário"})"));
  EXPECT_TRUE(fs::exists(launcher));

  windows.answer = ProcessOutcome{.exitCode = 0};
  auto deleted = run(R"({"action":"delete","task_name":"Backup diário"})");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_FALSE(fs::exists(dir.path() / "backup-diario-dd5d8e84.cmd"));
  EXPECT_FALSE(deleted->result.contains("launcher_cleanup_error"));
}

// An empty body means open. startHidden reports only whether the console started, so the result
// has neither exit code nor output, and a failed start has no result at all.
TEST_F(WindowsFormTest, OpenStartsTheConsoleHiddenAndNotWaited) {
  auto opened = run("{}");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->message, "Tarefas agendadas abertas.");
  EXPECT_EQ(dumpJson(opened->result), R"({"opened":true})");
  ASSERT_EQ(windows.started.size(), 1u);
  EXPECT_EQ(windows.started[0].first, "cmd.exe");
  EXPECT_EQ(windows.started[0].second, (Args{"/C", "start", "", "taskschd.msc"}));
  EXPECT_TRUE(windows.runs.empty());

  windows.startAnswer = fail("file not found");
  auto failed = run(R"({"action":"open"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.text(), "não foi possível abrir as tarefas agendadas: file not found");
  EXPECT_TRUE(failed.error().result.is_null());
}

// ---- the crontab form, against a stand-in "crontab" ----

class CrontabFormTest : public test::CrontabFixture {};

// Cron gets what it can express, and the launcher gets the rest as arguments. 08:20 every 6 hours
// becomes 20 2-23/6, because 8 mod 6 is 2: hours 2, 8, 14 and 20. Every 15 minutes from minute 5
// gives 5, 20, 35 and 50. For every third month the line fires on days 1 and 15 of each month, and
// the launcher is told the interval and the start to count from, 202612170700.
TEST_F(CrontabFormTest, SchedulesBecomeCronLinesThatCallTheLauncher) {
  struct Case {
    const char* body;
    const char* timing;
    const char* launcherArgs;
  };
  const Case cases[] = {
      {R"({"schedule":"DAILY","start_time":"14:30"})", "30 14 * * *", ""},
      {R"({"schedule":"MINUTE","interval":15})", "5-59/15 * * * *", ""},
      {R"({"schedule":"HOURLY","time":"08:20","interval":6})", "20 2-23/6 * * *", ""},
      {R"({"schedule":"WEEKLY","time":"07:00","days":"MON,FRI"})", "0 7 * * 1,5", ""},
      {R"({"schedule":"MONTHLY","time":"07:00","days":"1,15","interval":3})", "0 7 1,15 * *",
       " every month 3 202612170700"},
      {R"({"schedule":"ONSTART"})", "@reboot", ""},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    // Inserted just after the opening brace, so a case holds only its schedule. force lets each
    // later case replace the T of the one before.
    body.insert(1, R"("action":"create","task_name":"T","command":"/bin/true","force":true,)");
    auto r = run(body);
    ASSERT_TRUE(r) << body << ": " << r.error().error.text();
    const fs::path script = launcherOf("T");
    EXPECT_EQ(script.parent_path(), deps.launcherDir / "agenda");
    EXPECT_EQ(r->result["task_launcher_path"], script.string());
    // Cron hands its line to a shell, so the path is in single quotes, with the launcher's
    // arguments outside them.
    const std::string command = "'" + script.string() + "'" + c.launcherArgs;
    EXPECT_EQ(r->result["task_command_line"], command);
    EXPECT_EQ(r->result["command"], "crontab");
    EXPECT_EQ(r->result["args"], (Args{"-"}));
    const std::string b = block("T");
    EXPECT_NE(b.find("\n" + std::string(c.timing) + " " + command + "\n"), std::string::npos) << body << "\n" << b;
  }
  // ONCE puts the day and month in cron and the year in the launcher's check.
  auto once = run(R"({"action":"create","task_name":"O","command":"/bin/true","schedule":"ONCE","start_time":"09:00","start_date_iso":"2027-01-02"})");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->result["task_command_line"], "'" + launcherOf("O").string() + "' once 2027-01-02");
  EXPECT_NE(block("O").find("\n0 9 2 1 * '"), std::string::npos) << block("O");
}

// Foreign lines stay byte for byte at the head of the table through creates, a replacement and
// deletes. At the end the table equals its first text, so no marker or blank line is left over.
// The foreign 50% must be copied as it stands, although cron gives % a meaning of its own.
TEST_F(CrontabFormTest, OnlyTheTasksOwnBlockIsEverTouched) {
  crontab = "MAILTO=someone\n0 3 * * * /usr/bin/backup 50% > /dev/null\n";
  const std::string foreign = *crontab;
  ASSERT_TRUE(run(R"({"action":"create","task_name":"A","command":"/bin/true","schedule":"DAILY","time":"01:00"})"));
  ASSERT_TRUE(run(R"({"action":"create","task_name":"B","command":"/bin/true","schedule":"DAILY","time":"02:00"})"));
  EXPECT_TRUE(crontab->starts_with(foreign));

  // An existing name needs force; with it only that block changes.
  auto again = run(R"({"action":"create","task_name":"A","command":"/bin/true","schedule":"DAILY","time":"05:00"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.text(), "já existe uma tarefa com o nome A (use force para substituí-la)");
  const std::string bBefore = block("B");
  // Each rewrite gives the launcher a new file name. The old block thus keeps calling a whole old
  // script until the new table is in place, and only then does the old file go.
  const fs::path firstLauncher = launcherOf("A");
  ASSERT_TRUE(run(R"({"action":"create","task_name":"A","command":"/bin/true","schedule":"DAILY","time":"05:00","force":true})"));
  EXPECT_NE(block("A").find("\n0 5 * * *"), std::string::npos);
  EXPECT_EQ(block("B"), bBefore);
  // The replaced block's launcher went once the new block was in.
  EXPECT_NE(launcherOf("A"), firstLauncher);
  EXPECT_FALSE(fs::exists(firstLauncher));
  EXPECT_TRUE(fs::exists(launcherOf("A")));

  ASSERT_TRUE(run(R"({"action":"delete","task_name":"A"})"));
  ASSERT_TRUE(run(R"({"action":"delete","task_name":"B"})"));
  EXPECT_EQ(*crontab, foreign);
  EXPECT_TRUE(filesUnder(deps.launcherDir).empty());
}

// A name ends up in a line-based table, where a newline would end the marker and begin a live cron
// line. Other characters are allowed, so blocks have to be matched by the whole name: 50 is the
// beginning of "50% .*", and deleting 50 must leave the longer one alone.
TEST_F(CrontabFormTest, HostileNamesStayInsideTheirOwnBlock) {
  crontab = "0 3 * * * foreign\n";
  // A newline could add a line of its own: refused, nothing written.
  auto newline = run("{\"action\":\"create\",\"task_name\":\"x\\n* * * * * rm -rf ~\",\"command\":\"/bin/true\",\"schedule\":\"DAILY\"}");
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error().error.text(), "o nome da tarefa não pode conter quebra de linha nem caractere nulo");
  EXPECT_EQ(*crontab, "0 3 * * * foreign\n");
  EXPECT_FALSE(fs::exists(deps.launcherDir));

  // "%" and a name that looks like a pattern are one block each, matched exactly.
  ASSERT_TRUE(run(R"({"action":"create","task_name":"50% .*","command":"/bin/echo","args":["100%"],"schedule":"DAILY"})"));
  ASSERT_TRUE(run(R"({"action":"create","task_name":"50","command":"/bin/true","schedule":"DAILY"})"));
  ASSERT_EQ(listCronBlocks(*crontab).size(), 2u);
  ASSERT_TRUE(run(R"({"action":"delete","task_name":"50"})"));
  const auto left = listCronBlocks(*crontab);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key.name, "50% .*");
  EXPECT_TRUE(crontab->starts_with("0 3 * * * foreign\n"));
  // The user's "%" lives in the launcher, never in the cron line.
  EXPECT_EQ(block("50% .*").find("100"), std::string::npos);
}

// These schedules are refused before a launcher or a table is written: the crontab is unchanged
// and the launcher folder was not even made. The limit for MINUTE is inclusive, so 1439 is the
// last interval allowed and 1440 the first refused.
TEST_F(CrontabFormTest, SchedulesCronCannotExpressFailWithTheResultKept) {
  crontab = "0 3 * * * foreign\n";
  const std::pair<const char*, const char*> cases[] = {
      {"ONIDLE", "o cron não expressa o agendamento ONIDLE"},
      {"MINUTE\",\"interval\":\"1440", "o intervalo de MINUTE vai de 1 a 1439: 1440"},
      {"MONTHLY\",\"days\":\"LASTDAY", "o cron não expressa o último dia do mês (LASTDAY)"},
  };
  for (auto [schedule, text] : cases) {
    // The case text brings its own inner quotes: the second one completes to
    // "schedule":"MINUTE","interval":"1440"}.
    auto r = run(std::string(R"({"action":"create","task_name":"T","command":"/bin/true","schedule":")") + schedule + "\"}");
    ASSERT_FALSE(r) << schedule;
    EXPECT_EQ(r.error().error.text(), text);
    EXPECT_EQ(r.error().result["command"], "crontab");
    EXPECT_EQ(r.error().result["exit_code"], -1);
  }
  EXPECT_EQ(*crontab, "0 3 * * * foreign\n");
  EXPECT_FALSE(fs::exists(deps.launcherDir));
}

// Disabling puts "# " before the cron line and keeps schedule and launcher, so enabling gives back
// the same bytes. A change of the state alone writes no launcher, and the result names none. Other
// changes merge with the kept schedule: Tuesday at 07:15 with the new time 08:00 becomes 0 8 * *
// 2, where the 2 is the kept TUE.
TEST_F(CrontabFormTest, ChangeKeepsWhatItDoesNotNameAndEnabledCommentsTheLineOut) {
  ASSERT_TRUE(run(R"({"action":"create","task_name":"T","command":"/bin/true","schedule":"WEEKLY","time":"07:15","days":"TUE"})"));
  const std::string created = block("T");
  const fs::path first = launcherOf("T");

  auto disabled = run(R"({"action":"change","task_name":"T","enabled":false})");
  ASSERT_TRUE(disabled) << disabled.error().error.text();
  EXPECT_FALSE(disabled->result.contains("task_command_line"));
  EXPECT_FALSE(disabled->result.contains("task_launcher_path"));
  EXPECT_NE(block("T").find("\n# 15 7 * * 2 '"), std::string::npos) << block("T");
  EXPECT_EQ(launcherOf("T"), first);

  ASSERT_TRUE(run(R"({"action":"change","task_name":"T","enabled":true})"));
  EXPECT_EQ(block("T"), created);

  auto moved = run(R"({"action":"change","task_name":"T","time":"08:00","command":"/bin/echo"})");
  ASSERT_TRUE(moved);
  EXPECT_NE(block("T").find("\n0 8 * * 2 '"), std::string::npos) << block("T");
  EXPECT_EQ(moved->result["task_launcher_path"], launcherOf("T").string());
  EXPECT_NE(readFile(launcherOf("T")).value_or("").find("'/bin/echo'"), std::string::npos);
  EXPECT_FALSE(fs::exists(first));

  auto missing = run(R"({"action":"change","task_name":"U","enabled":false})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.text(), "tarefa não encontrada: U");
}

// The expected dates fit a clock at 17/12/2026 10:05. Daily at 09:00 is over for that day, so the
// 18th comes next. Every second day from the 17th at 08:00 is over too and returns on the 19th. A
// disabled task and a login task have no date, so words take its place.
TEST_F(CrontabFormTest, QueryListsTheAppsTasksWithTheirNextRun) {
  crontab = "0 3 * * * foreign\n";
  ASSERT_TRUE(run(R"({"action":"create","task_name":"Diária","command":"/bin/true","schedule":"DAILY","time":"09:00"})"));
  ASSERT_TRUE(run(R"({"action":"create","task_name":"Cedo","command":"/bin/true","schedule":"DAILY","time":"10:05"})"));
  ASSERT_TRUE(run(R"({"action":"create","task_name":"Login","command":"/bin/true","schedule":"ONLOGON"})"));
  ASSERT_TRUE(run(R"({"action":"create","task_name":"Dois dias","command":"/bin/true","schedule":"DAILY","time":"08:00","interval":2})"));
  ASSERT_TRUE(run(R"({"action":"change","task_name":"Cedo","enabled":false})"));

  auto all = run(R"({"action":"query"})");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->result["stdout"],
            "Nome da tarefa: Diária\nAgendamento: DAILY\nHora de início: 09:00\nStatus: Habilitada\n"
            "Próxima execução: 18/12/2026 09:00\n\n"
            "Nome da tarefa: Cedo\nAgendamento: DAILY\nHora de início: 10:05\nStatus: Desabilitada\n"
            "Próxima execução: Desabilitada\n\n"
            "Nome da tarefa: Login\nAgendamento: ONLOGON\nStatus: Habilitada\n"
            "Próxima execução: No início da sessão\n\n"
            "Nome da tarefa: Dois dias\nAgendamento: DAILY\nHora de início: 08:00\nData de início: 17/12/2026\n"
            "Intervalo: 2\nStatus: Habilitada\nPróxima execução: 19/12/2026 08:00");
  EXPECT_EQ(all->result["args"], (Args{"-l"}));
  auto one = run(R"({"action":"query","task_name":"Login"})");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->result["stdout"].get<std::string>().starts_with("Nome da tarefa: Login\n"));
  // Logi is the beginning of Login and must still not match it.
  auto none = run(R"({"action":"query","task_name":"Logi"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error.text(), "tarefa não encontrada: Logi");
}

// A login task lives in two places: an autostart entry starts it, and a crontab block without a
// cron line remembers its schedule and files. Change and delete therefore have to keep both in
// step, or a deleted task would still start at login.
TEST_F(CrontabFormTest, LogonTasksAreAutostartEntriesThatDeleteRemoves) {
  ASSERT_TRUE(run(R"({"action":"create","task_name":"Login","command":"/bin/true","schedule":"ONLOGON"})"));
  const fs::path entry = autostartOf("Login");
  ASSERT_FALSE(entry.empty());
  EXPECT_TRUE(entry.filename().string().starts_with("quorvel-task-agenda--"));
  auto text = readFile(entry);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NE(text->find("\nExec=\"" + launcherOf("Login").string() + "\" run\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nHidden=false\n"), std::string::npos);
  // No cron line: the block only remembers the schedule and its files.
  EXPECT_EQ(blockOf("Login")->lines.size(), 1u);

  // Each change writes a new entry before the block names it; the old one goes after.
  ASSERT_TRUE(run(R"({"action":"change","task_name":"Login","enabled":false})"));
  EXPECT_FALSE(fs::exists(entry));
  // A desktop treats an entry with Hidden=true as if it were absent, so the task stays on disk
  // without starting.
  EXPECT_NE(readFile(autostartOf("Login")).value_or("").find("\nHidden=true\n"), std::string::npos);
  // Leaving ONLOGON removes the entry. No time is given here, and the one the daily task takes,
  // 10:05, is the 1005 at the end of the stamp below.
  ASSERT_TRUE(run(R"({"action":"change","task_name":"Login","schedule":"DAILY","enabled":false})"));
  EXPECT_TRUE(autostartOf("Login").empty());
  // Back at login with a start date: the time it kept as a daily task is part of its start.
  ASSERT_TRUE(run(R"({"action":"change","task_name":"Login","schedule":"ONLOGON","enabled":true,"start_date":"20/12/2026"})"));
  EXPECT_NE(readFile(autostartOf("Login")).value_or("").find("\" after 202612201005\n"), std::string::npos);
  // One file after three changes: none of them left its predecessor behind.
  EXPECT_EQ(filesUnder(deps.autostartDir).size(), 1u);

  ASSERT_TRUE(run(R"({"action":"delete","task_name":"Login"})"));
  EXPECT_TRUE(filesUnder(deps.autostartDir).empty());
  EXPECT_TRUE(filesUnder(deps.launcherDir).empty());
  EXPECT_TRUE(listCronBlocks(*crontab).empty());
}

// A delete that finds no block still clears the files which no block names. It sweeps the app's
// own folder, agenda, so x.keep one level up stays. The run it reports is the listing, with stdout
// emptied, because that text holds the user's own lines and whatever secrets are in them.
TEST_F(CrontabFormTest, ADeleteOfAnUnknownTaskShowsNoCrontabAndSweepsWhatLostItsBlock) {
  crontab = "MAILTO=me@example.com\n0 3 * * * /usr/bin/foreign --secret=abc\n";
  const std::string foreign = *crontab;
  // What a delete killed after the crontab write leaves: the files of a block that is gone.
  const fs::path orphan = deps.launcherDir / "agenda" / "x-12345678.0badc0de.launcher.sh";
  ASSERT_TRUE(systemTaskFiles().write(orphan, "#!/bin/sh\n", 0700));
  ASSERT_TRUE(writeFile(deps.launcherDir / "x.keep", "not ours"));
  auto r = run(R"({"action":"delete","task_name":"X"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.text(), "tarefa não encontrada: X");
  EXPECT_EQ(r.error().result["args"], (Args{"-l"}));
  EXPECT_EQ(r.error().result["stdout"], "");
  EXPECT_EQ(dumpJson(r.error().result).find("foreign"), std::string::npos);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(deps.launcherDir / "x.keep"));
  EXPECT_EQ(*crontab, foreign);
}

// The callback answers each run alike, so the first one, the listing, already hits the limit. The
// job has to stop there: a table written back without having been read would lose the user's
// lines. No launcher is left behind either.
TEST_F(CrontabFormTest, ACrontabRunPastTheLimitEndsTheJobWithItsResult) {
  launcher.onRun([](const ProcessRun& run) -> Result<ProcessOutcome> {
    EXPECT_EQ(run.deadline, std::chrono::seconds(60));
    return ProcessOutcome{.exitCode = -1, .signal = 9, .timedOut = true};
  });
  auto r = run(R"({"action":"create","task_name":"T","command":"/bin/true","schedule":"DAILY"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.text(), "comando das tarefas agendadas excedeu o tempo limite");
  EXPECT_EQ(r.error().result["timed_out"], true);
  EXPECT_EQ(r.error().result["args"], (Args{"-l"}));
  EXPECT_TRUE(filesUnder(deps.launcherDir).empty());
}

// The skill starts the block's script directly, with run as its one argument, and does not wait
// for it. The start is only recorded here, so T is not running and end has nothing to stop.
TEST_F(CrontabFormTest, RunStartsTheLauncherDetached) {
  ASSERT_TRUE(run(R"({"action":"create","task_name":"T","command":"/bin/true","schedule":"DAILY"})"));
  auto started = run(R"({"action":"run","task_name":"T"})");
  ASSERT_TRUE(started);
  ASSERT_EQ(launcher.starts().size(), 1u);
  EXPECT_EQ(launcher.starts()[0].exe, launcherOf("T"));
  EXPECT_EQ(launcher.starts()[0].args, (Args{"run"}));
  EXPECT_EQ(started->result["command"], launcherOf("T").string());
  EXPECT_FALSE(run(R"({"action":"run","task_name":"U"})"));
  EXPECT_FALSE(run(R"({"action":"end","task_name":"T"})"));  // not running
}

// Crontab runs answered by the stand-in, starts made for real.
class RealStarts : public ProcessLauncher {
 public:
  explicit RealStarts(ProcessLauncher& runs) : runs_(runs) {}
  using ProcessLauncher::startDetached;
  Status startDetached(const DetachedRun& run) override { return real_.startDetached(run); }
  Result<ProcessOutcome> runWithDeadline(const ProcessRun& run) override { return runs_.runWithDeadline(run); }

 private:
  ProcessLauncher& runs_;
  LinuxProcessLauncher real_;
};

// The task's shell puts sleep 30 in the background, writes down its pid and waits. Signalling the
// shell alone would leave the sleep running, so the test follows the sleep's pid and not only the
// group.
TEST_F(CrontabFormTest, RunStartsTheTaskAndEndStopsItsWholeGroup) {
  RealStarts processes(launcher);
  deps.processes = &processes;
  useCrontabStandIn();
  const fs::path child = dir.path() / "child";
  // The task leaves a child of its own behind; end must reach it too.
  ASSERT_TRUE(run(std::string(R"({"action":"create","task_name":"Longa","command":"/bin/sh","args":["-c","sleep 30 & echo $! > ')") +
                  child.string() + R"('.tmp; mv ')" + child.string() + R"('.tmp ')" + child.string() +
                  R"('; wait"],"schedule":"DAILY"})"));
  ASSERT_TRUE(run(R"({"action":"run","task_name":"Longa"})"));
  // Both names come from the task's name alone, without the part that changes with each launcher
  // write. A task started before a change can therefore still be found and ended after it.
  const fs::path pid = deps.launcherDir / "agenda" / (taskSchedulerLauncherBaseName("Longa") + ".pid");
  const std::string marker = "QUORVEL_TASK_LAUNCHER=" + taskSchedulerLauncherBaseName("Longa");
  // In place before the first wait, so a failed ASSERT further down still ends the group.
  GroupEnder ender{pid, marker};
  ASSERT_TRUE(eventually([&] { return fs::exists(pid) && fs::exists(child); }));
  const int grandchild = std::atoi(readFile(child).value_or("0").c_str());
  ASSERT_GT(grandchild, 1);

  auto ended = run(R"({"action":"end","task_name":"Longa"})");
  ASSERT_TRUE(ended) << ended.error().error.text();
  EXPECT_EQ(ended->message, "Execução da tarefa encerrada.");
  EXPECT_EQ(ended->result["command"], "kill");
  // Its parent ended too, so whoever adopted it reaps it, in its own time.
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
  EXPECT_TRUE(eventually([&] { return !runningTaskGroup(pid, marker); }));
  auto again = run(R"({"action":"end","task_name":"Longa"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.text(), "a tarefa não está em execução: Longa");
}

TEST(TaskSchedulerSkill, CommandTailsSplitAsWindowsSplitsThem) {
  const std::pair<std::string_view, Args> cases[] = {
      {"", {}},
      {"  -a   b ", {"-a", "b"}},
      {R"("C:\Meus arquivos" -x)", {R"(C:\Meus arquivos)", "-x"}},
      {R"(say \"hi\")", {"say", R"("hi")"}},
      {R"("a\\" b)", {R"(a\)", "b"}},
      {R"(a\\b "")", {R"(a\\b)", ""}},
      {R"($(rm -rf ~) ; `x`)", {"$(rm", "-rf", "~)", ";", "`x`"}},
  };
  for (const auto& [tail, args] : cases) EXPECT_EQ(splitTaskCommandTail(tail), args) << tail;
}

// prepare answers before a job exists, so a bad target is an error with a status and not a failed
// job. The app context matters when the body points at the program itself: the explicit command at
// the end passes without one. In a distribution the caller must be the embedded app, and meu-app
// is not outro-app.
TEST(TaskSchedulerSkill, RouteResolvesTheProgramsOwnExecutableBeforeTheJob) {
  auto prepare = [](TaskSchedulerSkillDeps deps, std::string_view body) {
    auto object = LenientObject::parse(body);
    return taskSchedulerRoute(std::move(deps)).prepare(*object, "meu-app");
  };
  const char* body = R"({"action":"create","task_name":"T","command_target":"current_app","schedule":"DAILY"})";
  auto noRuntime = prepare({}, body);
  ASSERT_FALSE(noRuntime);
  EXPECT_EQ(noRuntime.error().status, 400);
  EXPECT_EQ(noRuntime.error().text, "runtime do Quorvel indisponível");

  TaskSchedulerSkillDeps inDistribution;
  inDistribution.appContext = [](std::string_view caller) {
    TaskSchedulerAppContext c;
    c.callerAppID = std::string(caller);
    c.distribution = true;
    c.embeddedAppID = "outro-app";
    c.executable = fs::path("/opt/app/app");
    return c;
  };
  auto other = prepare(inDistribution, body);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "command_target current_app_executable só pode apontar para o app distribuído atual");
  EXPECT_FALSE(prepare({}, R"({"action":"create","task_name":"T","command_target":"browser","schedule":"DAILY"})"));
  EXPECT_TRUE(prepare({}, R"({"action":"create","task_name":"T","command":"/bin/true","schedule":"DAILY"})"));
}

// ---- the launcher script, run for real against a stand-in crontab ----

class PosixLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    table = dir.path() / "table";
    // "crontab -l" / "crontab -" on a file, so the launcher's own edit can be watched.
    ASSERT_TRUE(writeFile(bin / "crontab",
                          "#!/bin/sh\n[ \"$1\" = -l ] && exec cat '" + table.string() + "'\ncat > '" + table.string() +
                              "'\n",
                          0755));
    // The clock the launcher reads: whatever the test put in "now" (yyyymmddHHMM).
    ASSERT_TRUE(writeFile(bin / "date",
                          "#!/bin/sh\nn=$(cat '" + (dir.path() / "now").string() + "')\ncase \"$1\" in\n"
                          "  +%Y%m%d%H%M) echo \"$n\" ;;\n"
                          "  +%Y-%m-%d) echo \"$(echo \"$n\" | cut -c1-4)-$(echo \"$n\" | cut -c5-6)-$(echo \"$n\" | cut -c7-8)\" ;;\n"
                          "esac\n",
                          0755));
    setNow("202612171005");
  }
  // A run's wrapper takes its pid file away after the command's own output:
  // the folder goes once every process a launcher started here has ended.
  void TearDown() override {
    // bin lies in this test's own temporary folder, so the PATH value singles out its processes.
    // It has to be the same string that launcherFor puts in the environment.
    EXPECT_TRUE(eventually([&] { return test::processesWithEnv("PATH=" + bin.string() + ":/usr/bin:/bin").empty(); }));
  }
  void setNow(const std::string& stamp) { ASSERT_TRUE(writeFile(dir.path() / "now", stamp + "\n")); }
  fs::path write(const PosixTaskLauncher& l) {
    EXPECT_TRUE(writeFile(l.self, posixTaskLauncherScript(l), 0700));
    return l.self;
  }
  // Each launcher of a test gets the same self path, so a later write replaces the earlier script.
  // DISPLAY holds a space and quotes to exercise the script's quoting. existsToken has & on both
  // sides, which keeps t-1 from matching inside t-10. groupMarker reaches the task as
  // QUORVEL_TASK_LAUNCHER.
  PosixTaskLauncher launcherFor(std::string name, TaskCommandSpec command) {
    const CronTaskKey key{"agenda", std::move(name)};
    return PosixTaskLauncher{.self = dir.path() / "t.launcher.sh",
                             .command = std::move(command),
                             .environment = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"DISPLAY", ":9 'x'"}},
                             .pidFile = dir.path() / "t.pid",
                             .lockFile = dir.path() / "lock",
                             .crontabUser = {},
                             .groupMarker = "t-1",
                             .existsToken = "&l=t-1&",
                             .beginMarker = cronBlockBeginMarker(key),
                             .endMarker = cronBlockEndMarker(key)};
  }
  // The block that names the launcher, as the program writes it.
  std::string ownBlock(std::string name, std::string line) {
    // The l=t-1 ties the block to one launcher: the key alone is not enough for the script to
    // start its command.
    return *cronBlock({"agenda", std::move(name)}, {"# quorvel-task-schedule sc=DAILY&l=t-1&a=", std::move(line)});
  }
  static bool waitFor(const fs::path& file) { return eventually([&] { return fs::exists(file); }); }
  // A result of 0 says that the script itself exited with 0, not that the task has finished or
  // even written its output.
  static int sh(const std::string& command) { return std::system(command.c_str()); }

  TempDir dir;
  fs::path bin, table;
};

// The user's text has to arrive as plain words. $1 is the output path, and splitting the arguments
// string gives $2 as $(touch pwned) and $3 as 'x. Had a shell evaluated $2, a file pwned would lie
// in the work folder, whose own name has a space and a quote to test the change of directory.
TEST_F(PosixLauncherTest, RunsTheCommandInItsFolderWithTheEnvironmentAndNoShellOfTheUsersText) {
  const fs::path out = dir.path() / "out";
  const fs::path work = dir.path() / "it's here";
  fs::create_directories(work);
  ASSERT_TRUE(writeFile(table, ownBlock("T", "5 10 * * * x")));
  const fs::path file = write(launcherFor(
      "T", {.command = "/bin/sh",
            .args = {"-c", "pwd > \"$1.tmp\"; echo \"$DISPLAY|$QUORVEL_TASK_LAUNCHER|$2|$3\" >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
                     "sh", out.string()},
            .arguments = R"t("$(touch pwned)" 'x)t",
            .workingDir = work.string()}));
  ASSERT_EQ(sh("'" + file.string() + "' run"), 0);
  ASSERT_TRUE(waitFor(out));
  EXPECT_EQ(readFile(out).value_or(""), work.string() + "\n:9 'x'|t-1|$(touch pwned)|'x\n");
  EXPECT_FALSE(fs::exists(work / "pwned"));
}

// T does have a block here, but it names t-2, as after a replacement. The script of t-1 must then
// do nothing, or a replaced task could run in both versions. The foreign line has a token that
// differs by one digit and stands outside a block.
TEST_F(PosixLauncherTest, ALauncherWhoseBlockIsGoneStartsNothing) {
  const fs::path out = dir.path() / "out";
  const TaskCommandSpec touch{.command = "/bin/sh", .args = {"-c", "echo ran > '" + out.string() + "'"}, .arguments = {}, .workingDir = {}};
  const fs::path file = write(launcherFor("T", touch));
  // A block of another launcher, and the user's own lines, are not its block.
  ASSERT_TRUE(writeFile(table, "0 3 * * * foreign &l=t-10&\n" +
                                   *cronBlock({"agenda", "T"}, {"# quorvel-task-schedule sc=DAILY&l=t-2&a="})));
  ASSERT_EQ(sh("'" + file.string() + "' run"), 0);
  ASSERT_EQ(sh("'" + file.string() + "' every minute 1 202612171005"), 0);
  // The launcher has ended: what it would have started is started before it ends.
  EXPECT_FALSE(fs::exists(out));

  // An older launcher, made to check, refuses the same way once its block is gone.
  const std::string older = "#!/bin/sh\n/bin/sh -c 'echo ran > \"$0\"' '" + out.string() + "'\n";
  const std::string marker = cronBlockBeginMarker({{}, "Antiga"});
  ASSERT_TRUE(writeFile(dir.path() / "old.launcher.sh", withTaskExistsCheck(older, marker), 0700));
  // Adding the check a second time changes nothing, so it can be applied without knowing whether a
  // script already has it.
  EXPECT_EQ(withTaskExistsCheck(withTaskExistsCheck(older, marker), marker), withTaskExistsCheck(older, marker));
  // The marker of "Antiga 2" begins like that of Antiga, so the whole name has to match. The older
  // script sets no environment of its own, hence the PATH on its command line.
  ASSERT_TRUE(writeFile(table, cronBlockBeginMarker({{}, "Antiga 2"}) + "\n"));
  ASSERT_EQ(sh("PATH='" + bin.string() + ":/usr/bin:/bin' '" + (dir.path() / "old.launcher.sh").string() + "'"), 0);
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(writeFile(table, *cronBlock({{}, "Antiga"}, {"5 10 * * * x"})));
  ASSERT_EQ(sh("PATH='" + bin.string() + ":/usr/bin:/bin' '" + (dir.path() / "old.launcher.sh").string() + "'"), 0);
  // No polling is needed: this script runs its command in the foreground, so the file exists by
  // the time it returns.
  EXPECT_TRUE(fs::exists(out));
}

// Cron fires each minute and the script lets through those a multiple of 7 minutes after 10:05.
// 10:11 is 6 minutes on and 10:13 is 8, so both are dropped; 10:12 is 7 and 10:19 is 14, so both
// run.
TEST_F(PosixLauncherTest, OnlyDueRunsGetThroughByTheLocalClock) {
  const fs::path out = dir.path() / "out";
  ASSERT_TRUE(writeFile(table, ownBlock("T", "* * * * * x")));
  const fs::path file = write(launcherFor(
      "T", {.command = "/bin/sh", .args = {"-c", "echo ran >> '" + out.string() + "'"}, .arguments = {}, .workingDir = {}}));
  const std::pair<const char*, bool> runs[] = {
      {"202612171011", false}, {"202612171012", true}, {"202612171013", false}, {"202612171019", true},
      {"202612171004", false},  // before the start
  };
  int expected = 0;
  for (auto [now, due] : runs) {
    setNow(now);
    ASSERT_EQ(sh("'" + file.string() + "' every minute 7 202612171005"), 0);
    if (due) {
      ++expected;
      // The script returns before its task has written, so a due run is awaited by the number of
      // lines. A run that wrongly got through adds a line too, and the comparison with the whole
      // text at the end would show it.
      ASSERT_TRUE(eventually([&] {
        auto text = readFile(out).value_or("");
        return std::count(text.begin(), text.end(), '\n') == expected;
      })) << now;
    }
  }
  // A date in "after" holds too; an argument the launcher does not know starts nothing.
  setNow("202612191005");
  ASSERT_EQ(sh("'" + file.string() + "' after 202612201005"), 0);
  ASSERT_EQ(sh("'" + file.string() + "' sometimes"), 0);
  setNow("202612201005");
  // The bound is inclusive: a clock equal to the stamp is due. With the two runs above this makes
  // the three lines checked last.
  ASSERT_EQ(sh("'" + file.string() + "' after 202612201005"), 0);
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(out).value_or("");
    return std::count(text.begin(), text.end(), '\n') == expected + 1;
  }));
  EXPECT_EQ(readFile(out).value_or(""), "ran\nran\nran\n");
}

// Without an argument the script starts the task too, and returns while the sleep goes on. The
// system may give a pid to another process later, so the pid file alone proves nothing; the marker
// in the process's environment has to match before a group is signalled.
TEST_F(PosixLauncherTest, TheTaskRunsInAGroupOfItsOwnThatEndCanSignal) {
  ASSERT_TRUE(writeFile(table, ownBlock("T", "5 10 * * * x")));
  const fs::path file = write(launcherFor("T", {.command = "/bin/sleep", .args = {"30"}, .arguments = {}, .workingDir = {}}));
  ASSERT_EQ(sh("'" + file.string() + "'"), 0);
  std::optional<int> group;
  ASSERT_TRUE(eventually([&] { return (group = runningTaskGroup(dir.path() / "t.pid", "QUORVEL_TASK_LAUNCHER=t-1")).has_value(); }));
  // Another task's marker does not match the same process.
  EXPECT_FALSE(runningTaskGroup(dir.path() / "t.pid", "QUORVEL_TASK_LAUNCHER=t-2"));
  ASSERT_TRUE(signalTaskGroup(*group));
  EXPECT_TRUE(eventually([&] { return processGone(*group); }));
  EXPECT_FALSE(runningTaskGroup(dir.path() / "t.pid", "QUORVEL_TASK_LAUNCHER=t-1"));
}

// A cron line has no year, so a single run that left its block behind would come up again a year
// later. A wrong date leaves table and script untouched. The neighbours test the match: one name
// is the beginning of this one, and another is the same name without an app.
TEST_F(PosixLauncherTest, ASingleRunChecksTheDateAndDropsOnlyItsOwnBlockThenItself) {
  const fs::path out = dir.path() / "out";
  const std::string name = "Uma vez";
  const std::string foreign = "0 3 * * * foreign\n";
  const std::string own = ownBlock(name, "0 9 2 1 * x once 2026-12-17");
  auto similar = cronBlock({"agenda", "Uma"}, {"0 9 2 1 * y"});
  auto older = cronBlock({{}, name}, {"0 9 2 1 * z"});
  // A begin marker whose end went missing is not a block, and stays.
  const std::string broken = cronBlockBeginMarker({"agenda", name}) + "\n1 1 * * * kept\n";
  // broken stands right before own and opens with the same begin marker. The removal has to start
  // from the second marker, or it would take the kept line along.
  ASSERT_TRUE(writeFile(table, foreign + *similar + *older + broken + own));
  const fs::path file = write(launcherFor(name, {.command = "/bin/sh", .args = {"-c", "echo ran > '" + out.string() + "'"}, .arguments = {}, .workingDir = {}}));

  ASSERT_EQ(sh("'" + file.string() + "' once 1999-01-01"), 0);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(readFile(table).value_or(""), foreign + *similar + *older + broken + own);

  ASSERT_EQ(sh("'" + file.string() + "' once 2026-12-17"), 0);
  EXPECT_TRUE(waitFor(out));
  EXPECT_EQ(readFile(table).value_or(""), foreign + *similar + *older + broken);
  // The script goes as well, since no cron line calls it any more. It is checked without polling,
  // so the removal has to be over when the script returns.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quorvel
