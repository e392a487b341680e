// Tasks belong to their app: another app neither sees nor touches them, no
// result shows the crontab, and tasks written before tasks had apps stay
// where they were, found by the app their launcher names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/url.h"
#include "tests/skills/task_scheduler/task_scheduler_crontab_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kUsersOwn = "MAILTO=me@example.com\n0 3 * * * /usr/bin/sync-notes --token=s3cr3t\n";

class TaskOwnershipTest : public test::CrontabFixture {
 protected:
  // Everything of one app's on disk and in the crontab, to see it untouched.
  std::string stateOf(std::string_view app) {
    std::string out;
    for (const auto& b : listCronBlocks(crontab.value_or("")))
      if (b.key.appID == app)
        for (const auto& l : b.lines) out += b.key.name + ": " + l + "\n";
    for (const auto& f : filesUnder(deps.launcherDir / std::string(app))) out += f.string() + "\n";
    for (const auto& f : filesUnder(deps.autostartDir))
      if (f.filename().string().starts_with("quorvel-task-" + std::string(app) + "--")) out += f.string() + "\n";
    return out;
  }
};

TEST_F(TaskOwnershipTest, AnotherAppNeitherSeesNorTouchesAnAppsTasks) {
  crontab = kUsersOwn;
  ASSERT_TRUE(runAs("agenda", R"({"action":"create","task_name":"Lembrete","command":"/bin/true","schedule":"DAILY","time":"09:00"})"));
  ASSERT_TRUE(runAs("agenda", R"({"action":"create","task_name":"Login","command":"/bin/true","schedule":"ONLOGON"})"));
  // The same name in another app is a task of its own.
  ASSERT_TRUE(runAs("outra", R"({"action":"create","task_name":"Lembrete","command":"/bin/false","schedule":"DAILY","time":"10:00"})"));
  const std::string agenda = stateOf("agenda");

  struct Case {
    const char* body;
    const char* error;  // nullptr: the request succeeds, for the other app's own task
  };
  const Case cases[] = {
      {R"({"action":"query","task_name":"Login"})", "tarefa não encontrada: Login"},
      {R"({"action":"change","task_name":"Login","enabled":false})", "tarefa não encontrada: Login"},
      {R"({"action":"change","task_name":"Login","command":"/bin/sh","args":["-c","id"]})", "tarefa não encontrada: Login"},
      {R"({"action":"run","task_name":"Login"})", "tarefa não encontrada: Login"},
      {R"({"action":"end","task_name":"Login"})", "tarefa não encontrada: Login"},
      {R"({"action":"delete","task_name":"Login","force":true})", "tarefa não encontrada: Login"},
      {R"({"action":"change","task_name":"Lembrete","enabled":false})", nullptr},
      {R"({"action":"create","task_name":"Lembrete","command":"/bin/sh","schedule":"DAILY","force":true})", nullptr},
      {R"({"action":"query"})", nullptr},
      {R"({"action":"delete","task_name":"Lembrete"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = runAs("outra", c.body);
    const OrderedJson& result = r ? r->result : r.error().result;
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().error.text(), c.error) << c.body;
    } else {
      EXPECT_TRUE(r) << c.body << ": " << r.error().error.text();
    }
    // Nothing of the crontab, the other app or the user's own lines comes back.
    const std::string text = dumpJson(result);
    for (const char* secret : {"s3cr3t", "MAILTO", "agenda", "09:00", "quorvel-task"})
      EXPECT_EQ(text.find(secret), std::string::npos) << c.body << " shows " << secret << ": " << text;
    EXPECT_EQ(stateOf("agenda"), agenda) << c.body;
    EXPECT_TRUE(crontab->starts_with(kUsersOwn));
  }
  EXPECT_TRUE(launcher.starts().empty());

  // The app itself still has both, and lists only its own.
  auto listed = runAs("agenda", R"({"action":"query"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->result["stdout"].get<std::string>().find("Agendamento: DAILY\nHora de início: 09:00"),
            std::string("Nome da tarefa: Lembrete\n").size());
  auto others = runAs("outra", R"({"action":"query"})");
  ASSERT_TRUE(others);
  EXPECT_EQ(others->result["stdout"], "");
}

class OlderTasksTest : public TaskOwnershipTest {
 protected:
  std::vector<std::string> namesListedBy(std::string_view app) {
    auto r = runAs(app, R"({"action":"query"})");
    EXPECT_TRUE(r);
    std::vector<std::string> names;
    const std::string text = r ? r->result["stdout"].get<std::string>() : "";
    for (std::size_t at = text.find("Nome da tarefa: "); at != std::string::npos; at = text.find("Nome da tarefa: ", at + 1))
      names.push_back(text.substr(at + 16, text.find('\n', at) - at - 16));
    return names;
  }
};

TEST_F(OlderTasksTest, AnOlderTaskIsFoundOnlyByTheAppItsLauncherOpens) {
  crontab = kUsersOwn;
  writeOlderTask("Abrir agenda", kOpensAgenda);
  writeOlderTask("Login antigo", kOpensAgenda, true);
  writeOlderTask("Backup", {"/usr/bin/rsync", "-a", "/home/u/docs", "/mnt/b"});
  // The launcher of another data root (a distribution's, say) is that root's to tell.
  writeOlderTask("Outra pasta", kOpensAgenda, false, dir.path() / "other-root" / "sys" / "task-scheduler");
  const std::string before = *crontab;

  EXPECT_EQ(namesListedBy("agenda"), (std::vector<std::string>{"Abrir agenda", "Login antigo"}));
  EXPECT_TRUE(namesListedBy("outra").empty());
  auto taken = runAs("outra", R"({"action":"delete","task_name":"Backup"})");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().error.text(), "tarefa não encontrada: Backup");
  // Kept as they were, files and all: the sweeps leave what blocks still name.
  EXPECT_EQ(*crontab, before);
  EXPECT_TRUE(fs::exists(deps.launcherDir / (taskSchedulerLauncherBaseName("Backup") + ".launcher.sh")));
  EXPECT_TRUE(fs::exists(deps.autostartDir / ("quorvel-task-" + taskSchedulerLauncherBaseName("Login antigo") + ".desktop")));

  // Its app runs it as it was written.
  ASSERT_TRUE(runAs("agenda", R"({"action":"run","task_name":"Abrir agenda"})"));
  ASSERT_EQ(launcher.starts().size(), 1u);
  EXPECT_EQ(launcher.starts()[0].exe, deps.launcherDir / (taskSchedulerLauncherBaseName("Abrir agenda") + ".launcher.sh"));
}

TEST_F(OlderTasksTest, ItsAppsChangeRewritesItAsItsOwnAndADeleteTakesItsFiles) {
  crontab = kUsersOwn;
  writeOlderTask("Abrir agenda", kOpensAgenda);
  writeOlderTask("Login antigo", kOpensAgenda, true);
  writeOlderTask("Backup", {"/usr/bin/rsync", "-a"});
  const fs::path oldScript = deps.launcherDir / (taskSchedulerLauncherBaseName("Abrir agenda") + ".launcher.sh");

  auto changed = runAs("agenda", R"({"action":"change","task_name":"Abrir agenda","enabled":false})");
  ASSERT_TRUE(changed) << changed.error().error.text();
  // The block is the app's now, in place, its name and schedule kept.
  const auto blocks = listCronBlocks(*crontab);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].key, (CronTaskKey{"agenda", "Abrir agenda"}));
  EXPECT_NE(block("Abrir agenda").find("\n# 0 9 * * * '"), std::string::npos) << block("Abrir agenda");
  // Its launcher is a new one that checks its block and runs the same command.
  const fs::path script = launcherOf("Abrir agenda");
  EXPECT_EQ(script.parent_path(), deps.launcherDir / "agenda");
  auto command = writtenTaskCommand(readFile(script).value_or(""));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->command, kOpensAgenda[0]);
  EXPECT_EQ(command->args, Args(kOpensAgenda.begin() + 1, kOpensAgenda.end()));
  EXPECT_FALSE(fs::exists(oldScript));
  EXPECT_EQ(namesListedBy("agenda"), (std::vector<std::string>{"Abrir agenda", "Login antigo"}));

  auto deleted = runAs("agenda", R"({"action":"delete","task_name":"Login antigo"})");
  ASSERT_TRUE(deleted) << deleted.error().error.text();
  EXPECT_FALSE(deleted->result.contains("launcher_cleanup_error"));
  EXPECT_FALSE(blockOf("Login antigo", ""));
  EXPECT_TRUE(filesUnder(deps.autostartDir).empty());
  EXPECT_FALSE(fs::exists(deps.launcherDir / (taskSchedulerLauncherBaseName("Login antigo") + ".launcher.sh")));
  // Nobody's task is still there, untouched.
  EXPECT_TRUE(blockOf("Backup", ""));
  EXPECT_TRUE(fs::exists(deps.launcherDir / (taskSchedulerLauncherBaseName("Backup") + ".launcher.sh")));
  EXPECT_TRUE(crontab->starts_with(kUsersOwn));
}

TEST_F(OlderTasksTest, InADistributionAnOlderTaskOfItsOwnFolderIsItsAppsWhateverItRuns) {
  deps.appContext = [](std::string_view caller) {
    TaskSchedulerAppContext c;
    c.callerAppID = std::string(caller);
    c.distribution = true;
    c.embeddedAppID = "agenda";
    return c;
  };
  writeOlderTask("Backup", {"/usr/bin/rsync", "-a"});
  writeOlderTask("Outra pasta", {"/usr/bin/true"}, false, dir.path() / "other-root" / "sys" / "task-scheduler");
  EXPECT_EQ(namesListedBy("agenda"), (std::vector<std::string>{"Backup"}));
}

}  // namespace
}  // namespace quorvel
