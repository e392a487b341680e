#pragma once
// A plain HTTP server on 127.0.0.1 and a free port, on the program's own
// engine, for the life of the object; tests add their routes before start().
// Handlers run on worker threads and get the request with its whole body.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_engine.h"
#include "base/in_flight_gate.h"

namespace quorvel {

struct TestRequest : HttpRequest {
  std::string body;
  // For a handler that streams its answer (beginStream).
  HttpChannel* channel = nullptr;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const TestRequest&, HttpAnswer&)>;

  LoopbackHttpServer() = default;
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  // A route for the method ("GET" answers HEAD too) and a regular expression
  // over the whole decoded path; the first that matches answers, none gives 404.
  LoopbackHttpServer& on(std::string method, std::string pathPattern, Handler handler);
  LoopbackHttpServer& get(std::string pathPattern, Handler handler) { return on("GET", std::move(pathPattern), std::move(handler)); }
  LoopbackHttpServer& post(std::string pathPattern, Handler handler) {
    return on("POST", std::move(pathPattern), std::move(handler));
  }

  // On a free port, or on the one given.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }
  int requests() const { return requests_; }

  // Holds an answer until release() (or the server's end), so a time limit
  // can be shown to end a request long before the server would have answered.
  void holdUntilReleased();
  void release();
  // How many answers are held now.
  int held() const { return held_; }

 private:
  struct Route {
    std::string method;
    std::regex path;
    Handler handler;
  };
  void handle(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel);

  std::vector<Route> routes_;
  std::unique_ptr<HttpEngine> engine_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex releaseMu_;
  std::condition_variable releasedCv_;
  bool released_ = false;
  std::atomic<int> held_{0};
  // Handlers capture this server and the test's fixtures: its end waits for them.
  InFlightGate handlers_;
};

}  // namespace quorvel
