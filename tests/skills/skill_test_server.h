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
};

inline SkillTestServer makeSkillTestServer(SkillApiDeps deps, LocalServerDeps serverDeps = {}) {
  auto live = std::make_shared<LocalAppServer*>(nullptr);
  if (deps.routes.empty()) deps.routes = skillRoutes();
  deps.port = [live] { return *live ? (*live)->port() : 0; };
  deps.baseURL = [live] { return *live ? (*live)->BaseURL() : std::string(); };
  auto api = std::make_shared<const SkillApi>(std::move(deps));
  SkillTestServer out;
  out.jobs = api->jobs();
  out.api = api;
  serverDeps.routes.push_back(skillServerRoute(api));
  out.server = std::make_unique<LocalAppServer>(std::move(serverDeps));
  *live = out.server.get();
  return out;
}

}  // namespace quorvel::test
