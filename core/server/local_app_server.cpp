#include "core/server/local_app_server.h"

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

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/http_engine.h"
#include "base/identifier.h"
#include "base/in_flight_gate.h"
#include "base/json.h"
#include "core/server/app_serving.h"
#include "core/server/fixed_port.h"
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
  guard(h.appPageRequested, gate, {[](std::string_view, std::string_view) {}});
  guard(h.pageScripts, gate, {[](std::string_view) { return std::string(); }});
  for (auto& route : d.routes) guard(route.handler, gate, {[](HttpExchange& ex) { answerText(ex.res, 502, kNoApp); }});
  for (auto& entry : d.appEntries)
    guard(entry.serve, gate, {[](HttpExchange& ex, const AppEntryRequest&) { answerText(ex.res, 502, kNoApp); }});
  return d;
}

// The Host values a server on a port answers to.
struct OwnHosts {
  std::string loopback, localhost;
  explicit OwnHosts(int port)
      : loopback(fmt::format("127.0.0.1:{}", port)), localhost(fmt::format("localhost:{}", port)) {}
  bool allow(const HttpRequest& req) const {
    const std::string host = lowerASCII(trimSpace(req.headers.get("Host")));
    return host == loopback || host == localhost;
  }
};

}  // namespace

struct LocalAppServer::State {
  explicit State(LocalServerDeps d) : deps(guardDeps(std::move(d), gate)) {}

  const std::shared_ptr<InFlightGate> gate = std::make_shared<InFlightGate>();
  const LocalServerDeps deps;
  mutable std::mutex mu;  // engine, baseURL, appsRoot
  std::shared_ptr<HttpEngine> engine;
  std::string baseURL;
  std::filesystem::path appsRoot;
  std::atomic<int> port{0};

  void handle(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel, const OwnHosts& hosts);
  void route(HttpExchange& ex);
};

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr auto kTakeoverWait = std::chrono::seconds(4);
constexpr auto kTakeoverRetry = std::chrono::milliseconds(150);
// How long the system keeps a closed connection's port (TIME_WAIT).
constexpr auto kHeldPortWait = std::chrono::seconds(60);

// Tries to listen until the limit, or until `pointless` says waiting cannot help.
Result<UniqueFd> waitListenLocalServer(int port, std::chrono::steady_clock::duration limit,
                                       const std::function<bool()>& pointless = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto listener = listenLoopback(port);
    if (listener || std::chrono::steady_clock::now() >= deadline || (pointless && pointless())) return listener;
    std::this_thread::sleep_for(kTakeoverRetry);
  }
}

HttpEngineOptions engineOptions(unsigned threads) {
  HttpEngineOptions o;
  o.threads = threads;
  o.defaultHeaders.add("X-Content-Type-Options", "nosniff");
  // Every page of every app is served to this user's own processes (the web
  // views); another user's process on the machine gets nothing.
  o.ownUserOnly = true;
  return o;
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

void LocalAppServer::State::handle(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel,
                                   const OwnHosts& hosts) {
  if (!hosts.allow(req)) {
    // Pages of other sites can reach loopback through a name that resolves
    // here (DNS rebinding); only the server's own names are answered.
    return answerText(res, 403, "host não permitido");
  }
  HttpExchange ex(req, res, channel);
  route(ex);
}

void LocalAppServer::State::route(HttpExchange& ex) {
  const std::string_view path = ex.req.path;
  if (path == "/__quorvel__/status") return answerJsonText(ex.res, 200, statusAnswerJson());
  if (path.starts_with("/apps/")) return serveApp(ex, appsRoot, deps.serving, deps.appEntries);
  for (const auto& r : deps.routes) {
    const bool below = r.path.ends_with('/');
    if (below ? path.starts_with(r.path) : path == r.path) {
      // The modules' handlers call into the App, which may take its time.
      if (!r.answersInline && ex.movedToWorker()) return;
      return r.handler(ex);
    }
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
  if (state_->engine || !trimSpace(state_->baseURL).empty()) return ok();
  if (port < 1) port = settings::kDefaultPort;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  state_->port = port;
  auto listener = listenLoopback(port);
  const Error firstError = listener ? Error("") : diagnoseLoopbackListen(port);
  // The fixed port lies in the range the system hands out for outgoing
  // connections: a client socket, or one in TIME_WAIT, can hold it with no
  // process listening. TIME_WAIT ends within a minute.
  if (!listener && classifyListenError(firstError) == FixedPortErrorKind::inUse && !portHasListener(port)) {
    logLine(state_->deps, fmt::format("local server: port {} is held by a connection with no listener (a client "
                                      "socket or TIME_WAIT); retrying for up to {} s",
                                      port, kHeldPortWait.count()));
    listener = waitListenLocalServer(port, kHeldPortWait, [port] { return portHasListener(port); });
  }
  if (!listener) {
    if (probeExistingQuorvelServer(base)) {
      state_->appsRoot = appsRoot;
      state_->baseURL = base;
      return ok();
    }
    QuorvelServerInfo info;
    if (probeQuorvelServerInfo(base, info) && info.version != settings::kProductVersion) {
      const int pid = lookupListenerPID(port);
      if (pid > 0 && pid != static_cast<int>(::getpid()) && terminateProcessByPID(pid))
        listener = waitListenLocalServer(port, kTakeoverWait);
    }
    if (!listener) {
      state_->port = 0;
      return fail(buildFixedPortUnavailableError(port, firstError).toError());
    }
  }
  // Resolved once, so that serving a file needs no link on the way to it.
  std::error_code ec;
  auto realRoot = std::filesystem::canonical(appsRoot, ec);
  state_->appsRoot = ec ? appsRoot : realRoot;
  std::weak_ptr<State> weak = state_;
  auto engine = HttpEngine::start(
      std::move(*listener), engineOptions(state_->deps.threads),
      [weak, hosts = OwnHosts(port)](const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
        if (auto s = weak.lock()) s->handle(req, res, channel, hosts);
      });
  if (!engine) {
    state_->port = 0;
    return fail(engine.error());
  }
  state_->engine = std::move(*engine);
  state_->baseURL = base;
  return ok();
}

void LocalAppServer::Close() {
  std::shared_ptr<HttpEngine> engine;
  {
    std::lock_guard lock(state_->mu);
    engine = std::move(state_->engine);
    state_->engine.reset();
    state_->baseURL.clear();
  }
  if (engine) engine->stop();
}

std::string LocalAppServer::BaseURL() const {
  std::lock_guard lock(state_->mu);
  return state_->baseURL;
}

int LocalAppServer::port() const { return state_->port.load(); }

bool LocalAppServer::serving() const {
  std::lock_guard lock(state_->mu);
  return state_->engine != nullptr;
}

}  // namespace quorvel
