// The "task-scheduler" route over HTTP on a stand-in crontab: what is refused
// before any job (an app without the skill, a page naming another app in any
// way a request can) reaches nothing, and an app with the skill acts only on
// its own tasks whatever task name it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "core/catalogue/skill_definitions.h"
#include "tests/skills/road/skill_route_checks.h"
#include "tests/skills/task_scheduler/task_scheduler_crontab_fixture.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Serves the task-scheduler route from a test server on top of the fixture's crontab and launcher.
// Two apps, agenda and outra, hold the skill, so one can try to act on the other's tasks; an id
// such as sem-habilidade is refused for lack of it.
class TaskSchedulerRouteTest : public test::CrontabFixture {
 protected:
  // The base goes first, since the rest builds on its dir and deps. The skill is looked up by the
  // key task_scheduler, with an underscore, while the URLs say task-scheduler.
  void SetUp() override {
    CrontabFixture::SetUp();
    fs::create_directories(dir.path() / "apps");
    SkillApiDeps api;
    api.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return (app == "agenda" || app == "outra") && key == "task_scheduler";
    };
    routes_ = {taskSchedulerRoute(deps)};
    api.routes = routes_;
    made_ = test::startSkillTestServer(std::move(api), dir.path() / "apps");
  }
  Json job(std::string_view app, std::string_view body) {
    return test::finishedSkillJob(made_, app, test::submitSkill(made_, app, "task-scheduler", body));
  }
  // Lets a test pick the path and headers itself. The headers are appended right after the
  // Content-Type line, so each has to bring its own \r\n.
  test::RawResponse send(const std::string& target, const std::string& headers, std::string_view body) {
    return test::rawSend(made_.port, "POST", target, body, "Content-Type: application/json\r\n" + headers);
  }

  // Declared before made_ and so destroyed after it: the routes outlive the server that was given
  // them.
  std::vector<SkillRoute> routes_;
  test::SkillTestServer made_;
};

// Three different actions get the same 403, so the skill is checked before the action matters.
// agenda passes that check and gets as far as a 400 for the missing task_name.
TEST_F(TaskSchedulerRouteTest, AnAppWithoutTheSkillReachesNothing) {
  crontab = "0 3 * * * foreign\n";
  const std::string refused = "este app não tem a habilidade " + std::string(kTaskSchedulerSkill.name) + " habilitada";
  const test::SkillRefusalCase cases[] = {
      {"sem-habilidade", R"({"action":"query"})", 403, refused},
      {"sem-habilidade", R"({"action":"create","task_name":"T","command":"/bin/true","schedule":"DAILY"})", 403, refused},
      {"sem-habilidade", R"({"action":"delete","task_name":"T"})", 403, refused},
      {"agenda", R"({"action":"delete"})", 400, "task_name obrigatório"},
  };
  test::expectSkillRefusals(made_, "task-scheduler", cases);
  EXPECT_EQ(test::rawGet(made_.port, "/__quorvel__/api/skills/sem-habilidade/task-scheduler/submit",
                         made_.secretHeader("sem-habilidade"))
                .status,
            405);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(deps.launcherDir));
}

TEST_F(TaskSchedulerRouteTest, APageNamingAnotherAppReachesNoneOfItsTasks) {
  crontab = "0 3 * * * foreign\n";
  Json made = job("agenda", R"({"action":"create","task_name":"Lembrete","command":"/bin/true","schedule":"DAILY"})");
  ASSERT_EQ(made["status"], "success") << made;
  // Taken after the create, whose own job and crontab runs must not count against the refused
  // requests below.
  const std::string before = *crontab;
  const std::size_t callsBefore = calls.size();
  const std::size_t jobsBefore = made_.jobs->size();

  const std::string outra = made_.secretHeader("outra");
  const std::string referer = fmt::format("Referer: http://127.0.0.1:{}/apps/agenda/index.html\r\n", made_.port);
  const std::string named = "/__quorvel__/api/skills/agenda/task-scheduler/submit";
  const std::string current = "/__quorvel__/api/skills/current/task-scheduler/submit";
  const std::string bare = "/__quorvel__/api/skills/task-scheduler/submit";
  const std::string intruder = "a página do app outra não pode agir pelo app agenda\n";
  const std::string noSecret =
      "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele\n";
  struct Case {
    const char* name;
    std::string target, headers, answer;
  };
  // With outra's secret the answer tells of the mismatch; with no secret it asks for the key. In
  // the third row the path agrees with the secret, so the query alone has to bring the refusal.
  const Case cases[] = {
      {"the path", named, outra, intruder},
      {"app_id", current + "?app_id=agenda", outra, intruder},
      {"app_id beside its own path", "/__quorvel__/api/skills/outra/task-scheduler/submit?app_id=agenda", outra,
       intruder},
      {"the header", bare, outra + "X-Quorvel-App-ID: agenda\r\n", intruder},
      {"the Referer", current, outra + referer, intruder},
      {"the path, no secret", named, "", noSecret},
      {"the Referer, no secret", current, referer, noSecret},
  };
  // Each body would work if agenda sent it, so the 403 comes from who is asking. Four bodies by
  // seven cases make 28 requests.
  for (const char* body : {R"({"action":"query"})", R"({"action":"delete","task_name":"Lembrete"})",
                           R"({"action":"run","task_name":"Lembrete"})",
                           R"({"action":"change","task_name":"Lembrete","enabled":false})"}) {
    for (const auto& c : cases) {
      auto r = send(c.target, c.headers, body);
      EXPECT_EQ(r.status, 403) << c.name << ": " << body;
      EXPECT_EQ(r.body, c.answer) << c.name << ": " << body;
    }
  }
  // An equal count shows that a refused request became no job at all, rather than a job that
  // failed later.
  EXPECT_EQ(made_.jobs->size(), jobsBefore);
  EXPECT_EQ(calls.size(), callsBefore);
  EXPECT_EQ(*crontab, before);
  EXPECT_TRUE(launcher.starts().empty());
}

// outra gets the answer for a name that doesn't exist, so it can't learn that agenda has a task
// called Lembrete. The foreign line carries a token to show that the user's own crontab text stays
// out of a job's answer too.
TEST_F(TaskSchedulerRouteTest, AnAppWithTheSkillActsOnlyOnItsOwnTasks) {
  crontab = "0 3 * * * /usr/bin/sync-notes --token=s3cr3t\n";
  Json made = job("agenda", R"({"action":"create","task_name":"Lembrete","command":"/bin/true","schedule":"DAILY","time":"09:00"})");
  ASSERT_EQ(made["status"], "success") << made;
  const std::string agenda = block("Lembrete");
  for (const char* body : {R"({"action":"query","task_name":"Lembrete"})", R"({"action":"run","task_name":"Lembrete"})",
                           R"({"action":"change","task_name":"Lembrete","enabled":false})",
                           R"({"action":"delete","task_name":"Lembrete"})"}) {
    Json other = job("outra", body);
    EXPECT_EQ(other["status"], "error") << body;
    EXPECT_EQ(other["message"], "tarefa não encontrada: Lembrete") << body;
    EXPECT_EQ(other["app_id"], "outra");
    const std::string text = other.dump();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("agenda"), std::string::npos) << text;
  }
  EXPECT_EQ(block("Lembrete"), agenda);
  EXPECT_TRUE(launcher.starts().empty());
  // Without a name the query covers the caller's tasks: no text for outra, while agenda's listing
  // starts with its own task at position 0, ahead of anything foreign.
  Json listed = job("outra", R"({"action":"query"})");
  EXPECT_EQ(listed["result"]["stdout"], "");
  Json own = job("agenda", R"({"action":"query"})");
  EXPECT_EQ(own["result"]["stdout"].get<std::string>().find("Nome da tarefa: Lembrete\n"), 0u);
}

}  // namespace
}  // namespace quorvel
