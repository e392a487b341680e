#include "core/server/local_app_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <httplib.h>

#include "base/in_flight_gate.h"
#include "core/server/app_serving.h"
#include "base/ascii.h"
#include "base/build_settings.h"
#include "core/server/elastic_task_queue.h"
#include "core/server/fixed_port.h"
#include "base/identifier.h"
#include "base/json.h"
#include "platform/port_owner.h"

namespace quorvel {

namespace {

template <class R, class... A>
void guard(std::function<R(A...)>& f, const std::shared_ptr<InFlightGate>& gate, std::function<R(A...)> gone) {
  if (!f) return;
  f = [inner = std::move(f), gate, gone = std::move(gone)](A... args) -> R {
    InFlightGate::Pass pass(*gate);
    if (!pass.entered()) return gone(std::forward<A>(args)...);
    return inner(std::forward<A>(args)...);
  };
}

constexpr std::string_view kNoApp = "servidor do Quorvel indisponível";

// The callbacks reach into the App, which is gone once the server object is:
// the object's end waits for the calls in progress and refuses later ones.
LocalServerDeps guardDeps(LocalServerDeps d, const std::shared_ptr<InFlightGate>& gate) {
  auto& h = d.serving;
  guard(h.phpAppBaseURL, gate, {[](std::string_view) -> Result<std::string> { return fail(std::string(kNoApp)); }});
  guard(h.repairPHPEntry, gate, {[](const std::filesystem::path&) -> Status { return ok(); }});
  guard(h.appPageRequested, gate, {[](std::string_view, std::string_view) {}});
  guard(h.pageBridgeEnabled, gate, {[](std::string_view) { return false; }});
  for (auto& route : d.routes) guard(route.handler, gate, {[](HttpExchange& ex) { answerText(ex.res, 502, kNoApp); }});
  return d;
}

}  // namespace

struct LocalAppServer::State {
  explicit State(LocalServerDeps d) : deps(guardDeps(std::move(d), gate)) {}

  const std::shared_ptr<InFlightGate> gate = std::make_shared<InFlightGate>();
  const LocalServerDeps deps;
  mutable std::mutex mu;  // server, baseURL, appsRoot
  std::shared_ptr<httplib::Server> server;
  std::string baseURL;
  std::filesystem::path appsRoot;
  // Read by every request for the Host check; set before the server starts.
  std::atomic<int> port{0};
  // The socket the library last made to listen on; its queue is widened after the bind.
  std::atomic<int> listenSocket{-1};

  void handle(HttpExchange& ex);
  void route(HttpExchange& ex);
  bool hostAllowed(const httplib::Request& req) const;
};

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr auto kTakeoverWait = std::chrono::seconds(4);
constexpr auto kTakeoverRetry = std::chrono::milliseconds(150);
// How long the system keeps a closed connection's port (TIME_WAIT).
constexpr auto kHeldPortWait = std::chrono::seconds(60);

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

// Tries to bind until the limit, or until `pointless` says waiting cannot help.
bool waitListenLocalServer(httplib::Server& server, int port, std::chrono::steady_clock::duration limit,
                           const std::function<bool()>& pointless = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.bind_to_port("127.0.0.1", port)) return true;
    if (pointless && pointless()) return false;
    std::this_thread::sleep_for(kTakeoverRetry);
  }
  return false;
}

void logLine(const LocalServerDeps& deps, const std::string& line) {
  if (deps.log) return deps.log(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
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
  if (path == "/__quorvel__/status") return answerJsonText(ex.res, 200, statusAnswerJson());
  if (path.starts_with("/apps/")) return serveApp(ex, appsRoot, deps.serving);
  for (const auto& r : deps.routes) {
    const bool below = r.path.ends_with('/');
    if (below ? path.starts_with(r.path) : path == r.path) return r.handler(ex);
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
  bool bound = server->bind_to_port("127.0.0.1", port);
  const Error firstError = bound ? Error("") : diagnoseLoopbackListen(port);
  // The fixed port lies in the range the system hands out for outgoing
  // connections: a client socket, or one in TIME_WAIT, can hold it with no
  // process listening. TIME_WAIT ends within a minute.
  if (!bound && classifyListenError(firstError) == FixedPortErrorKind::inUse && !portHasListener(port)) {
    logLine(state_->deps, fmt::format("local server: port {} is held by a connection with no listener (a client "
                                      "socket or TIME_WAIT); retrying for up to {} s",
                                      port, kHeldPortWait.count()));
    bound = waitListenLocalServer(*server, port, kHeldPortWait, [port] { return portHasListener(port); });
  }
  if (!bound) {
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
        tookOver = waitListenLocalServer(*server, port, kTakeoverWait);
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

int LocalAppServer::port() const { return state_->port.load(); }

bool LocalAppServer::serving() const {
  std::lock_guard lock(state_->mu);
  return state_->server != nullptr;
}

}  // namespace quorvel
