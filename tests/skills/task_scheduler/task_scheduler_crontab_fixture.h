#pragma once
// The crontab form of the scheduler against stand-ins: a user's crontab held
// in memory behind the process seam, the launchers and autostart entries in
// a folder of the test's own, and a budget of steps that, once spent, makes
// every further crontab run and file change fail, as a killed run does
// nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/url.h"
#include "skills/task_scheduler/task_scheduler_skill.h"
#include "tests/skills/task_scheduler/task_scheduler_requests.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {

// Steps left before the "kill"; unset: no end.
struct StepBudget {
  std::optional<int> left;
  bool spent = false;
  bool take() {
    if (!left) return true;
    if (*left <= 0) {
      spent = true;
      return false;
    }
    --*left;
    return true;
  }
};

// The files on disk, each write and removal a step of the budget.
class BudgetedTaskFiles : public TaskFiles {
 public:
  explicit BudgetedTaskFiles(StepBudget& budget) : budget_(budget) {}
  Result<std::string> read(const std::filesystem::path& file) override { return systemTaskFiles().read(file); }
  Status write(const std::filesystem::path& file, std::string_view text, unsigned mode) override {
    if (!budget_.take()) return fail("encerrado");
    return systemTaskFiles().write(file, text, mode);
  }
  Status remove(const std::filesystem::path& file) override {
    if (!budget_.take()) return fail("encerrado");
    return systemTaskFiles().remove(file);
  }
  std::vector<TaskFileEntry> list(const std::filesystem::path& dir) override { return systemTaskFiles().list(dir); }

 private:
  StepBudget& budget_;
};

class CrontabFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher.onRun([this](const ProcessRun& run) -> Result<ProcessOutcome> {
      std::lock_guard lock(mu);
      calls.push_back(run.args);
      if (!budget.take()) return fail("encerrado");
      ProcessOutcome out{.exitCode = 0};
      if (run.args.back() == "-l") {
        if (!crontab) return ProcessOutcome{.exitCode = 1, .err = "no crontab for tester\n"};
        out.out = *crontab;
        return out;
      }
      auto input = readFile(run.input);
      if (!input) return fail(input.error());
      crontab = *input;
      return out;
    });
    deps.processes = &launcher;
    deps.files = &files;
    deps.crontab = CrontabAccess{.user = {}, .lockFile = dir.path() / "lock" / "crontab.lock"};
    deps.launcherDir = dir.path() / "sys" / "task-scheduler";
    deps.autostartDir = dir.path() / "autostart";
    deps.now = [] { return CronNow{2026, 12, 17, 10, 5}; };
    deps.environment = TaskEnvironment{{"DISPLAY", ":7"}, {"PATH", "/usr/bin:/bin"}};
  }

  SkillResult runAs(std::string_view app, std::string_view body) {
    auto r = runTaskSchedulerSkill(app, must(body), deps);
    if (standIn) (void)writeFile(table(), crontab.value_or(""));
    return r;
  }
  // For launchers run for real: a "crontab" first on their PATH that reads
  // (and writes) the stand-in's table, never the user's.
  void useCrontabStandIn() {
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    ASSERT_TRUE(writeFile(bin / "crontab",
                          "#!/bin/sh\n[ \"$1\" = -l ] && exec cat '" + table().string() + "'\ncat > '" +
                              table().string() + "'\n",
                          0755));
    ASSERT_TRUE(writeFile(table(), crontab.value_or("")));
    deps.environment = TaskEnvironment{{"DISPLAY", ":7"}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
    standIn = true;
  }
  std::filesystem::path table() const { return dir.path() / "table"; }
  SkillResult run(std::string_view body) { return runAs("agenda", body); }

  std::optional<CronTaskBlock> blockOf(std::string_view name, std::string_view app = "agenda") const {
    for (auto& b : listCronBlocks(crontab.value_or("")))
      if (b.key.name == name && b.key.appID == app) return b;
    return std::nullopt;
  }
  // The block's lines, one per line; "(none)" when there is no such block.
  std::string block(std::string_view name, std::string_view app = "agenda") const {
    const auto b = blockOf(name, app);
    if (!b) return "(none)";
    std::string out;
    for (const auto& l : b->lines) out += l + "\n";
    return out;
  }
  // What the block's meta line keeps ("l": the launcher, "a": the login entry).
  static std::map<std::string, std::string> metaOf(const CronTaskBlock& b) {
    std::map<std::string, std::string> out;
    for (const auto& line : b.lines)
      if (line.starts_with("# quorvel-task-schedule "))
        for (auto& [k, v] : parseQuery(std::string_view(line).substr(24))) out[k] = v;
    return out;
  }
  std::filesystem::path launcherOf(std::string_view name, std::string_view app = "agenda") const {
    const auto b = blockOf(name, app);
    return b ? std::filesystem::path(metaOf(*b)["l"]) : std::filesystem::path();
  }
  std::filesystem::path autostartOf(std::string_view name, std::string_view app = "agenda") const {
    const auto b = blockOf(name, app);
    if (!b || metaOf(*b)["a"].empty()) return {};
    return deps.autostartDir / metaOf(*b)["a"];
  }
  // Every file under the folder, temporaries included.
  static std::vector<std::filesystem::path> filesUnder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A task as the version without apps left it: its block (name alone in the
  // marker), its launcher in the folder (the data root's by default) and, at
  // login, its entry, all byte for byte as that version wrote them.
  void writeOlderTask(const std::string& name, const std::vector<std::string>& command, bool atLogin = false,
                      std::filesystem::path folder = {}) {
    if (folder.empty()) folder = deps.launcherDir;
    const std::string base = taskSchedulerLauncherBaseName(name);
    const std::filesystem::path script = folder / (base + ".launcher.sh");
    std::string text =
        "#!/bin/sh\n# Starts a scheduled task: \"once DATE\" from cron for a single run on that date,\n"
        "# \"run\" (or nothing) at once.\nexport DISPLAY=':7'\n"
        "if [ \"${1-}\" = once ]; then\n  [ \"$(date +%Y-%m-%d)\" = \"${2-}\" ] || exit 0\nfi\n"
        "export QUORVEL_TASK_LAUNCHER='" + base + "'\n"
        "setsid /bin/sh -c 'echo $$ >\"$0\"; \"$@\"; s=$?; [ \"$(cat \"$0\" 2>/dev/null)\" = \"$$\" ] && rm -f \"$0\"; exit $s' '" +
        (folder / (base + ".pid")).string() + "'";
    for (const auto& word : command) text += " " + shellQuoted(word);
    text += " </dev/null >/dev/null 2>&1 &\n";
    ASSERT_TRUE(systemTaskFiles().write(script, text, 0700));
    std::vector<std::string> lines = {std::string("# quorvel-task-schedule sc=") + (atLogin ? "ONLOGON" : "DAILY") +
                                      "&st=" + (atLogin ? "" : "09%3A00") + "&sd=&d=&mo=0&en=1"};
    if (atLogin)
      ASSERT_TRUE(systemTaskFiles().write(deps.autostartDir / ("quorvel-task-" + base + ".desktop"),
                                          "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=\"" +
                                              script.string() + "\" run\nNoDisplay=true\nX-Quorvel-Task=" +
                                              pathEscape(name) + "\nHidden=false\n",
                                          0644));
    else
      lines.push_back("0 9 * * * " + shellQuoted(script.string()));
    auto next = putCronBlock(crontab.value_or(""), {{}, name}, lines);
    ASSERT_TRUE(next);
    crontab = *next;
  }
  // What a task made for the program's own executable runs, opening "agenda".
  const std::vector<std::string> kOpensAgenda = {"/opt/quorvel/quorvel", "--open-app", "agenda", "--app-url-suffix",
                                                 "I2xlbWJyZXRl"};

  TempDir dir;
  FakeProcessLauncher launcher;
  std::mutex mu;
  std::optional<std::string> crontab;
  std::vector<std::vector<std::string>> calls;
  StepBudget budget;
  BudgetedTaskFiles files{budget};
  TaskSchedulerSkillDeps deps;
  bool standIn = false;
};

}  // namespace quorvel::test
