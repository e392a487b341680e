#pragma once
// A local server carrying only the skill interface, registered as the skills
// module registers it, with its job table at hand.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/server/local_app_server.h"
#include "skills/skill_api.h"
#include "skills/skill_routes.h"
#include "tests/support/http_test_client.h"

namespace quorvel::test {

struct SkillTestServer {
  std::unique_ptr<LocalAppServer> server;
  std::shared_ptr<SkillJobTable> jobs;
  std::shared_ptr<const SkillApi> api;
  // The program's own skill routes, when the deps named none.
  std::shared_ptr<const std::vector<SkillRoute>> routes;
  int port = 0;  // set by startSkillTestServer
};

inline SkillTestServer makeSkillTestServer(SkillApiDeps deps, LocalServerDeps serverDeps = {}, SkillsDeps skills = {}) {
  auto live = std::make_shared<LocalAppServer*>(nullptr);
  SkillTestServer out;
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

// A page's submission to the app's route.
inline RawResponse submitSkill(int port, std::string_view app, std::string_view route, std::string_view body) {
  return rawSend(port, "POST", "/__quorvel__/api/skills/" + std::string(app) + "/" + std::string(route) + "/submit",
                 body, "Content-Type: application/json\r\n");
}

// The job an accepted submission started, once it is no longer pending; null
// when there is none or it is still pending after ten seconds.
inline Json finishedSkillJob(int port, const RawResponse& accepted) {
  auto answer = parseJson(accepted.body);
  if (!answer || !answer->contains("id")) return nullptr;
  const std::string id = (*answer)["id"];
  for (int i = 0; i < 1000; ++i) {
    auto job = parseJson(rawGet(port, "/__quorvel__/api/skills/jobs/" + id).body);
    if (job && (*job)["status"] != "pending") return *job;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

}  // namespace quorvel::test
