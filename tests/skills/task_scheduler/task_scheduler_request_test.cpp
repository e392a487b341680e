/*
 * Checks how a JSON request body becomes an argument list for schtasks.exe, and how the outcome of
 * a run becomes result JSON and error text. A body is first normalized, which settles aliases,
 * trims fields and refuses incomplete requests. Preparation then replaces a command target with a
 * concrete command, and the builders turn the request into arguments, writing a launcher script
 * when a working folder is set. Run outcomes are filled in by hand, so results and errors are
 * compared without a real run behind them. The time zone is the one piece of process-wide state
 * changed here, and a scoped object restores it.
 */
#include "skills/task_scheduler/task_scheduler_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/skills/task_scheduler/task_scheduler_requests.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

using test::must;
using test::normalized;

// Local time of the test process, put back afterwards.
class ScopedTimeZone {
 public:
  // TZ belongs to the whole process, so two of these must not overlap in different threads. tzset
  // makes the C library take up the new value at once.
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Running in the destructor puts the zone back even when a failed ASSERT leaves the test early.
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from a TZ set to an empty string, so the
  // destructor unsets the variable instead of writing an empty one.
  std::optional<std::string> old_;
};

// Case, outer blanks, hyphens and inner spaces make no difference: " Open Scheduler " and
// "Create-Task" both match. An empty action means opening the scheduler, while an unknown one
// gives an empty string, which the next test sees turned into an error.
TEST(TaskSchedulerRequest, ActionsAndTheirAliases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "open_scheduler"},          {"open", "open_scheduler"},      {" Open Scheduler ", "open_scheduler"},
      {"create", "create_task"},       {"Create-Task", "create_task"},  {"change", "change_task"},
      {"edit", "change_task"},         {"update", "change_task"},       {"change_task", "change_task"},
      {"delete", "delete_task"},       {"remove", "delete_task"},       {"delete_task", "delete_task"},
      {"run", "run_task"},             {"run_task", "run_task"},        {"end", "end_task"},
      {"stop", "end_task"},            {"end_task", "end_task"},        {"query", "query_task"},
      {"list", "query_task"},          {"status", "query_task"},        {"query_task", "query_task"},
      {"start", ""},                   {"create task now", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(taskSchedulerAction(in), want) << in;
}

// A body may break several rules at once, and the table pins which error is reported: action
// first, then name, then command, then schedule. The create with only a name lacks both command
// and schedule, yet the text is about the command. A target of "None" normalizes to empty and so
// counts as missing, and a null enabled counts as not given.
TEST(TaskSchedulerRequest, ChecksComeInOrderWithTheirTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"action":"start","task_name":"x"})", "ação de tarefas agendadas inválida"},
      {R"({"action":"start"})", "ação de tarefas agendadas inválida"},
      {R"({"action":"delete","task_name":"   "})", "task_name obrigatório"},
      {R"({"action":"run"})", "task_name obrigatório"},
      {R"({"action":"end","name":" "})", "task_name obrigatório"},
      {R"({"action":"create","command":"a","schedule":"daily"})", "task_name obrigatório"},
      {R"({"action":"create","task_name":"x"})", "command ou command_target obrigatório"},
      {R"({"action":"create","task_name":"x","command_target":"None","schedule":"daily"})",
       "command ou command_target obrigatório"},
      {R"({"action":"create","task_name":"x","command":"a","schedule":"  "})", "schedule obrigatório"},
      {R"({"action":"change","task_name":"x"})", "change_task exige command, command_target ou enabled"},
      {R"({"action":"change","task_name":"x","enabled":null})", "change_task exige command, command_target ou enabled"},
      {R"({"action":"change","name":"x","args":["a"]})", "change_task exige command, command_target ou enabled"},
  };
  for (auto [body, text] : cases) {
    auto r = normalized(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), text) << body;
  }

  // The least each action accepts. Querying needs no name, and "enabled":false is enough for a
  // change because being present is what counts, not being true. The target "browser" gets through
  // here and is refused only during preparation.
  const std::pair<std::string_view, std::string_view> valid[] = {
      {"{}", "open_scheduler"},
      {R"({"action":"list"})", "query_task"},
      {R"({"action":"query"})", "query_task"},
      {R"({"action":"change","task_name":"x","enabled":false})", "change_task"},
      {R"({"action":"change","task_name":"x","command_target":"current-app"})", "change_task"},
      {R"({"action":"create","name":"x","command_target":"browser","schedule":"daily"})", "create_task"},
  };
  for (auto [body, action] : valid) EXPECT_EQ(must(body).action, action) << body;
}

// Each value with two possible keys is given under both, with different contents, so the
// expectations show which key wins: task_name over name, start_time over time, start_date over
// start_date_iso.
TEST(TaskSchedulerRequest, FieldsAreTrimmedAndTheFirstNamedKeyWins) {
  auto r = must(R"({"action":"create","task_name":"  Backup diário ","name":"other",
      "command":" C:\\backup.exe ","args":["--full"," ","","  D:\\Meus arquivos "],
      "arguments":" --to \"E:\\x\" ","working_dir":" D:\\Work ","schedule":" daily ",
      "start_time":"14:30","time":"09:00","start_date":"01/06/2026","start_date_iso":"2026-05-31",
      "days":" MON,FRI ","description":" nightly ","interval":"2","force":true,"enabled":true,
      "command_target":" App_Executable ","app_launch_url_suffix":" reminder=1 "})");
  EXPECT_EQ(r.name, "Backup diário");
  EXPECT_EQ(r.command, R"(C:\backup.exe)");
  // Blank entries are dropped after trimming, so four args become two. The separate arguments
  // string is not split and keeps its inner quotes.
  EXPECT_EQ(r.args, (Args{"--full", R"(D:\Meus arquivos)"}));
  EXPECT_EQ(r.arguments, R"(--to "E:\x")");
  EXPECT_EQ(r.workingDir, R"(D:\Work)");
  EXPECT_EQ(r.schedule, "DAILY");
  EXPECT_EQ(r.time, "14:30");
  EXPECT_EQ(r.startDate, "01/06/2026");
  EXPECT_EQ(r.days, "MON,FRI");
  EXPECT_EQ(r.description, "nightly");
  // The interval was sent as the string "2"; whole numbers in text form are accepted, unlike "2.5"
  // in the wrong-type test.
  EXPECT_EQ(r.interval, 2);
  EXPECT_TRUE(r.force);
  EXPECT_EQ(r.enabled, std::optional<bool>(true));
  EXPECT_EQ(r.commandTarget, "current_app_executable");
  // A suffix without a leading mark is taken as a fragment and gets a "#", while one that starts
  // with "?" is kept as it is, as the last case of this test shows.
  EXPECT_EQ(r.appLaunchURLSuffix, "#reminder=1");

  // With the preferred keys absent, the second ones are used, and the ISO date is turned into
  // day/month/year on the way.
  auto fallback = must(R"({"action":"create","name":" Outra ","command":"a","schedule":"once",
      "time":"09:00","start_date_iso":"2026-05-31"})");
  EXPECT_EQ(fallback.name, "Outra");
  EXPECT_EQ(fallback.time, "09:00");
  EXPECT_EQ(fallback.startDate, "31/05/2026");
  // No value must stay distinct from false: a change request turns false into /DISABLE and true
  // into /ENABLE.
  EXPECT_EQ(fallback.enabled, std::nullopt);

  auto suffixes = must(R"({"app_launch_url_suffix":"?x=1"})");
  EXPECT_EQ(suffixes.appLaunchURLSuffix, "?x=1");
}

// Types are not coerced: "yes" is no boolean, 1 is no true, and a single string is no args list.
TEST(TaskSchedulerRequest, BodiesOfTheWrongTypeAreRefused) {
  for (std::string_view body : {R"({"interval":"2.5"})", R"({"enabled":"yes"})", R"({"args":"a"})",
                                R"({"task_name":3})", R"({"force":1})"})
    EXPECT_FALSE(normalized(body)) << body;
}

// Hyphens and underscores are interchangeable here but an inner space is not, so "current app"
// comes back unchanged, unlike the spaces in action names. Unknown targets also pass through,
// leaving their refusal to preparation.
TEST(TaskSchedulerRequest, CommandTargets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" None ", ""},
      {"current-app", "current_app_executable"},
      {"current_app", "current_app_executable"},
      {"app-executable", "current_app_executable"},
      {"APP_EXECUTABLE", "current_app_executable"},
      {" current-app-executable ", "current_app_executable"},
      {"current_app_executable", "current_app_executable"},
      {"Browser", "browser"},
      {"current app", "current app"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeTaskSchedulerCommandTarget(in), want) << in;
}

TEST(TaskSchedulerRequest, IsoStartDatesBecomeLocalDayMonthYear) {
  // POSIX counts offsets west of Greenwich as positive, so this is UTC-3 without daylight saving,
  // and the expected days do not depend on the machine. For example, 01:30Z on 1 June is 22:30 on
  // 31 May here, while 22:30-05:00 on 31 May is 03:30Z and so 00:30 on 1 June.
  ScopedTimeZone tz("<-03>3");
  // Times without a zone are already local and keep their day. A zone is accepted only in the "T"
  // form with seconds and, when numeric, with a colon in the offset. Impossible dates and times
  // such as 29 February 2026 or 24:00 give an empty string instead of rolling over.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-05-31", "31/05/2026"},
      {" 2026-05-31 ", "31/05/2026"},
      {"2026-05-31 14:30", "31/05/2026"},
      {"2026-05-31 14:30:15", "31/05/2026"},
      {"2026-05-31T14:30", "31/05/2026"},
      {"2026-05-31T23:59:59", "31/05/2026"},
      {"2026-01-05 7:05", "05/01/2026"},
      {"2024-02-29", "29/02/2024"},
      // Zoned times are moved into local time, which may change the day.
      {"2026-05-31T23:30:00-03:00", "31/05/2026"},
      {"2026-06-01T01:30:00Z", "31/05/2026"},
      {"2026-05-31T23:30:00+02:00", "31/05/2026"},
      {"2026-05-31T22:30:00-05:00", "01/06/2026"},
      {"2026-06-01T02:00:00.250+00:00", "31/05/2026"},
      // Forms that fit none give no date.
      {"", ""},
      {"31/05/2026", ""},
      {"2026-5-31", ""},
      {"2026-02-29", ""},
      {"2026-13-01", ""},
      {"2026-05-31 24:00", ""},
      {"2026-05-31 14:60", ""},
      {"2026-05-31 14:30Z", ""},
      {"2026-05-31T14:30-03:00", ""},
      {"2026-05-31T14:30:00-0300", ""},
      {"2026-05-31Tx", ""},
      {"2026-05-31 14:30:00 extra", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeTaskSchedulerStartDateISO(in), want) << in;
}

// Caller and launched app differ so that a test can tell which one was used. The executable field
// can also hold a failure in place of a path, which PreparationFailures relies on.
TaskSchedulerAppContext appContext() {
  TaskSchedulerAppContext c;
  c.callerAppID = "meu-app";
  c.launchedAppID = "outro";
  c.executable = fs::path("/opt/quorvel/bin/quorvel");
  return c;
}

// The target overrides the command of the request, so "ignored.exe" must not survive.
TEST(TaskSchedulerRequest, CurrentAppExecutableOpensTheCallingApp) {
  auto request = must(R"({"action":"create","task_name":"Lembrete","command":"ignored.exe",
      "command_target":"current_app","app_launch_url_suffix":"reminder=1","args":["--x"],"schedule":"daily"})");
  const auto context = appContext();
  auto prepared = prepareTaskSchedulerRequest(&context, request);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->command, "/opt/quorvel/bin/quorvel");
  // The launch arguments come before the request's own "--x". The suffix "#reminder=1" travels as
  // URL-safe base64 without padding, so its 11 bytes become 15 characters and no quoting is needed
  // on the command line.
  EXPECT_EQ(prepared->args, (Args{"--open-app", "meu-app", "--app-url-suffix", "I3JlbWluZGVyPTE", "--x"}));
  EXPECT_EQ(prepared->workingDir, "/opt/quorvel/bin");
  // Target and suffix are cleared once they have been turned into command and arguments; a request
  // with an empty target then passes preparation unchanged.
  EXPECT_EQ(prepared->commandTarget, "");
  EXPECT_EQ(prepared->appLaunchURLSuffix, "");

  // The working folder makes it a hidden launcher.
  TempDir dir;
  auto invocation = buildCreateTaskArgs(*prepared, dir.path());
  ASSERT_TRUE(invocation) << invocation.error().text();
  EXPECT_TRUE(invocation->taskCommandLine.starts_with(
      "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File "));
  EXPECT_TRUE(invocation->taskLauncherPath.ends_with(".launcher.ps1"));
  // The builder itself writes the script, before any task exists, and reports its path. Without a
  // working folder it writes nothing, as CreateBuildsTheCommandLineFromTheRequest checks.
  EXPECT_TRUE(fs::exists(invocation->taskLauncherPath));

  // The executable's folder is only a default; a folder named in the request is kept.
  request.workingDir = "/srv/own";
  EXPECT_EQ(prepareTaskSchedulerRequest(&context, request)->workingDir, "/srv/own");
}

// Outside a distribution the caller's id is used, rewritten as an identifier (" Meu App " becomes
// "meu-app"), and a blank one falls back to the launched app. A distribution leaves out --open-app
// and refuses a caller that differs from its embedded app. Two blank ids there are accepted and
// give no arguments.
TEST(TaskSchedulerRequest, CurrentAppLaunchArgumentsPerSetting) {
  struct Case {
    const char* what;
    std::string caller, launched;
    bool distribution;
    std::string embedded, suffix;
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {"caller wins", "meu-app", "outro", false, "", "", {"--open-app", "meu-app"}, ""},
      {"identifier rule", " Meu App ", "", false, "", "", {"--open-app", "meu-app"}, ""},
      {"launched app", " ", "outro", false, "", "/x", {"--open-app", "outro", "--app-url-suffix", "L3g"}, ""},
      {"no app", "", "", false, "", "", {}, "command_target current_app_executable exige um app atual resolvível"},
      {"distribution", "meu-app", "", true, "meu-app", "#a", {"--app-url-suffix", "I2E"}, ""},
      {"distribution, unknown ids", "", "", true, "", "", {}, ""},
      {"distribution, another app", "outro", "", true, "meu-app", "", {},
       "command_target current_app_executable só pode apontar para o app distribuído atual"},
  };
  for (const auto& c : cases) {
    TaskSchedulerAppContext context;
    context.callerAppID = c.caller;
    context.launchedAppID = c.launched;
    context.distribution = c.distribution;
    context.embeddedAppID = c.embedded;
    auto args = taskSchedulerCurrentAppLaunchArgs(context, c.suffix);
    // An empty error text in a row means that success is expected, even where the argument list is
    // empty too.
    if (c.error.empty()) {
      ASSERT_TRUE(args) << c.what << ": " << args.error().text();
      EXPECT_EQ(*args, c.args) << c.what;
    } else {
      ASSERT_FALSE(args) << c.what;
      EXPECT_EQ(args.error().text(), c.error) << c.what;
    }
  }
}

TEST(TaskSchedulerRequest, PreparationFailures) {
  auto request = must(R"({"action":"create","task_name":"x","command_target":"browser","schedule":"daily"})");
  const auto context = appContext();
  auto refused = prepareTaskSchedulerRequest(&context, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "command_target inválido");

  // The target has to be valid from here on, or its own error would hide the two failures checked
  // next.
  request.commandTarget = "current_app_executable";
  auto noRuntime = prepareTaskSchedulerRequest(nullptr, request);
  ASSERT_FALSE(noRuntime);
  EXPECT_EQ(noRuntime.error().text(), "runtime do Quorvel indisponível");

  auto noExe = context;
  // The reason for the failed lookup must reach the caller, appended to the general text.
  noExe.executable = fail("readlink /proc/self/exe: no such file");
  auto lost = prepareTaskSchedulerRequest(&noExe, request);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "não foi possível localizar o executável atual: readlink /proc/self/exe: no such file");

  // Without a target the request passes as it is, runtime or not.
  auto plain = must(R"({"action":"create","task_name":"x","command":"a.exe","schedule":"daily"})");
  auto same = prepareTaskSchedulerRequest(nullptr, plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->command, "a.exe");
  EXPECT_EQ(same->workingDir, "");
}

// The action line is handed in ready-made, so the "x" command of the body must not show up after
// /TR. The options follow a fixed order whatever the order of the fields: /ST, /SD, /D, /MO, /F.
TEST(TaskSchedulerRequest, CreateArgumentLists) {
  const TaskSchedulerAction line{.commandLine = R"(C:\b.exe --full)", .launcherPath = ""};
  const Args head{"/Create", "/TN", "Backup", "/TR", R"(C:\b.exe --full)", "/SC"};
  // Values that say nothing useful leave their option out altogether: an interval of 0 or -1 gives
  // no /MO, and a start_date_iso that is not in ISO form gives no /SD.
  const std::pair<std::string_view, Args> cases[] = {
      {R"({"schedule":" daily "})", {"DAILY"}},
      {R"({"schedule":"weekly","start_time":"14:30","start_date":"01/06/2026","days":"MON","interval":2,"force":true})",
       {"WEEKLY", "/ST", "14:30", "/SD", "01/06/2026", "/D", "MON", "/MO", "2", "/F"}},
      {R"({"schedule":"minute","interval":"2"})", {"MINUTE", "/MO", "2"}},
      {R"({"schedule":"minute","interval":0})", {"MINUTE"}},
      {R"({"schedule":"minute","interval":-1})", {"MINUTE"}},
      {R"({"schedule":"once","time":"09:00","start_date_iso":"2026-05-31"})",
       {"ONCE", "/ST", "09:00", "/SD", "31/05/2026"}},
      {R"({"schedule":"once","start_date_iso":"31/05/2026"})", {"ONCE"}},
      {R"({"schedule":"onidle","force":false})", {"ONIDLE"}},
  };
  for (const auto& [fields, tail] : cases) {
    std::string body(fields);
    // Puts the common fields right after the opening brace. The text ends in a comma, so each row
    // needs at least one field of its own to stay valid JSON.
    body.insert(1, R"("action":"create","task_name":"Backup","command":"x",)");
    auto invocation = createTaskArgs(must(body), line);
    Args want = head;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(invocation.args, want) << fields;
    EXPECT_EQ(invocation.taskCommandLine, line.commandLine);
  }
}

TEST(TaskSchedulerRequest, CreateBuildsTheCommandLineFromTheRequest) {
  TempDir dir;
  auto r = must(R"({"action":"create","task_name":"Backup diário","command":"C:\\Ferramentas\\backup.exe",
      "args":["--full"," ","D:\\Meus arquivos"],"arguments":"--to \"E:\\x\"","schedule":"daily"})");
  auto invocation = buildCreateTaskArgs(r, dir.path());
  ASSERT_TRUE(invocation) << invocation.error().text();
  // Only the argument with a space gets quotes, the blank one is gone, and the arguments string is
  // appended last with its quotes untouched.
  const std::string line = R"(C:\Ferramentas\backup.exe --full "D:\Meus arquivos" --to "E:\x")";
  EXPECT_EQ(invocation->args, (Args{"/Create", "/TN", "Backup diário", "/TR", line, "/SC", "DAILY"}));
  EXPECT_EQ(invocation->taskLauncherPath, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(taskSchedulerResult({.args = invocation->args}, *invocation)["task_command_line"], line);
}

TEST(TaskSchedulerRequest, OtherArgumentLists) {
  TempDir dir;
  // ASSERT macros need a function returning void, so this lambda uses EXPECT and hands back an
  // empty invocation on failure, which lets the later comparisons fail normally.
  auto change = [&](std::string_view fields) {
    std::string body(fields);
    body.insert(1, R"("action":"change","task_name":"Rotinas\\Backup",)");
    auto invocation = buildChangeTaskArgs(must(body), dir.path());
    EXPECT_TRUE(invocation) << fields;
    return invocation ? *invocation : TaskSchedulerInvocation{};
  };
  // A change ignores schedule, interval and time. With no new command there is no /TR either, and
  // the result leaves task_command_line out instead of showing it empty.
  auto disable = change(R"({"enabled":false,"schedule":"daily","interval":5,"time":"10:00"})");
  EXPECT_EQ(disable.args, (Args{"/Change", "/TN", R"(Rotinas\Backup)", "/DISABLE"}));
  EXPECT_EQ(disable.taskCommandLine, "");
  EXPECT_FALSE(taskSchedulerResult({.args = disable.args}, disable).contains("task_command_line"));
  auto retarget = change(R"({"command":"C:\\b.exe","args":["a b"],"enabled":true})");
  EXPECT_EQ(retarget.args, (Args{"/Change", "/TN", R"(Rotinas\Backup)", "/TR", R"(C:\b.exe "a b")", "/ENABLE"}));
  EXPECT_EQ(retarget.taskCommandLine, R"(C:\b.exe "a b")");

  // The /F switch appears only with force; without it schtasks asks for confirmation. A query
  // without a name lists every task, since /TN is then left off.
  const std::pair<Args, Args> cases[] = {
      {deleteTaskArgs(must(R"({"action":"delete","task_name":"Backup"})")), {"/Delete", "/TN", "Backup"}},
      {deleteTaskArgs(must(R"({"action":"remove","task_name":"Backup","force":true})")),
       {"/Delete", "/TN", "Backup", "/F"}},
      {runTaskArgs(must(R"({"action":"run","name":"Backup"})")), {"/Run", "/TN", "Backup"}},
      {endTaskArgs(must(R"({"action":"stop","task_name":"Backup"})")), {"/End", "/TN", "Backup"}},
      {queryTaskArgs(must(R"({"action":"list"})")), {"/Query", "/FO", "LIST", "/V"}},
      {queryTaskArgs(must(R"({"action":"status","task_name":"Backup"})")),
       {"/Query", "/FO", "LIST", "/V", "/TN", "Backup"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want) << want.front();

  const auto console = openSchedulerCommand();
  EXPECT_EQ(console.program, "cmd.exe");
  // The start command of cmd takes a first quoted argument as the window title, and the empty one
  // fills that place.
  EXPECT_EQ(console.args, (Args{"/C", "start", "", "taskschd.msc"}));
}

// Messages are keyed by the normalized action, so the alias "create" has none.
TEST(TaskSchedulerRequest, SuccessMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"open_scheduler", "Tarefas agendadas abertas."}, {"create_task", "Tarefa criada."},
      {"change_task", "Tarefa atualizada."},             {"delete_task", "Tarefa apagada."},
      {"run_task", "Tarefa executada."},                 {"end_task", "Execução da tarefa encerrada."},
      {"query_task", "Consulta concluída."},             {"create", ""},
  };
  for (auto [action, message] : cases) EXPECT_EQ(taskSchedulerSuccessMessage(action), message) << action;
}

// Comparing the dumped text also fixes the order of the keys. Output is trimmed, so a lone line
// break becomes an empty stdout, and timed_out is absent because the run did not time out.
TEST(TaskSchedulerRequest, ResultKeepsTheRunAndNamesItsFailure) {
  const TaskSchedulerRun failed{.args = {"/Create", "/TN", "x"},
                                .stdoutText = "\r\n",
                                .stderrText = " ERRO: acesso negado.\r\n",
                                .exitCode = 1};
  const TaskSchedulerInvocation extra{.taskCommandLine = "a.exe", .taskLauncherPath = "/d/x.launcher.ps1"};
  EXPECT_EQ(dumpJson(taskSchedulerResult(failed, extra)),
            R"({"command":"schtasks.exe","args":["/Create","/TN","x"],"stdout":"","stderr":"ERRO: acesso negado.",)"
            R"("exit_code":1,"task_command_line":"a.exe","task_launcher_path":"/d/x.launcher.ps1"})");
  EXPECT_EQ(taskSchedulerRunError(failed, Error("exit status 1")).text(), "schtasks falhou: exit status 1");

  TaskSchedulerRun late = failed;
  late.exitCode = -1;
  late.timedOut = true;
  // The empty invocation stands for a run without a command line or launcher. A failed cleanup is
  // reported in a field of its own, beside the outcome of the run.
  const auto result = taskSchedulerResult(late, {}, "remove /d/x.ps1: permission denied");
  EXPECT_EQ(result["launcher_cleanup_error"], "remove /d/x.ps1: permission denied");
  EXPECT_EQ(result["timed_out"], true);
  EXPECT_EQ(result["exit_code"], -1);
  // A timeout takes precedence over the process error: "killed" does not appear in the text,
  // whereas the ordinary failure above carries its exit status.
  EXPECT_EQ(taskSchedulerRunError(late, Error("killed")).text(),
            "comando das tarefas agendadas excedeu o tempo limite");

  EXPECT_EQ(taskSchedulerOpenError(Error("no such file")).text(),
            "não foi possível abrir as tarefas agendadas: no such file");
}

}  // namespace
}  // namespace quorvel
