#pragma once
// Everything below "/__quorvel__/api/skills/": submissions to the skill routes
// and polls of their jobs.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <functional>
#include <vector>

#include "core/server/app_secrets.h"
#include "core/server/http_exchange.h"
#include "core/server/local_app_server.h"
#include "skills/road/allowed_origins.h"
#include "skills/road/skill_jobs.h"
#include "core/skill/skill_route.h"

namespace quorvel {

// What the skill interface needs of the rest of the program; App fills it in.
struct SkillApiDeps {
  // Whether the app may use the skill key; unset when no App stands behind the server.
  std::function<Result<bool>(std::string_view appID, std::string_view skillKey)> appHasSkill;
  // The apps' secrets, the proof with which a request acts for an app; null:
  // none is known, and only the sites below act.
  std::shared_ptr<const AppSecrets> secrets;
  // The configured remote apps and the origins of this program's running data
  // servers: pages there may submit skill jobs for their own app.
  std::function<std::vector<RemoteAppOrigin>()> remoteApps;
  std::function<std::vector<PageOrigin>()> dataServerOrigins;
  // Differs whenever the two lists above may have changed (the catalogue's
  // change stamp); unset: they are read for every request.
  std::function<std::uint64_t()> originsVersion;
  // Where the jobs run; null: an executor of the interface's own.
  std::shared_ptr<Executor> executor;
  // The routes handle() serves (the skill server route of a module is given
  // the routes of every module instead).
  std::span<const SkillRoute> routes;
  SkillServices services;
  // The local server the routes are served on: its port and its address.
  std::function<int()> port;
  std::function<std::string()> baseURL;
  // The job table's bounds.
  SkillJobLimits jobLimits = {};
};

struct SkillSubmissionTarget {
  std::string appID;  // the app the path names; empty for "current" and for none
  std::string route;
  bool submission = false;
};
SkillSubmissionTarget resolveSkillSubmissionTarget(const HttpRequest& req);

// What one request of the skill interface works with: the dependencies, the
// job table, the server's port and its address, the origins it lets in, and
// where its jobs run.
struct SkillApiContext {
  const SkillApiDeps& deps;
  std::span<const SkillRoute> routes;
  std::shared_ptr<SkillJobTable> jobs;
  int port = 0;
  std::string baseURL;
  const AllowedOrigins* origins = nullptr;  // null: only the server's own pages
  const AppSecrets* secrets = nullptr;      // null: no secret is known
  SkillJobRunner* runner = nullptr;
  Executor* executor = nullptr;  // handed to the runs when the services name none
};

void handleSkillAPI(HttpExchange& ex, const SkillApiContext& ctx);

// None when the app may use the key; "este app não tem a habilidade %s habilitada" when not.
Status ensureSkillEnabled(const SkillApiDeps& deps, std::string_view appID, std::string_view key,
                          std::string_view name);

// The skill interface of one server: its job table and its route below
// "/__quorvel__/api/skills/".
class SkillApi {
 public:
  explicit SkillApi(SkillApiDeps deps);
  void handle(HttpExchange& ex) const { handle(ex, deps_.routes); }
  void handle(HttpExchange& ex, std::span<const SkillRoute> routes) const;
  // The skill routes' rule for a request's Origin, for other routes of app pages.
  PageOriginVerdict judgeOrigin(const HttpRequest& req) const;
  const std::shared_ptr<const AppSecrets>& secrets() const { return deps_.secrets; }
  const std::shared_ptr<SkillJobTable>& jobs() const { return jobs_; }
  // Jobs of the route running and waiting now.
  size_t runningJobs(std::string_view route) const { return runner_->running(route); }
  size_t waitingJobs(std::string_view route) const { return runner_->waiting(route); }
  // The origins let in changed in a way originsVersion does not show (a data
  // server started or stopped).
  void originSourcesChanged() const { origins_->invalidate(); }

 private:
  SkillApiDeps deps_;
  std::shared_ptr<SkillJobTable> jobs_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<SkillJobRunner> runner_;
  std::shared_ptr<AllowedOrigins> origins_;
};

// The skill interface as a server route; the route keeps it alive.
ServerRoute skillServerRoute(std::shared_ptr<const SkillApi> api);
// The same serving the routes given, which must outlive the route.
ServerRoute skillServerRoute(std::shared_ptr<const SkillApi> api, std::span<const SkillRoute> routes);

}  // namespace quorvel
