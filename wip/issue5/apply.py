import re
root='/work/wt/server/'
p=root+'core/local_app_server.h'
s=open(p).read()
s=s.replace('''#include <memory>
#include <string>''','''#include <memory>
#include <span>
#include <string>''')
s=s.replace('''#include "core/http_exchange.h"
''','''#include "core/http_exchange.h"
#include "core/skill_jobs.h"
#include "skills/skill_route.h"
''')
s=s.replace('''struct DistributionRuntime;
''','''struct DistributionRuntime;
class Database;

// A configured remote app: its pages may use the skills, for this app only.
struct RemoteAppOrigin {
  std::string appID;
  std::string url;
};
''')
s=s.replace('''  RouteHandler dataServerRequest;      // /__quorvel__/api/data-server/request
  RouteHandler skills;                 // /__quorvel__/api/skills/...
''','''  RouteHandler dataServerRequest;      // /__quorvel__/api/data-server/request
''')
s=s.replace('''  const DistributionRuntime* distribution = nullptr;
  LocalServerRoutes routes;''','''  // The configured remote apps and the origins of this program's running data
  // servers: pages there may submit skill jobs.
  std::function<std::vector<RemoteAppOrigin>()> remoteApps;
  std::function<std::vector<std::string>()> dataServerOrigins;
  // The skill route table; empty means the program's own.
  std::span<const SkillRoute> skillRoutes;
  SkillServices skillServices;
  const DistributionRuntime* distribution = nullptr;
  LocalServerRoutes routes;''')
s=s.replace('''  // Whether this process runs the server (not another process's).
  bool serving() const;
''','''  // Whether this process runs the server (not another process's).
  bool serving() const;

  // The job table, for the skills that record jobs of their own.
  SkillJob createSkillJob(std::string_view appID, std::string_view skill, std::string_view message);
  void finishSkillJob(std::string_view id, std::string_view status, std::string_view message, OrderedJson result);
  std::optional<SkillJob> getSkillJob(std::string_view id) const;
  std::shared_ptr<SkillJobTable> skillJobs() const;
''')
s=s.replace('''// The status answer's JSON text (no line end).
std::string statusAnswerJson();''','''// The status answer's JSON text (no line end).
std::string statusAnswerJson();

// The port of server/preferred_port: an unreadable, zero or negative value means 49219.
int preferredLocalServerPort(std::string_view configValue);
int preferredLocalServerPort(Database& db);
// AppHasSkill of the catalogue, for LocalServerDeps::appHasSkill.
std::function<Result<bool>(std::string_view, std::string_view)> appHasSkillFrom(Database& db,
                                                                                const DistributionRuntime* runtime);''')
s=s.replace('#include <filesystem>\n','#include <filesystem>\n#include <optional>\n')
open(p,'w').write(s)

p=root+'core/local_app_server.cpp'
s=open(p).read()
s=s.replace('''#include "core/json.h"
''','''#include "core/database.h"
#include "core/json.h"
#include "core/skill_api.h"
#include "core/skill_catalogue.h"
#include "skills/skill_routes.h"
''')
s=s.replace('''  std::atomic<int> port{0};
''','''  std::atomic<int> port{0};
  const std::shared_ptr<SkillJobTable> jobs = std::make_shared<SkillJobTable>();
''')
s=s.replace('''  if (path.starts_with("/__quorvel__/api/skills/")) return callSlot(r.skills, ex);''','''  if (path.starts_with("/__quorvel__/api/skills/")) {
    std::string base;
    {
      std::lock_guard lock(mu);
      base = baseURL;
    }
    const SkillAPIContext ctx{deps, deps.skillRoutes.empty() ? skillRoutes() : deps.skillRoutes, jobs, port.load(),
                              std::move(base)};
    return handleSkillAPI(ex, ctx);
  }''')
s=s.replace('''bool LocalAppServer::serving() const {''','''SkillJob LocalAppServer::createSkillJob(std::string_view appID, std::string_view skill, std::string_view message) {
  return state_->jobs->create(appID, skill, message);
}

void LocalAppServer::finishSkillJob(std::string_view id, std::string_view status, std::string_view message,
                                    OrderedJson result) {
  state_->jobs->finish(id, status, message, std::move(result));
}

std::optional<SkillJob> LocalAppServer::getSkillJob(std::string_view id) const { return state_->jobs->get(id); }

std::shared_ptr<SkillJobTable> LocalAppServer::skillJobs() const { return state_->jobs; }

int preferredLocalServerPort(std::string_view configValue) {
  std::string_view text = trimSpace(configValue);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port <= 0)
    return settings::kDefaultPort;
  return port;
}

int preferredLocalServerPort(Database& db) {
  auto value = db.getConfig("server", "preferred_port");
  return preferredLocalServerPort(value ? *value : std::string());
}

std::function<Result<bool>(std::string_view, std::string_view)> appHasSkillFrom(Database& db,
                                                                                const DistributionRuntime* runtime) {
  return [&db, runtime](std::string_view appID, std::string_view key) { return AppHasSkill(db, runtime, appID, key); };
}

bool LocalAppServer::serving() const {''')
s=s.replace('#include <atomic>\n','#include <atomic>\n#include <charconv>\n')
open(p,'w').write(s)
