#pragma once
// A local server carrying only the skill interface, registered as the skills
// module registers it, with its job table at hand.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "core/server/app_secrets.h"
#include "core/server/local_app_server.h"
#include "skills/road/skill_api.h"
#include "skills/road/skill_routes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel::test {

struct SkillTestServer {
  std::unique_ptr<LocalAppServer> server;
  std::shared_ptr<SkillJobTable> jobs;
  std::shared_ptr<const SkillApi> api;
  // The program's own skill routes, when the deps named none.
  std::shared_ptr<const std::vector<SkillRoute>> routes;
  // The apps' secrets, in a folder of the server's own when the deps named none.
  std::shared_ptr<TempDir> secretsFolder;
  std::shared_ptr<const AppSecrets> secrets;
  int port = 0;  // set by startSkillTestServer

  // The header line an app's own page sends: its secret.
  std::string secretHeader(std::string_view app) const {
    auto secret = secrets->secretOf(app);
    return secret ? std::string(kAppSecretHeader) + ": " + *secret + "\r\n" : std::string();
  }
};

inline SkillTestServer makeSkillTestServer(SkillApiDeps deps, LocalServerDeps serverDeps = {}, SkillsDeps skills = {}) {
  auto live = std::make_shared<LocalAppServer*>(nullptr);
  SkillTestServer out;
  if (!deps.secrets) {
    out.secretsFolder = std::make_shared<TempDir>();
    deps.secrets = std::make_shared<const AppSecrets>(out.secretsFolder->path() / "app-secrets");
  }
  out.secrets = deps.secrets;
  if (deps.routes.empty()) {
    // The server's own port is the program's, as App wires it.
    if (!skills.ownServerPorts)
      skills.ownServerPorts = [live] { return std::vector<int>{*live ? (*live)->port() : 0}; };
    out.routes = std::make_shared<const std::vector<SkillRoute>>(skillRoutes(skills));
    deps.routes = *out.routes;
  }
  deps.port = [live] { return *live ? (*live)->port() : 0; };
  deps.baseURL = [live] { return *live ? (*live)->BaseURL() : std::string(); };
  auto api = std::make_shared<const SkillApi>(std::move(deps));
  out.jobs = api->jobs();
  out.api = api;
  ServerRoute route = skillServerRoute(api);
  // The server keeps the routes the interface serves.
  route.handler = [handler = std::move(route.handler), keep = out.routes](HttpExchange& ex) { handler(ex); };
  serverDeps.routes.push_back(std::move(route));
  out.server = std::make_unique<LocalAppServer>(std::move(serverDeps));
  *live = out.server.get();
  return out;
}

// The app's own page's submission to its route.
inline RawResponse submitSkill(const SkillTestServer& s, std::string_view app, std::string_view route,
                               std::string_view body) {
  return rawSend(s.port, "POST", "/__quorvel__/api/skills/" + std::string(app) + "/" + std::string(route) + "/submit",
                 body, "Content-Type: application/json\r\n" + s.secretHeader(app));
}

// The job an accepted submission of the app started, once it is no longer
// pending; null when there is none or it is still pending after a minute.
inline Json finishedSkillJob(const SkillTestServer& s, std::string_view app, const RawResponse& accepted) {
  auto answer = parseJson(accepted.body);
  if (!answer || !answer->contains("id")) return nullptr;
  const std::string id = (*answer)["id"];
  Json done = nullptr;
  eventually([&] {
    auto job = parseJson(rawGet(s.port, "/__quorvel__/api/skills/jobs/" + id, s.secretHeader(app)).body);
    if (!job || (*job)["status"] == "pending") return false;
    done = *job;
    return true;
  }, std::chrono::seconds(60), std::chrono::milliseconds(10));
  return done;
}

}  // namespace quorvel::test
