#include "core/local_app_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <httplib.h>

#include "core/app_serving.h"
#include "core/ascii.h"
#include "core/build_settings.h"
#include "core/elastic_task_queue.h"
#include "core/fixed_port.h"
#include "core/identifier.h"
#include "core/json.h"
#include "core/skill_api.h"
#include "core/skill_catalogue.h"
#include "platform/port_owner.h"
#include "skills/skill_routes.h"

namespace quorvel {

namespace {

// The callbacks reach into the App, which is gone once the server object is:
// the object's end waits for the calls in progress and refuses later ones.
class CallGate {
 public:
  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  }
  void closeAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

template <class R, class... A>
void guard(std::function<R(A...)>& f, const std::shared_ptr<CallGate>& gate, std::function<R(A...)> gone) {
  if (!f) return;
  f = [inner = std::move(f), gate, gone = std::move(gone)](A... args) -> R {
    if (!gate->enter()) return gone(std::forward<A>(args)...);
    struct Leave {
      CallGate& g;
      ~Leave() { g.leave(); }
    } leave{*gate};
    return inner(std::forward<A>(args)...);
  };
}

constexpr std::string_view kNoApp = "servidor do Quorvel indisponível";

LocalServerDeps guardDeps(LocalServerDeps d, const std::shared_ptr<CallGate>& gate) {
  guard(d.appHasSkill, gate, {[](std::string_view, std::string_view) -> Result<bool> {
          return fail("runtime do Quorvel indisponível");
        }});
  guard(d.phpAppBaseURL, gate, {[](std::string_view) -> Result<std::string> { return fail(std::string(kNoApp)); }});
  guard(d.repairPHPEntry, gate, {[](const std::filesystem::path&) -> Status { return ok(); }});
  guard(d.ensureServedAppDataServer, gate, {[](std::string_view, std::string_view) {}});
  guard(d.hotkeyBridgeEnabled, gate, {[](std::string_view) { return false; }});
  guard(d.remoteApps, gate, {[] { return std::vector<RemoteAppOrigin>{}; }});
  guard(d.dataServerOrigins, gate, {[] { return std::vector<std::string>{}; }});
  for (RouteHandler* slot : {&d.routes.backupGeneralPage, &d.routes.restoreGeneralPage, &d.routes.backupPage,
                             &d.routes.restorePage, &d.routes.backupGeneralAPI, &d.routes.restoreDataGeneralAPI,
                             &d.routes.backupAPI, &d.routes.restoreDataAPI, &d.routes.dataServerConfig,
                             &d.routes.dataServerRequest})
    guard(*slot, gate, {[](HttpExchange& ex) { answerText(ex.res, 502, kNoApp); }});
  return d;
}

}  // namespace

struct LocalAppServer::State {
  explicit State(LocalServerDeps d) : deps(guardDeps(std::move(d), gate)) {}

  const std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
  const LocalServerDeps deps;
  mutable std::mutex mu;  // server, baseURL, appsRoot
  std::shared_ptr<httplib::Server> server;
  std::string baseURL;
  std::filesystem::path appsRoot;
  // Read by every request for the Host check; set before the server starts.
  std::atomic<int> port{0};
  // The socket the library last made to listen on; its queue is widened after the bind.
  std::atomic<int> listenSocket{-1};
  const std::shared_ptr<SkillJobTable> jobs = std::make_shared<SkillJobTable>();

  void handle(HttpExchange& ex);
  void route(HttpExchange& ex);
  bool hostAllowed(const httplib::Request& req) const;
};

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr auto kTakeoverWait = std::chrono::seconds(4);
constexpr auto kTakeoverRetry = std::chrono::milliseconds(150);

void callSlot(const RouteHandler& slot, HttpExchange& ex) {
  if (slot) slot(ex);
  else answerText(ex.res, 404, kNotFound);
}

std::shared_ptr<httplib::Server> makeServer(const std::shared_ptr<LocalAppServer::State>& state) {
  auto server = std::make_shared<httplib::Server>();
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second
  // process bind the same port beside the first instead of finding it taken.
  server->set_socket_options([weak = std::weak_ptr<LocalAppServer::State>(state)](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (auto s = weak.lock()) s->listenSocket = sock;
  });
  server->new_task_queue = [] { return new ElasticTaskQueue(); };
  server->set_read_timeout(8, 0);
  server->set_keep_alive_max_count(1u << 30);
  server->set_keep_alive_timeout(5);
  server->set_tcp_nodelay(true);
  server->set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  std::weak_ptr<LocalAppServer::State> weak = state;
  // Requests without a body are answered here, before the library's own
  // pattern routing; those that carry one come back through the handlers
  // below, which hand the body reader on.
  server->set_pre_routing_handler([weak](const httplib::Request& req, httplib::Response& res) {
    auto s = weak.lock();
    if (!s) return httplib::Server::HandlerResponse::Unhandled;
    if (!s->hostAllowed(req)) {
      // Pages of other sites can reach loopback through a name that resolves
      // here (DNS rebinding); only the server's own names are answered.
      answerText(res, 403, "host não permitido");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string& m = req.method;
    if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") return httplib::Server::HandlerResponse::Unhandled;
    HttpExchange ex(req, res);
    s->handle(ex);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [weak](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    if (auto s = weak.lock()) {
      HttpExchange ex(req, res, &reader);
      s->handle(ex);
    }
  };
  // Any path at all, line ends included (a decoded path may hold them).
  const std::string anyPath = "[\\s\\S]*";
  server->Post(anyPath, withBody);
  server->Put(anyPath, withBody);
  server->Patch(anyPath, withBody);
  server->Delete(anyPath, withBody);
  return server;
}

bool waitListenLocalServer(httplib::Server& server, int port) {
  const auto deadline = std::chrono::steady_clock::now() + kTakeoverWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.bind_to_port("127.0.0.1", port)) return true;
    std::this_thread::sleep_for(kTakeoverRetry);
  }
  return false;
}

}  // namespace

std::string statusAnswerJson() {
  OrderedJson status;
  status["app_id"] = settings::kProductAppID;
  status["version"] = settings::kProductVersion;
  return dumpJson(status);
}

bool LocalAppServer::State::hostAllowed(const httplib::Request& req) const {
  const std::string host = lowerASCII(trimSpace(req.get_header_value("Host")));
  const int p = port.load();
  return host == fmt::format("127.0.0.1:{}", p) || host == fmt::format("localhost:{}", p);
}

void LocalAppServer::State::handle(HttpExchange& ex) {
  if (!ex.res.has_header("X-Content-Type-Options")) ex.res.set_header("X-Content-Type-Options", "nosniff");
  route(ex);
}

void LocalAppServer::State::route(HttpExchange& ex) {
  const std::string_view path = ex.req.path;
  const auto& r = deps.routes;
  if (path == "/__quorvel__/status") return answerJsonText(ex.res, 200, statusAnswerJson());
  if (path.starts_with("/apps/")) return serveApp(ex, appsRoot, deps);
  if (path == "/__quorvel__/backup-general") return callSlot(r.backupGeneralPage, ex);
  if (path == "/__quorvel__/restore-general") return callSlot(r.restoreGeneralPage, ex);
  if (path.starts_with("/__quorvel__/backup/")) return callSlot(r.backupPage, ex);
  if (path.starts_with("/__quorvel__/restore/")) return callSlot(r.restorePage, ex);
  if (path == "/__quorvel__/api/backup-general") return callSlot(r.backupGeneralAPI, ex);
  if (path == "/__quorvel__/api/restore-data-general") return callSlot(r.restoreDataGeneralAPI, ex);
  if (path.starts_with("/__quorvel__/api/backup/")) return callSlot(r.backupAPI, ex);
  if (path.starts_with("/__quorvel__/api/restore-data/")) return callSlot(r.restoreDataAPI, ex);
  if (path == "/__quorvel__/api/data-server/config") return callSlot(r.dataServerConfig, ex);
  if (path == "/__quorvel__/api/data-server/request") return callSlot(r.dataServerRequest, ex);
  if (path.starts_with("/__quorvel__/api/skills/")) {
    std::string base;
    {
      std::lock_guard lock(mu);
      base = baseURL;
    }
    const SkillAPIContext ctx{deps, deps.skillRoutes.empty() ? skillRoutes() : deps.skillRoutes, jobs, port.load(),
                              std::move(base)};
    return handleSkillAPI(ex, ctx);
  }
  answerText(ex.res, 404, kNotFound);
}

LocalAppServer::LocalAppServer(LocalServerDeps deps) : state_(std::make_shared<State>(std::move(deps))) {}

LocalAppServer::~LocalAppServer() {
  Close();
  state_->gate->closeAndWait();
}

Status LocalAppServer::Start(const std::filesystem::path& appsRoot, int port) {
  std::lock_guard lock(state_->mu);
  if (state_->server || !trimSpace(state_->baseURL).empty()) return ok();
  if (port < 1) port = settings::kDefaultPort;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  auto server = makeServer(state_);
  state_->port = port;
  if (!server->bind_to_port("127.0.0.1", port)) {
    const Error firstError = diagnoseLoopbackListen(port);
    if (probeExistingQuorvelServer(base)) {
      state_->appsRoot = appsRoot;
      state_->baseURL = base;
      return ok();
    }
    bool tookOver = false;
    QuorvelServerInfo info;
    if (probeQuorvelServerInfo(base, info) && info.version != settings::kProductVersion) {
      const int pid = lookupListenerPID(port);
      if (pid > 0 && pid != static_cast<int>(::getpid()) && terminateProcessByPID(pid))
        tookOver = waitListenLocalServer(*server, port);
    }
    if (!tookOver) {
      state_->port = 0;
      return fail(buildFixedPortUnavailableError(port, firstError).toError());
    }
  }
  // The library listens with a queue of five: a page opening its connections
  // at once overflowed it, and every dropped handshake cost a retransmission
  // (200 ms and more). Listening again on the bound socket only sets the queue.
  ::listen(state_->listenSocket, SOMAXCONN);
  // Resolved once, so that serving a file needs no link on the way to it.
  std::error_code ec;
  auto realRoot = std::filesystem::canonical(appsRoot, ec);
  state_->appsRoot = ec ? appsRoot : realRoot;
  state_->baseURL = base;
  state_->server = server;
  // The thread keeps the server alive until its loop ends, so Close never
  // waits for requests in progress.
  std::thread([server] { server->listen_after_bind(); }).detach();
  // A stop that comes before the loop runs would be lost.
  for (int i = 0; i < 1000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ok();
}

void LocalAppServer::Close() {
  std::shared_ptr<httplib::Server> server;
  {
    std::lock_guard lock(state_->mu);
    server = std::move(state_->server);
    state_->server.reset();
    state_->baseURL.clear();
  }
  if (server) server->stop();
}

std::string LocalAppServer::BaseURL() const {
  std::lock_guard lock(state_->mu);
  return state_->baseURL;
}

SkillJob LocalAppServer::createSkillJob(std::string_view appID, std::string_view skill, std::string_view message) {
  return state_->jobs->create(appID, skill, message);
}

void LocalAppServer::finishSkillJob(std::string_view id, std::string_view status, std::string_view message,
                                    OrderedJson result) {
  state_->jobs->finish(id, status, message, std::move(result));
}

std::optional<SkillJob> LocalAppServer::getSkillJob(std::string_view id) const { return state_->jobs->get(id); }

std::shared_ptr<SkillJobTable> LocalAppServer::skillJobs() const { return state_->jobs; }

bool LocalAppServer::serving() const {
  std::lock_guard lock(state_->mu);
  return state_->server != nullptr;
}

}  // namespace quorvel
