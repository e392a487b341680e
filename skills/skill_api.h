#pragma once
// Everything below "/__quorvel__/api/skills/": submissions to the skill routes
// and polls of their jobs.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <functional>
#include <vector>

#include "core/server/http_exchange.h"
#include "core/server/local_app_server.h"
#include "skills/skill_jobs.h"
#include "skills/skill_route.h"

namespace quorvel {

// A configured remote app: its pages may use the skills, for this app only.
struct RemoteAppOrigin {
  std::string appID;
  std::string url;
};

// What the skill interface needs of the rest of the program; App fills it in.
struct SkillApiDeps {
  // Whether the app may use the skill key; unset when no App stands behind the server.
  std::function<Result<bool>(std::string_view appID, std::string_view skillKey)> appHasSkill;
  // The configured remote apps and the origins of this program's running data
  // servers: pages there may submit skill jobs.
  std::function<std::vector<RemoteAppOrigin>()> remoteApps;
  std::function<std::vector<std::string>()> dataServerOrigins;
  // The skill route table.
  std::span<const SkillRoute> routes;
  SkillServices services;
  // The local server the routes are served on: its port and its address.
  std::function<int()> port;
  std::function<std::string()> baseURL;
};

struct SkillSubmissionTarget {
  std::string appID;  // empty when no valid app was named or inferred
  std::string route;
  bool submission = false;
};
SkillSubmissionTarget resolveSkillSubmissionTarget(const httplib::Request& req);

// What one request of the skill interface works with: the dependencies, the
// job table, the server's port and its address.
struct SkillAPIContext {
  const SkillApiDeps& deps;
  std::span<const SkillRoute> routes;
  std::shared_ptr<SkillJobTable> jobs;
  int port = 0;
  std::string baseURL;
};

void handleSkillAPI(HttpExchange& ex, const SkillAPIContext& ctx);

// None when the app may use the key; "este app não tem a habilidade %s habilitada" when not.
Status ensureSkillEnabled(const SkillApiDeps& deps, std::string_view appID, std::string_view key,
                          std::string_view name);

// The skill interface of one server: its job table and its route below
// "/__quorvel__/api/skills/".
class SkillApi {
 public:
  explicit SkillApi(SkillApiDeps deps) : deps_(std::move(deps)) {}
  void handle(HttpExchange& ex) const;
  const std::shared_ptr<SkillJobTable>& jobs() const { return jobs_; }

 private:
  SkillApiDeps deps_;
  std::shared_ptr<SkillJobTable> jobs_ = std::make_shared<SkillJobTable>();
};

// The skill interface as a server route; the route keeps it alive.
ServerRoute skillServerRoute(std::shared_ptr<const SkillApi> api);

}  // namespace quorvel
