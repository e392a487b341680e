// Every skill route and the job status route act only for the app whose
// secret the request carries: a request without one, with an unknown one, or
// naming another app in any way a request can is refused before any job.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/catalogue/skill_catalogue.h"
#include "tests/skills/road/skill_route_checks.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The three refusals share status 403, so the tests compare these texts to tell which check turned
// a request away.
const std::string kNoSecret =
    "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele\n";
const std::string kBadSecret = "chave do app inválida\n";
// Names the app of the secret first and the app the request asked for second. The ids appear in
// lower case, even when the request says "Dono".
const std::string kIntruder = "a página do app intrusa não pode agir pelo app dono\n";

// Sets two apps against each other: "dono" owns the skills and the job, and "intrusa" holds a
// valid secret of its own.
class SkillIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "apps");
    SkillApiDeps deps;
    // "dono" has every skill, "intrusa" none.
    deps.appHasSkill = [](std::string_view app, std::string_view) -> Result<bool> { return app == "dono"; };
    made_ = test::startSkillTestServer(std::move(deps), scratch_.path() / "apps");
  }

  // Adds no secret by itself, so a case without one really goes without. Each header passed in
  // must end with "\r\n".
  test::RawResponse send(std::string_view method, const std::string& target, const std::string& headers,
                         std::string_view body = "{}") {
    return test::rawSend(made_.port, method, target, body, "Content-Type: application/json\r\n" + headers);
  }
  // Uses the server's own address and port, since a Referer from elsewhere names no app here and
  // would not test the conflict.
  std::string referer(std::string_view app) const {
    return fmt::format("Referer: http://127.0.0.1:{}/apps/{}/index.html\r\n", made_.port, app);
  }

  // The order of these members matters: appdata_ needs the path of scratch_, and made_ comes last
  // so that it is destroyed while the directory and the variable are still in place.
  TempDir scratch_;
  ScopedEnv appdata_{"APPDATA", (scratch_.path() / "data").string()};
  test::SkillTestServer made_;
};

TEST_F(SkillIdentity, EverySkillRouteTakesItsAppFromTheSecretAlone) {
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(made_.routes->empty());
  const std::string intruder = made_.secretHeader("intrusa");
  const std::string unknown = std::string(kAppSecretHeader) + ": " + std::string(64, '0') + "\r\n";
  // Goes over the routes the server really has, so a newly added one is covered without a change
  // here.
  for (const auto& route : *made_.routes) {
    const std::string word(route.route);
    const SkillDefinition* skill = findSkillByRoute(word);
    // Stops the test on a null pointer, which is read further down for the skill's name and
    // alwaysOn.
    ASSERT_NE(skill, nullptr) << word;
    const std::string named = "/__quorvel__/api/skills/dono/" + word + "/submit";
    const std::string current = "/__quorvel__/api/skills/current/" + word + "/submit";
    const std::string bare = "/__quorvel__/api/skills/" + word + "/submit";
    struct Case {
      const char* name;
      std::string target, headers;
      std::string answer;
    };
    // All but one of these name dono, which has every skill, so the refusal cannot be for a
    // missing skill. The path, the query, the header and the Referer are each tried without a
    // secret and with the wrong app's.
    const Case refused[] = {
        {"no secret, the path", named, "", kNoSecret},
        {"no secret, app_id", current + "?app_id=dono", "", kNoSecret},
        {"no secret, the header", bare, "X-Quorvel-App-ID: dono\r\n", kNoSecret},
        {"no secret, the Referer", current, referer("dono"), kNoSecret},
        {"an unknown secret", named, unknown, kBadSecret},
        {"another app's path", named, intruder, kIntruder},
        {"another app's app_id", current + "?app_id=dono", intruder, kIntruder},
        {"another app's app_id beside its own path", "/__quorvel__/api/skills/intrusa/" + word + "/submit?app_id=dono",
         intruder, kIntruder},
        {"another app's header", bare, intruder + "X-Quorvel-App-ID: Dono\r\n", kIntruder},
        {"another app's Referer", current, intruder + referer("dono"), kIntruder},
    };
    for (const auto& c : refused) {
      auto r = send("POST", c.target, c.headers);
      EXPECT_EQ(r.status, 403) << word << ": " << c.name;
      EXPECT_EQ(r.body, c.answer) << word << ": " << c.name;
    }

    // As itself, the other app meets the route's own checks: its mode rule,
    // then the skill it lacks.
    auto own = send("POST", current, intruder);
    // The precheck is asked directly what it would say, because its answer can depend on the app
    // and differs between routes. Where it objects, its status takes precedence over the missing
    // skill.
    if (route.precheck && route.precheck("intrusa")) {
      // A skill that is always on has no such refusal, and what "{}" leads to then depends on the
      // route, so nothing is asserted for it.
      EXPECT_EQ(own.status, route.precheck("intrusa")->status) << word;
    } else if (!skill->alwaysOn) {
      EXPECT_EQ(own.status, 403) << word;
      EXPECT_EQ(own.body, fmt::format("este app não tem a habilidade {} habilitada\n", skill->name)) << word;
    }

    // The app itself gets past every identity check to its body's.
    auto admitted = send("POST", current, made_.secretHeader("dono"), "não é json");
    if (route.precheck && route.precheck("dono")) {
      EXPECT_EQ(admitted.status, route.precheck("dono")->status) << word;
    } else {
      EXPECT_EQ(admitted.status, 400) << word;
      // Routes marked unaccented spell their texts without accents, so the expected prefix has to
      // follow the route.
      EXPECT_TRUE(admitted.body.starts_with(route.unaccented ? "json invalido: " : "json inválido: "))
          << word << ": " << admitted.body;
    }
  }
  EXPECT_EQ(made_.jobs->size(), 0u);
}

TEST_F(SkillIdentity, AJobIsReadOnlyWithItsOwnAppsSecret) {
  // Put straight into the table, so no skill runs and the job stays as it was made.
  auto job = made_.jobs->create("dono", "smtp", "Solicitação recebida.");
  ASSERT_TRUE(job) << job.error().text();
  const std::string poll = "/__quorvel__/api/skills/jobs/" + job->id;
  const std::string intruder = made_.secretHeader("intrusa");
  struct Case {
    const char* name;
    std::string target, headers;
    int status;
    std::string answer;
  };
  // Another app's secret alone gets 404, as for a job that does not exist. Once the request also
  // names dono, the conflict of names is found first and gives 403. In the last row the secret is
  // right and only the origin is wrong.
  const Case cases[] = {
      {"no secret", poll, "", 403, kNoSecret},
      {"no secret, naming it", poll + "?app_id=dono", "X-Quorvel-App-ID: dono\r\n", 403, kNoSecret},
      {"an unknown secret", poll, std::string(kAppSecretHeader) + ": " + std::string(64, '1') + "\r\n", 403, kBadSecret},
      {"another app's secret", poll, intruder, 404, "processamento não encontrado\n"},
      {"another app's secret naming it", poll + "?app_id=dono", intruder, 403, kIntruder},
      {"another app's secret, its Referer", poll, intruder + referer("dono"), 403, kIntruder},
      {"a page of another site", poll, made_.secretHeader("dono") + "Origin: https://evil.example\r\n", 403,
       "origem não permitida\n"},
  };
  for (const auto& c : cases) {
    auto r = send("GET", c.target, c.headers, "");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // The same address with the right secret succeeds, so the refusals above were not due to a
  // missing job.
  auto own = send("GET", poll, made_.secretHeader("dono"), "");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("\"app_id\":\"dono\""), std::string::npos) << own.body;
}

}  // namespace
}  // namespace quorvel
