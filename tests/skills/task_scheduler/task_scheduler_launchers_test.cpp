/*
 * Checks how a task's command becomes the line to schedule and, where a line alone won't do, a
 * PowerShell file beside it. The earlier tests compare names, quoting and the plan from
 * planTaskSchedulerAction with literal text; the last three go to disk through
 * buildTaskSchedulerAction and cleanupTaskSchedulerLauncherFiles. The base name made from the
 * task's name ties these together: the plan puts it in the file's path, the build writes there,
 * and cleanup finds the files again from the name alone. The hashes are therefore spelled out
 * here, since a changed one would no longer lead to files already written.
 */
#include "skills/task_scheduler/task_scheduler_launchers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(TaskSchedulerLaunchers, BaseNameFoldsTheNameAndHashesItWhole) {
  // Accents fold to plain letters, a slash becomes a dash and a backslash vanishes. Blanks around
  // the name go before hashing, so the first and last cases share dd5d8e84.
  const std::pair<std::string, std::string> cases[] = {
      {"Backup diário", "backup-diario-dd5d8e84"},
      {"Rotinas/Backup diário", "rotinas-backup-diario-bf081533"},
      {"\\Rotinas\\Backup diário", "rotinasbackup-diario-5b0ff95c"},
      {"  Backup diário \t", "backup-diario-dd5d8e84"},
  };
  for (const auto& [name, base] : cases) EXPECT_EQ(taskSchedulerLauncherBaseName(name), base) << name;

  // The stem is cut at 48 characters, a dash at the cut included.
  const std::string cut = taskSchedulerLauncherBaseName(std::string(47, 'a') + " tail");
  // The blank after 47 letters becomes the 48th character, a dash, and the separator before the
  // hash adds another: 48 + 1 + 8 = 57 characters.
  EXPECT_EQ(cut.substr(0, 49), std::string(47, 'a') + "--");
  EXPECT_EQ(cut.size(), 48u + 1 + 8);
}

TEST(TaskSchedulerLaunchers, QuotesPartsAsWindowsSplitsThemBack) {
  // An empty part needs its quotes or it would disappear from the line. Backslashes are doubled
  // only where a quote follows, the closing one included: the folder ending in a backslash ends in
  // two, while those inside a path stay single. In the last case one backslash and a quote become
  // three backslashes and a quote.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {R"(C:\Ferramentas\backup.exe)", R"(C:\Ferramentas\backup.exe)"},
      {R"(D:\Meus arquivos)", R"("D:\Meus arquivos")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(D:\Meus arquivos\)", R"("D:\Meus arquivos\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
  };
  for (const auto& [part, quoted] : cases) EXPECT_EQ(quoteTaskCommandPart(part), quoted) << part;
}

// One command and the plan expected for it; file holds a kind, "launcher" or "script", which the
// loop turns into a path.
struct PlanCase {
  const char* what;
  TaskCommandSpec task;
  std::string commandLine;
  std::string file;  // empty: no launcher
};

TEST(TaskSchedulerLaunchers, ChoosesBetweenDirectLineScriptAndHiddenLauncher) {
  const fs::path dir = "/data/sys/task-scheduler";
  const std::string hidden =
      "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File "
      "/data/sys/task-scheduler/backup-diario-dd5d8e84.launcher.ps1";
  const std::string script = "/data/sys/task-scheduler/backup-diario-dd5d8e84.ps1";
  const std::string backup = R"(C:\Ferramentas\backup.exe)";
  // The program takes 25 bytes and the blank one, leaving 235 for the argument, so the whole line
  // is exactly 261 bytes, the longest still scheduled directly.
  const std::string at261(261 - backup.size() - 1, 'x');
  // A working folder, one byte too many or an encoded command leads to the hidden launcher, even
  // when the line is short. An inline script moves to its own file: -File takes the place of
  // -Command and its text, the arguments around them stay, and the raw tail is left out. With
  // nothing after -c there is no script to move.
  const PlanCase cases[] = {
      {"plain", {backup, {"--full", R"(D:\Meus arquivos)"}, "", ""},
       R"(C:\Ferramentas\backup.exe --full "D:\Meus arquivos")", ""},
      {"tail unchanged", {backup, {"--full"}, R"(--to "E:\x")", ""}, R"(C:\Ferramentas\backup.exe --full --to "E:\x")",
       ""},
      {"working folder", {backup, {"--full"}, "", R"(D:\Work)"}, hidden, "launcher"},
      {"261 bytes", {backup, {at261}, "", ""}, backup + " " + at261, ""},
      {"262 bytes", {backup, {at261 + "x"}, "", ""}, hidden, "launcher"},
      {"inline script", {"powershell.exe", {"-NoProfile", "-Command", "Get-Date", "-x"}, "-dropped", ""},
       "powershell.exe -NoProfile -File " + script + " -x", "script"},
      {"flag last", {"pwsh", {"-NoProfile", "-c"}, "", ""}, "pwsh -NoProfile -c", ""},
      {"encoded", {"pwsh", {}, "-EncodedCommand QQB=", ""}, hidden, "launcher"},
      {"not powershell", {"cmd.exe", {"/c", "dir"}, "", ""}, "cmd.exe /c dir", ""},
  };
  for (const auto& c : cases) {
    auto plan = planTaskSchedulerAction(c.task, "Backup diário", dir);
    EXPECT_EQ(plan.commandLine, c.commandLine) << c.what;
    const std::string expected = c.file == "launcher" ? hidden.substr(hidden.rfind(' ') + 1)
                                 : c.file == "script" ? script
                                                      : "";
    EXPECT_EQ(plan.launcherPath.string(), expected) << c.what;
  }
}

TEST(TaskSchedulerLaunchers, HiddenLauncherRunsTheWholeLineThroughCmd) {
  // PowerShell also takes the curly quote U+2019 as a single quote, so inside a single-quoted
  // string both kinds must be doubled or the string would end early. The outer double quotes after
  // /C are the pair that /S makes cmd strip, leaving those around "a b" intact.
  TaskCommandSpec task{R"(C:\O'Brien\run.exe)", {"a b"}, "", "D:\\Pasta d'água\u2019"};
  auto plan = planTaskSchedulerAction(task, "t", "/x");
  EXPECT_EQ(plan.launcherContent,
            "$psi = New-Object System.Diagnostics.ProcessStartInfo\r\n"
            "$psi.FileName = 'cmd.exe'\r\n"
            "$psi.Arguments = '/D /S /C \"C:\\O''Brien\\run.exe \"a b\"\"'\r\n"
            "$psi.UseShellExecute = $false\r\n"
            "$psi.CreateNoWindow = $true\r\n"
            "$psi.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Hidden\r\n"
            "$psi.WorkingDirectory = 'D:\\Pasta d''água\u2019\u2019'\r\n"
            "[System.Diagnostics.Process]::Start($psi) | Out-Null\r\n");
  task.workingDir.clear();
  // Without a folder only the length still calls for a launcher, so the argument is made 300 bytes
  // long; a direct line would leave no launcher text to search.
  task.args.assign(1, std::string(300, 'y'));
  EXPECT_EQ(planTaskSchedulerAction(task, "t", "/x").launcherContent.find("WorkingDirectory"), std::string::npos);
}

TEST(TaskSchedulerLaunchers, ScriptFileGetsCrLfLinesAndTheFolderFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Get-Date\r\nWrite-Output 1\r\n"},
      {R"(D:\O'Neil)", "Set-Location -LiteralPath 'D:\\O''Neil'\r\nGet-Date\r\nWrite-Output 1\r\n"},
  };
  // Bare LF without a final line end and CRLF with one must give the same file, with no CR
  // doubled.
  for (const std::string script : {"Get-Date\nWrite-Output 1", "Get-Date\r\nWrite-Output 1\r\n"}) {
    for (const auto& [folder, content] : cases) {
      TaskCommandSpec task{"powershell", {"-Command", script}, "", folder};
      auto plan = planTaskSchedulerAction(task, "t", "/x");
      // The script changes folder itself, so a working folder does not call for the hidden
      // launcher here.
      EXPECT_FALSE(plan.hiddenLauncher);
      EXPECT_EQ(plan.launcherContent, content) << folder;
    }
  }
}

TEST(TaskSchedulerLaunchers, WritesTheLauncherAndCleansUpEveryKind) {
  TempDir root;
  // Set before the build, which is given no folder here and must choose
  // productSysDir()/task-scheduler by itself.
  ScopedEnv appdata("APPDATA", root.path().string());
  const std::string name = "Backup diário";
  auto action = buildTaskSchedulerAction({"run.exe", {}, "", "D:\\w"}, name);
  ASSERT_TRUE(action) << action.error().text();
  const fs::path dir = productSysDir() / "task-scheduler";
  EXPECT_EQ(action->launcherPath, (dir / "backup-diario-dd5d8e84.launcher.ps1").string());
  auto content = readFile(action->launcherPath);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, planTaskSchedulerAction({"run.exe", {}, "", "D:\\w"}, name, dir).launcherContent);
  struct stat st{};
  ASSERT_EQ(::stat(action->launcherPath.c_str(), &st), 0);
  // No execute bit is needed, as powershell.exe reads the file through -File.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A direct line writes nothing.
  auto direct = buildTaskSchedulerAction({"run.exe", {}, "", ""}, "outra");
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->launcherPath.empty());

  // A second kind of file under the same base name, which this build did not write.
  ASSERT_TRUE(writeFile(dir / "backup-diario-dd5d8e84.cmd", "x"));
  ASSERT_TRUE(cleanupTaskSchedulerLauncherFiles(name));
  for (const auto& file : taskSchedulerLauncherFileNames(name)) EXPECT_FALSE(fs::exists(dir / file)) << file;
  EXPECT_TRUE(cleanupTaskSchedulerLauncherFiles(name)) << "missing files are no failure";
}

TEST(TaskSchedulerLaunchers, ReportsEachFileThatCouldNotGo) {
  TempDir dir;
  const auto names = taskSchedulerLauncherFileNames("t");
  // A folder with something in it cannot be removed as a file.
  for (const auto& n : {names[0], names[2]}) {
    fs::create_directories(dir.path() / n);
    ASSERT_TRUE(writeFile(dir.path() / n / "keep", "x"));
  }
  // Two failures with another name between them show that the first does not end the cleanup: both
  // are named in one error, joined by "; ".
  auto result = cleanupTaskSchedulerLauncherFiles("t", dir.path());
  ASSERT_FALSE(result);
  const std::string& text = result.error().text();
  EXPECT_NE(text.find(names[0]), std::string::npos) << text;
  EXPECT_NE(text.find("; "), std::string::npos) << text;
  EXPECT_NE(text.find(names[2]), std::string::npos) << text;
}

TEST(TaskSchedulerLaunchers, WriteFailureNamesTheFileKind) {
  TempDir dir;
  // A plain file stands where a parent folder would have to be, so the launcher folder cannot be
  // created.
  ASSERT_TRUE(writeFile(dir.path() / "blocker", "x"));
  const fs::path launcherDir = dir.path() / "blocker" / "task-scheduler";
  // The working folder selects the hidden launcher and the inline -c below selects the script, so
  // each reaches its own error prefix.
  auto hidden = buildTaskSchedulerAction({"run.exe", {}, "", "D:\\w"}, "t", launcherDir);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().text().starts_with("falha ao gravar launcher do agendamento: ")) << hidden.error().text();
  auto script = buildTaskSchedulerAction({"pwsh", {"-c", "1"}, "", ""}, "t", launcherDir);
  ASSERT_FALSE(script);
  EXPECT_TRUE(script.error().text().starts_with("falha ao gravar script do agendamento: ")) << script.error().text();
}

}  // namespace
}  // namespace quorvel
