// The "task-scheduler" route over HTTP on a stand-in crontab: what is refused
// before any job reaches nothing, and an app with the skill acts only on its
// own tasks whatever name it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/catalogue/skill_definitions.h"
#include "tests/skills/skill_route_checks.h"
#include "tests/skills/task_scheduler_crontab_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class TaskSchedulerRouteTest : public test::CrontabFixture {
 protected:
  void SetUp() override {
    // The base goes first: deps, from which the route is built below, comes from it.
    CrontabFixture::SetUp();
    fs::create_directories(dir.path() / "apps");
    SkillApiDeps api;
    api.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      // Two apps hold the skill, so a refusal of "outra" can come only from who owns the task, not
      // from a missing skill.
      return (app == "agenda" || app == "outra") && key == "task_scheduler";
    };
    routes_ = {taskSchedulerRoute(deps)};
    api.routes = routes_;
    auto made = test::startSkillTestServer(std::move(api), dir.path() / "apps");
    server_ = std::move(made.server);
    port_ = made.port;
  }
  Json job(std::string_view app, std::string_view body) {
    return test::finishedSkillJob(port_, test::submitSkill(port_, app, "task-scheduler", body));
  }

  // Declared before server_, so it is destroyed after it.
  std::vector<SkillRoute> routes_;
  std::unique_ptr<LocalAppServer> server_;
  int port_ = 0;
};

TEST_F(TaskSchedulerRouteTest, AnAppWithoutTheSkillReachesNothing) {
  crontab = "0 3 * * * foreign\n";
  const std::string refused = "este app não tem a habilidade " + std::string(kTaskSchedulerSkill.name) + " habilitada";
  // The last case has the skill but names no task: it gets past the 403 check and stops at 400,
  // still before any job.
  const test::SkillRefusalCase cases[] = {
      {"sem-habilidade", R"({"action":"query"})", 403, refused},
      {"sem-habilidade", R"({"action":"create","task_name":"T","command":"/bin/true","schedule":"DAILY"})", 403, refused},
      {"sem-habilidade", R"({"action":"delete","task_name":"T"})", 403, refused},
      {"agenda", R"({"action":"delete"})", 400, "task_name obrigatório"},
  };
  test::expectSkillRefusals(port_, "task-scheduler", cases);
  EXPECT_EQ(test::rawGet(port_, "/__quorvel__/api/skills/sem-habilidade/task-scheduler/submit").status, 405);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(deps.launcherDir));
}

TEST_F(TaskSchedulerRouteTest, AnAppWithTheSkillActsOnlyOnItsOwnTasks) {
  crontab = "0 3 * * * /usr/bin/sync-notes --token=s3cr3t\n";
  Json made = job("agenda", R"({"action":"create","task_name":"Lembrete","command":"/bin/true","schedule":"DAILY","time":"09:00"})");
  ASSERT_EQ(made["status"], "success") << made;
  // The stored entry as it stood after creation, to be compared once the other app has tried every
  // action.
  const std::string agenda = block("Lembrete");
  for (const char* body : {R"({"action":"query","task_name":"Lembrete"})", R"({"action":"run","task_name":"Lembrete"})",
                           R"({"action":"change","task_name":"Lembrete","enabled":false})",
                           R"({"action":"delete","task_name":"Lembrete"})"}) {
    Json other = job("outra", body);
    EXPECT_EQ(other["status"], "error") << body;
    // Another app's task is reported as not found, so the answer does not give away that it
    // exists.
    EXPECT_EQ(other["message"], "tarefa não encontrada: Lembrete") << body;
    EXPECT_EQ(other["app_id"], "outra");
    const std::string text = other.dump();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("agenda"), std::string::npos) << text;
  }
  EXPECT_EQ(block("Lembrete"), agenda);
  EXPECT_TRUE(launcher.starts().empty());
  Json listed = job("outra", R"({"action":"query"})");
  EXPECT_EQ(listed["result"]["stdout"], "");
  Json own = job("agenda", R"({"action":"query"})");
  // Position 0 means the listing opens with the app's own task; the foreign crontab line does not
  // come before it.
  EXPECT_EQ(own["result"]["stdout"].get<std::string>().find("Nome da tarefa: Lembrete\n"), 0u);
}

}  // namespace
}  // namespace quorvel
