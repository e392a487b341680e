// The "interaction-bot" route over HTTP on a recording desktop: the refusals
// before any job, and the jobs of a success and of a failed step.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/json.h"
#include "skills/interaction_bot/interaction_bot_skill.h"
#include "skills/road/skill_routes.h"
#include "tests/skills/road/skill_route_checks.h"
#include "tests/support/fake_desktop_input.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Starts a test server for each test, with the fake desktop behind the route, so that jobs run for
// real while the input calls are only recorded.
class InteractionBotRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "apps");
    SkillApiDeps deps;
    // Only "demo" has the skill. The skill key is written with an underscore, the route name with
    // a hyphen.
    deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return app == "demo" && key == "interaction_bot";
    };
    // SetUp runs on the finished object, so the virtual call reaches a derived fixture's table.
    // The member must be filled before the server starts, because the server goes on reading from
    // it.
    routes_ = routes();
    deps.routes = routes_;
    made_ = test::startSkillTestServer(std::move(deps), scratch_.path() / "apps");
    jobs_ = made_.jobs;
    port_ = made_.port;
  }

  virtual std::vector<SkillRoute> routes() { return {interactionBotRoute(desktop_)}; }

  test::RawResponse submit(const std::string& app, const std::string& body) {
    return test::submitSkill(made_, app, "interaction-bot", body);
  }
  // Looks for the job under "demo", so only answers to submissions for that app belong here.
  Json finished(const test::RawResponse& accepted) { return test::finishedSkillJob(made_, "demo", accepted); }

  // Declared first because the APPDATA value below is built from its path. Members are destroyed
  // in reverse, so the server handle goes before the routes, the desktop and this folder.
  TempDir scratch_;
  ScopedEnv appdata_{"APPDATA", (scratch_.path() / "data").string()};
  std::shared_ptr<FakeDesktopInput> desktop_ = std::make_shared<FakeDesktopInput>();
  std::vector<SkillRoute> routes_;  // the server serves from these
  int port_ = 0;
  test::SkillTestServer made_;
  std::shared_ptr<SkillJobTable> jobs_;
};

// The bad key combination and the blank text are refused with status 400 in the answer itself, not
// later through a job.
TEST_F(InteractionBotRouteTest, RefusesBeforeAnyJobWithItsTexts) {
  const test::SkillRefusalCase cases[] = {
      {"outro", R"({"action":"click","x":1,"y":2})", 403, "este app não tem a habilidade Bot de interação habilitada"},
      {"demo", "{}", 400, "ação do bot de interação inválida"},
      {"demo", R"({"action":"click","x":10,"y":null})", 400, "x e y são obrigatórios para a ação solicitada"},
      {"demo", R"({"action":"Send-Keys","keys":"ctrl+ç"})", 400, "tecla não suportada: Ç"},
      {"demo", R"({"action":"paste_text","text":"   "})", 400, "text obrigatório para colar texto"},
  };
  test::expectSkillRefusals(made_, "interaction-bot", cases);
  // Kept out of the table because only the start of this text is fixed; the rest is the decoder's
  // own detail.
  auto fractional = submit("demo", R"({"action":"click","x":10,"y":2.5})");
  EXPECT_EQ(fractional.status, 400);
  EXPECT_TRUE(fractional.body.starts_with("json inválido: ")) << fractional.body;
  // Neither the refusals of the table nor the fractional coordinate may leave a job or touch the
  // desktop.
  EXPECT_EQ(jobs_->size(), 0u);
  EXPECT_TRUE(desktop_->calls.empty());
}

TEST_F(InteractionBotRouteTest, JobsCarryTheActionsRecordOrTheFailedStep) {
  auto accepted = submit("demo", R"({"action":"send_keys","keys":" ctrl + v "})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The immediate answer only confirms receipt; the success text comes with the finished job.
  EXPECT_EQ(parseJson(accepted.body).value()["message"], "Solicitação recebida. Processando ação do bot de interação.");
  auto job = finished(accepted);
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["skill"], "interaction-bot");
  EXPECT_EQ(job["status"], "success");
  EXPECT_EQ(job["message"], "Tecla ou atalho enviado com sucesso.");
  EXPECT_EQ(job["result"],
            Json({{"action", "send_keys"}, {"keys", "ctrl + v"}, {"message", "Tecla ou atalho enviado com sucesso."}}));
  const std::vector<std::string> pressed = {"key 17 down", "key 86 down", "key 86 up", "key 17 up"};
  EXPECT_EQ(desktop_->calls, pressed);

  // Set after the successful job, so only the mouse move meets the failure. The job's message
  // joins the step's text with the reason given by the desktop, and no result is kept.
  desktop_->failOn = "move";
  auto failed = finished(submit("demo", R"({"action":"move_mouse","x":3,"y":4})"));
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], "não foi possível posicionar o mouse: no display");
  EXPECT_TRUE(failed["result"].is_null());
}

// The skill table's entry, in a process that was given no desktop.
class InteractionBotWithoutDesktopTest : public InteractionBotRouteTest {
 protected:
  // Uses the full skill table with empty dependencies in place of the single route built on the
  // fake desktop.
  std::vector<SkillRoute> routes() override { return skillRoutes({}); }
};

// A process with no desktop still accepts the request, and the lack shows up as the job's error
// when the first step runs.
TEST_F(InteractionBotWithoutDesktopTest, TheTableOffersTheRouteAndItsJobsSayThereIsNoDesktop) {
  auto failed = finished(submit("demo", R"({"action":"move_mouse","x":3,"y":4})"));
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["skill"], "interaction-bot");
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], "não foi possível posicionar o mouse: nenhuma área de trabalho disponível neste processo");
}

}  // namespace
}  // namespace quorvel
