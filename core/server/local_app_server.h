#pragma once
// The loopback HTTP server of a process on the fixed port: app pages, the
// status route and the routes the modules register. The first process that
// binds the port serves every window; a later one of the same version uses
// its address.
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/server/app_entry.h"
#include "core/server/http_exchange.h"

namespace quorvel {

// A path the server hands on to another part of the program: exact, or every
// path below it when it ends with "/".
struct ServerRoute {
  std::string path;
  RouteHandler handler;
  // The handler is called on the event thread too, and moves itself to a
  // worker (HttpExchange::movedToWorker) before anything that waits.
  bool answersInline = false;
};

// What serving app pages asks of the rest of the program; an unset one is
// skipped (or answered 502 where a page cannot do without it).
struct AppServingHooks {
  // Told of every request for an app's entry page (its folder, "index.html",
  // an entry's file), before it is served: the app's own servers start.
  std::function<void(std::string_view appID, std::string_view rest)> appPageRequested;
  // The <script> elements the app's HTML pages get (empty: none, and the
  // page is served as it is).
  std::function<std::string(std::string_view appID)> pageScripts;
};

struct LocalServerDeps {
  AppServingHooks serving;
  // Registered by the modules; each handler runs inside the server's call
  // gate, on a worker thread.
  std::vector<ServerRoute> routes;
  // Looked for in order, before the static files; the same gate holds.
  std::vector<AppEntry> appEntries;
  // Lines for the program's log; unset writes them to standard error.
  std::function<void(std::string_view line)> log;
  // The server's event threads; 0 picks a number from the machine's cores.
  unsigned threads = 0;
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
  // The port in use (0 before Start).
  int port() const;


  struct State;

 private:
  // Requests and jobs may outlive this object by a moment; they hold the state.
  std::shared_ptr<State> state_;
};

// The status answer's JSON text (no line end).
std::string statusAnswerJson();

}  // namespace quorvel
