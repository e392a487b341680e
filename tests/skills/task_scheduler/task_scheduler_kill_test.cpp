// A create, change or delete stopped after any of its steps (a crontab run,
// a file written or removed), as a killed program stops: the crontab never
// names a file that is missing, a launcher left without its block starts
// nothing, the task is as it was or as asked (as the run reported), and the
// next query's listing, the crontab and the autostart folder agree.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "tests/skills/task_scheduler/task_scheduler_crontab_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class TaskKillTest : public test::CrontabFixture {
 protected:
  // The token a launcher looks for in the crontab before it starts anything,
  // and whether it must be a whole line; none for a launcher that never looks.
  static std::optional<std::pair<std::string, bool>> existsCheckOf(std::string_view script) {
    for (const std::string_view grep : {"crontab -l 2>/dev/null | grep -qF -e '", "crontab -l 2>/dev/null | grep -qxF -e '"}) {
      const auto at = script.find(grep);
      if (at == std::string_view::npos) continue;
      const auto from = at + grep.size();
      return std::pair{std::string(script.substr(from, script.find("' || exit 0", from) - from)), grep.find('x') != grep.npos};
    }
    return std::nullopt;
  }
  bool wouldStart(const fs::path& script) const {
    const auto check = existsCheckOf(readFile(script).value_or(""));
    if (!check) return true;
    const std::string text = crontab.value_or("");
    if (!check->second) return text.find(check->first) != std::string::npos;
    return ("\n" + text).find("\n" + check->first + "\n") != std::string::npos;
  }

  // What the app's tasks are, whatever their files are named: each block's
  // schedule and line, and what its launcher runs.
  std::string tasksOf(std::string_view app) const {
    std::string out;
    for (const auto& b : listCronBlocks(crontab.value_or(""))) {
      if (b.key.appID != app && !(b.key.appID.empty() && app.empty())) continue;
      out += "[" + b.key.name + "]\n";
      fs::path script;
      for (const auto& line : b.lines) {
        if (line.starts_with("# quorvel-task-schedule ")) {
          auto meta = metaOf(b);
          script = meta["l"];
          for (const char* k : {"sc", "st", "sd", "d", "mo", "en"}) out += std::string(k) + "=" + meta[k] + " ";
          out += meta["a"].empty() ? "no entry\n" : "entry\n";
        } else {
          if (auto named = cronLineLauncher(line)) script = *named;
          out += line.substr(0, line.find('\'')) + line.substr(line.rfind('\'') + 1) + "\n";
        }
      }
      if (script.empty()) script = deps.launcherDir / (taskSchedulerLauncherBaseName(b.key.name) + ".launcher.sh");
      auto command = writtenTaskCommand(readFile(script).value_or(""));
      out += command ? "runs " + command->command + "\n" : "runs nothing\n";
    }
    return out;
  }

  // The files every block names must be there, each entry running its block's launcher.
  void expectBlocksHaveTheirFiles(const std::string& when) {
    for (const auto& b : listCronBlocks(crontab.value_or(""))) {
      auto meta = metaOf(b);
      if (b.key.appID.empty()) continue;  // older tasks: checked by what they run
      EXPECT_TRUE(fs::exists(meta["l"])) << when << ": " << b.key.name;
      if (meta["a"].empty()) continue;
      EXPECT_NE(readFile(deps.autostartDir / meta["a"]).value_or("").find("Exec=\"" + meta["l"] + "\""), std::string::npos)
          << when << ": " << b.key.name;
    }
  }

  void expectLeftoversStartNothing(const std::string& when) {
    std::set<fs::path> named;
    for (const auto& b : listCronBlocks(crontab.value_or(""))) {
      auto meta = metaOf(b);
      named.insert(meta["l"].empty() ? deps.launcherDir / (taskSchedulerLauncherBaseName(b.key.name) + ".launcher.sh")
                                     : fs::path(meta["l"]));
    }
    for (const auto& f : filesUnder(deps.launcherDir)) {
      if (f.string().ends_with(".launcher.sh") && !named.contains(f)) {
        EXPECT_FALSE(wouldStart(f)) << when << ": " << f;
      }
    }
  }

  // After the query, what it lists, the blocks and the two folders agree.
  void expectTheReportAgrees(const std::string& when) {
    auto listed = run(R"({"action":"query"})");
    ASSERT_TRUE(listed) << when;
    std::set<std::string> reported, blocks, loginTasks;
    const std::string text = listed->result["stdout"];
    for (std::size_t at = text.find("Nome da tarefa: "); at != std::string::npos; at = text.find("Nome da tarefa: ", at + 1))
      reported.insert(text.substr(at + 16, text.find('\n', at) - at - 16));
    std::set<fs::path> named;
    // The older tasks of these tests all open "agenda".
    for (const auto& b : listCronBlocks(crontab.value_or(""))) {
      if (b.key.appID != "agenda" && !b.key.appID.empty()) continue;
      blocks.insert(b.key.name);
      auto meta = metaOf(b);
      const std::string base = taskSchedulerLauncherBaseName(b.key.name);
      named.insert(b.key.appID.empty() ? deps.launcherDir / (base + ".launcher.sh") : fs::path(meta["l"]));
      if (b.key.appID.empty()) named.insert(deps.autostartDir / ("quorvel-task-" + base + ".desktop"));
      else if (!meta["a"].empty()) named.insert(deps.autostartDir / meta["a"]);
    }
    EXPECT_EQ(reported, blocks) << when;
    for (const auto& f : filesUnder(deps.launcherDir)) {
      if (f.extension() != ".pid") {
        EXPECT_TRUE(named.contains(f)) << when << ": left " << f;
      }
    }
    for (const auto& f : filesUnder(deps.autostartDir)) EXPECT_TRUE(named.contains(f)) << when << ": left " << f;
  }

  // Runs `body` from the state `setup` makes, stopped after 0, 1, 2, ... steps
  // until it runs whole, checking each stop.
  void stopAtEveryStep(const std::function<void()>& setup, const std::string& body) {
    auto fresh = [&] {
      budget.left.reset();
      fs::remove_all(deps.launcherDir);
      fs::remove_all(deps.autostartDir);
      crontab = "0 3 * * * foreign\n";
      setup();
    };
    fresh();
    const std::string before = tasksOf("agenda") + tasksOf("");
    ASSERT_TRUE(run(body)) << body;
    const std::string asked = tasksOf("agenda") + tasksOf("");
    ASSERT_NE(before, asked) << body;
    for (int steps = 0;; ++steps) {
      fresh();
      budget.left = steps;
      budget.spent = false;
      const auto r = run(body);
      const bool whole = !budget.spent;
      budget.left.reset();
      const std::string when = body + " stopped after " + std::to_string(steps) + " steps";
      const std::string now = tasksOf("agenda") + tasksOf("");
      // As the run reported: done, or not done at all.
      EXPECT_EQ(now, r ? asked : before) << when << (r ? "" : ": " + r.error().error.text());
      expectBlocksHaveTheirFiles(when);
      expectLeftoversStartNothing(when);
      expectTheReportAgrees(when);
      EXPECT_TRUE(crontab->starts_with("0 3 * * * foreign\n")) << when;
      if (whole) break;
      ASSERT_LT(steps, 50) << body;
    }
  }
};

TEST_F(TaskKillTest, ACreateOrChangeStoppedAnywhereIsWholeOrAbsent) {
  const std::string daily = R"({"action":"create","task_name":"Diária","command":"/bin/true","schedule":"DAILY","time":"09:00"})";
  const std::string login = R"({"action":"create","task_name":"Login","command":"/bin/true","schedule":"ONLOGON"})";
  auto none = [] {};
  auto both = [&] {
    ASSERT_TRUE(run(daily));
    ASSERT_TRUE(run(login));
  };
  stopAtEveryStep(none, daily);
  stopAtEveryStep(none, login);
  stopAtEveryStep(both, R"({"action":"create","task_name":"Diária","command":"/bin/echo","schedule":"HOURLY","interval":5,"force":true})");
  stopAtEveryStep(both, R"({"action":"change","task_name":"Login","command":"/bin/echo"})");
  stopAtEveryStep(both, R"({"action":"change","task_name":"Login","enabled":false})");
  stopAtEveryStep(both, R"({"action":"change","task_name":"Login","schedule":"DAILY","enabled":true})");
}

TEST_F(TaskKillTest, ADeleteStoppedAnywhereLeavesNothingThatRuns) {
  auto both = [&] {
    ASSERT_TRUE(run(R"({"action":"create","task_name":"Diária","command":"/bin/true","schedule":"DAILY","time":"09:00"})"));
    ASSERT_TRUE(run(R"({"action":"create","task_name":"Login","command":"/bin/true","schedule":"ONLOGON"})"));
  };
  stopAtEveryStep(both, R"({"action":"delete","task_name":"Login"})");
  stopAtEveryStep(both, R"({"action":"delete","task_name":"Diária"})");
}

TEST_F(TaskKillTest, AnOlderTaskStoppedAnywhereInAChangeOrDeleteIsWholeOrAbsent) {
  auto older = [&] {
    writeOlderTask("Abrir agenda", kOpensAgenda);
    writeOlderTask("Login antigo", kOpensAgenda, true);
  };
  // An older launcher never looked at the crontab: it is made to before its block goes.
  stopAtEveryStep(older, R"({"action":"delete","task_name":"Login antigo"})");
  stopAtEveryStep(older, R"({"action":"change","task_name":"Abrir agenda","enabled":false})");
  stopAtEveryStep(older, R"({"action":"create","task_name":"Login antigo","command":"/bin/echo","schedule":"ONLOGON","force":true})");
}

TEST_F(TaskKillTest, TheStartSweepsWhatKilledRunsLeftOfThisDataRootOnly) {
  crontab = "0 3 * * * foreign\n";
  ASSERT_TRUE(run(R"({"action":"create","task_name":"Login","command":"/bin/true","schedule":"ONLOGON"})"));
  writeOlderTask("Antiga", {"/usr/bin/true"});
  const std::vector<fs::path> kept = filesUnder(deps.launcherDir);
  const fs::path entry = autostartOf("Login");
  TaskFiles& disk = systemTaskFiles();
  // Left by killed runs: files of blocks that went, a half-written temporary,
  // the crontab copy an earlier version handed to "crontab -".
  const fs::path agenda = deps.launcherDir / "agenda";
  for (const fs::path& f : {agenda / "x-0badc0de.12345678.launcher.sh", agenda / "x-0badc0de.pid",
                            agenda / ".y-1.launcher.sh.tmp-Ab12Cd", deps.launcherDir / "z-00000000.launcher.sh"})
    ASSERT_TRUE(disk.write(f, "#!/bin/sh\n", 0700));
  ASSERT_TRUE(disk.write(deps.autostartDir / "quorvel-task-agenda--x-0badc0de.12345678.desktop",
                         "[Desktop Entry]\nExec=\"" + (agenda / "x-0badc0de.12345678.launcher.sh").string() + "\" run\n", 0644));
  ASSERT_TRUE(disk.write(deps.autostartDir / ".quorvel-task-agenda--y.desktop.tmp-Zz99Yy", "[Desk", 0644));
  ASSERT_TRUE(disk.write(deps.crontab.lockFile.parent_path() / "crontab-Qw3rTy", "0 3 * * * foreign\n", 0600));
  ASSERT_TRUE(disk.write(deps.crontab.lockFile, "", 0600));
  // Not this data root's, nor the program's: left alone.
  const fs::path otherRoot = deps.autostartDir / "quorvel-task-agenda--w-11111111.22222222.desktop";
  ASSERT_TRUE(disk.write(otherRoot, "[Desktop Entry]\nExec=\"/elsewhere/sys/task-scheduler/agenda/w.launcher.sh\" run\n", 0644));
  ASSERT_TRUE(disk.write(deps.autostartDir / "editor.desktop", "[Desktop Entry]\nExec=editor\n", 0644));
  ASSERT_TRUE(disk.write(deps.launcherDir / "backup-00000000.ps1", "Write-Host\r\n", 0644));
  calls.clear();

  ASSERT_TRUE(sweepTaskSchedulerFiles(deps));
  std::vector<fs::path> wantLaunchers = kept;
  wantLaunchers.push_back(deps.launcherDir / "backup-00000000.ps1");
  std::sort(wantLaunchers.begin(), wantLaunchers.end());
  EXPECT_EQ(filesUnder(deps.launcherDir), wantLaunchers);
  std::vector<fs::path> wantEntries = {entry, otherRoot, deps.autostartDir / "editor.desktop"};
  std::sort(wantEntries.begin(), wantEntries.end());
  EXPECT_EQ(filesUnder(deps.autostartDir), wantEntries);
  EXPECT_EQ(filesUnder(deps.crontab.lockFile.parent_path()), std::vector<fs::path>{deps.crontab.lockFile});
  // A read of the crontab, never a write.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"-l"}}));
}

}  // namespace
}  // namespace quorvel
