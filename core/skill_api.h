#pragma once
// Everything below "/__quorvel__/api/skills/": submissions to the skill routes
// and polls of their jobs.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/http_exchange.h"
#include "core/skill_jobs.h"
#include "skills/skill_route.h"

namespace quorvel {

struct LocalServerDeps;

struct SkillSubmissionTarget {
  std::string appID;  // empty when no valid app was named or inferred
  std::string route;
  bool submission = false;
};
SkillSubmissionTarget resolveSkillSubmissionTarget(const httplib::Request& req);

// What the skill interface works with: the server's dependencies, its job
// table, its port and its address.
struct SkillAPIContext {
  const LocalServerDeps& deps;
  std::span<const SkillRoute> routes;
  std::shared_ptr<SkillJobTable> jobs;
  int port = 0;
  std::string baseURL;
};

void handleSkillAPI(HttpExchange& ex, const SkillAPIContext& ctx);

// None when the app may use the key; "este app não tem a habilidade %s habilitada" when not.
Status ensureSkillEnabled(const LocalServerDeps& deps, std::string_view appID, std::string_view key,
                          std::string_view name);

}  // namespace quorvel
