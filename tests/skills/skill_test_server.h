#pragma once
// A local server carrying only the skill interface, registered as the skills
// module registers it, with its job table at hand.
#include <memory>

#include "core/server/local_app_server.h"
#include "skills/skill_api.h"
#include "skills/skill_routes.h"

namespace quorvel::test {

struct SkillTestServer {
  std::unique_ptr<LocalAppServer> server;
  std::shared_ptr<SkillJobTable> jobs;
  std::shared_ptr<const SkillApi> api;
  // The program's own skill routes, when the deps named none.
  std::shared_ptr<const std::vector<SkillRoute>> routes;
};

inline SkillTestServer makeSkillTestServer(SkillApiDeps deps, LocalServerDeps serverDeps = {}, SkillsDeps skills = {}) {
  auto live = std::make_shared<LocalAppServer*>(nullptr);
  SkillTestServer out;
  if (deps.routes.empty()) {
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

}  // namespace quorvel::test
