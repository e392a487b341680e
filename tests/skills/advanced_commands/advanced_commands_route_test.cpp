// The "advanced-commands" route end to end: a submission over HTTP to the
// local server, the job running a real program, and the poll that sees it.
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/paths.h"
#include "skills/advanced_commands/advanced_commands_skill.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AdvancedCommandsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "apps");
    SkillApiDeps deps;
    deps.appHasSkill = [](std::string_view app, std::string_view key) -> Result<bool> {
      return app == "demo" && key == "advanced_commands";
    };
    made_ = test::makeSkillTestServer(std::move(deps));
    made_.port = test::freeLoopbackPort();
    jobs_ = made_.jobs;
    ASSERT_TRUE(made_.server->Start(scratch_.path() / "apps", made_.port));
  }
  void TearDown() override { made_.server.reset(); }

  test::RawResponse submit(const std::string& app, const std::string& body) {
    return test::submitSkill(made_, app, "advanced-commands", body);
  }
  // The finished job, parsed.
  Json finished(const test::RawResponse& accepted) { return test::finishedSkillJob(made_, "demo", accepted); }

  TempDir scratch_;
  ScopedEnv appdata_{"APPDATA", (scratch_.path() / "data").string()};
  test::SkillTestServer made_;
  std::shared_ptr<SkillJobTable> jobs_;
};

TEST_F(AdvancedCommandsRouteTest, RefusesBeforeAnyJobWithItsTexts) {
  const struct {
    const char* app;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"outro", R"({"command":"true"})", 403, "este app não tem a habilidade Comandos avançados habilitada"},
      {"demo", "{}", 400, "command obrigatório para run_command"},
      {"demo", "", 400, "json inválido: corpo vazio"},
      {"demo", R"({"command":"true","timeout_seconds":1.5})", 400,
       "json inválido: campo timeout_seconds: número inteiro inválido: 1.5"},
      {"demo", R"({"command":"true","shell_mode":" FULL "})", 400,
       "shell_mode full exige run_powershell, run_powershell_file ou run_batch_file"},
  };
  for (const auto& c : cases) {
    auto r = submit(c.app, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  EXPECT_EQ(jobs_->size(), 0u);
}

TEST_F(AdvancedCommandsRouteTest, JobsCarryTheRunsResultOnSuccessAndOnFailure) {
  auto ok = submit("demo", R"({"Command":"sh","args":["-c","printf 'a\\377b\\n'"]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto accepted = parseJson(ok.body).value();
  EXPECT_EQ(accepted["status"], "pending");
  EXPECT_EQ(accepted["message"], "Solicitação recebida. Processando comando avançado.");
  auto job = finished(ok);
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["skill"], "advanced-commands");
  EXPECT_EQ(job["status"], "success");
  EXPECT_EQ(job["message"], "Comando executado com sucesso.");
  EXPECT_EQ(job["result"]["stdout"],
            "a\xef\xbf\xbd"
            "b");  // invalid UTF-8 written as U+FFFD
  EXPECT_EQ(job["result"]["exit_code"], 0);
  EXPECT_EQ(job["result"]["timeout_seconds"], 30);

  auto failing = submit("demo", R"({"command":"sh","args":["-c","echo saida; exit 3"],"timeout_seconds":"45"})");
  ASSERT_EQ(failing.status, 200) << failing.body;
  auto failed = finished(failing);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], "falha ao executar o comando: exit status 3");
  EXPECT_EQ(failed["result"]["exit_code"], 3);
  EXPECT_EQ(failed["result"]["stdout"], "saida");
  EXPECT_EQ(failed["result"]["timeout_seconds"], 45);

  // A write failure keeps no result.
  ASSERT_TRUE(writeFile(productSysDir() / "advanced-commands", "in the way"));
  auto unwritable = finished(submit("demo", R"({"action":"run_batch_file","script":"echo a"})"));
  EXPECT_EQ(unwritable["status"], "error");
  EXPECT_TRUE(unwritable["message"].get<std::string>().starts_with("falha ao gravar arquivo temporário do comando: "))
      << unwritable["message"];
  EXPECT_TRUE(unwritable["result"].is_null());
}

TEST_F(AdvancedCommandsRouteTest, TakesBodiesUpToSixteenMebibytes) {
  // A script of almost 16 MiB travels in the body; one byte more is refused.
  const std::string head = R"({"command":"true","script":")";
  const std::string tail = R"("})";
  const size_t fill = (16u << 20) - head.size() - tail.size();
  auto fits = submit("demo", head + std::string(fill, 'x') + tail);
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);
  auto over = submit("demo", head + std::string(fill + 1, 'x') + tail);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "json inválido: http: request body too large\n");
}

TEST(AdvancedCommandsRoute, RunsThroughTheLauncherOfItsDeps) {
  TempDir scratch;
  ScopedEnv appdata("APPDATA", scratch.path().string());
  fs::create_directories(scratch.path() / "apps");
  FakeProcessLauncher launcher;
  SkillApiDeps deps;
  deps.appHasSkill = [](std::string_view, std::string_view) -> Result<bool> { return true; };
  auto made = test::makeSkillTestServer(std::move(deps), {}, SkillsDeps{.processes = &launcher});
  made.port = test::freeLoopbackPort();
  ASSERT_TRUE(made.server->Start(scratch.path() / "apps", made.port));
  auto accepted =
      test::submitSkill(made, "demo", "advanced-commands", R"({"command":"ls","args":["-la"],"timeout_seconds":7})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  test::eventually([&] { return !launcher.runs().empty(); }, 60s);
  auto runs = launcher.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].exe, "ls");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"-la"});
  EXPECT_GT(runs[0].deadline, 6s);
  EXPECT_LE(runs[0].deadline, 7s);
  EXPECT_EQ(runs[0].outputLimit, kAdvancedCommandsOutputLimit);
  EXPECT_GT(runs[0].termGrace, 0ms);
  made.server.reset();
}

}  // namespace
}  // namespace quorvel
