#pragma once
// The loopback HTTP server of a process on the fixed port: app pages, the
// status route, the reserved routes of the other subsystems and the skill
// interface. The first process that binds the port serves every window; a
// later one of the same version uses its address.
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http_exchange.h"
#include "core/skill_jobs.h"
#include "skills/skill_route.h"

namespace quorvel {

struct DistributionRuntime;

// A configured remote app: its pages may use the skills, for this app only.
struct RemoteAppOrigin {
  std::string appID;
  std::string url;
};

// Handlers of routes that other subsystems own; an empty one answers 404.
struct LocalServerRoutes {
  RouteHandler backupGeneralPage;      // /__quorvel__/backup-general
  RouteHandler restoreGeneralPage;     // /__quorvel__/restore-general
  RouteHandler backupPage;             // /__quorvel__/backup/...
  RouteHandler restorePage;            // /__quorvel__/restore/...
  RouteHandler backupGeneralAPI;       // /__quorvel__/api/backup-general
  RouteHandler restoreDataGeneralAPI;  // /__quorvel__/api/restore-data-general
  RouteHandler backupAPI;              // /__quorvel__/api/backup/...
  RouteHandler restoreDataAPI;         // /__quorvel__/api/restore-data/...
  RouteHandler dataServerConfig;       // /__quorvel__/api/data-server/config
  RouteHandler dataServerRequest;      // /__quorvel__/api/data-server/request
};

// What the server needs of the rest of the program; App fills it in. A
// missing answer means the subsystem is not there (yet).
struct LocalServerDeps {
  // Whether the app may use the skill key; unset when no App stands behind the server.
  std::function<Result<bool>(std::string_view appID, std::string_view skillKey)> appHasSkill;
  // The loopback base address of the app's PHP server, starting one when none answers.
  std::function<Result<std::string>(std::string_view appID)> phpAppBaseURL;
  // Puts the metadata header of a PHP app's entry file right before it is served.
  std::function<Status(const std::filesystem::path& indexPHP)> repairPHPEntry;
  // Starts the data server of an app in data-server mode when its entry page is asked for.
  std::function<void(std::string_view appID, std::string_view rest)> ensureServedAppDataServer;
  // Whether the app's HTML pages get the global-hotkey bridge.
  std::function<bool(std::string_view appID)> hotkeyBridgeEnabled;
  // The configured remote apps and the origins of this program's running data
  // servers: pages there may submit skill jobs.
  std::function<std::vector<RemoteAppOrigin>()> remoteApps;
  std::function<std::vector<std::string>()> dataServerOrigins;
  // The skill route table; empty means the program's own.
  std::span<const SkillRoute> skillRoutes;
  SkillServices skillServices;
  const DistributionRuntime* distribution = nullptr;
  LocalServerRoutes routes;
};

class LocalAppServer {
 public:
  explicit LocalAppServer(LocalServerDeps deps = {});
  ~LocalAppServer();
  LocalAppServer(const LocalAppServer&) = delete;
  LocalAppServer& operator=(const LocalAppServer&) = delete;

  // Serves the port, or uses the server of another process of this version on
  // it, or takes it over from another version; never moves to another port.
  Status Start(const std::filesystem::path& appsRoot, int port);
  // Stops this process's server at once (requests in progress are not awaited).
  void Close();
  // "http://127.0.0.1:<port>" of the server in use, or empty.
  std::string BaseURL() const;
  // Whether this process runs the server (not another process's).
  bool serving() const;

  // The job table, for the skills that record jobs of their own.
  SkillJob createSkillJob(std::string_view appID, std::string_view skill, std::string_view message);
  void finishSkillJob(std::string_view id, std::string_view status, std::string_view message, OrderedJson result);
  std::optional<SkillJob> getSkillJob(std::string_view id) const;
  std::shared_ptr<SkillJobTable> skillJobs() const;

  struct State;

 private:
  // Requests and jobs may outlive this object by a moment; they hold the state.
  std::shared_ptr<State> state_;
};

// The status answer's JSON text (no line end).
std::string statusAnswerJson();

}  // namespace quorvel
