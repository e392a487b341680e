/*
 * Answers test requests from a list of routes on top of HttpEngine. Each request reaches handle(),
 * which moves off the event thread, enters handlers_, reads the body and tries the routes in the
 * order they were added. Handlers may block in holdUntilReleased() until release() sets a flag
 * that stays set.
 */
#include "tests/support/loopback_http_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvel {

// Held handlers are released first; otherwise they would still be inside the gate when
// closeAndWait() waits for it to empty.
LoopbackHttpServer::~LoopbackHttpServer() {
  release();
  stop();
  handlers_.closeAndWait(std::chrono::seconds(10));
}

LoopbackHttpServer& LoopbackHttpServer::on(std::string method, std::string pathPattern, Handler handler) {
  routes_.push_back({std::move(method), std::regex(pathPattern), std::move(handler)});
  return *this;
}

void LoopbackHttpServer::start(int port) {
  auto listener = listenLoopback(port);
  if (!listener) throw std::runtime_error("listen: " + listener.error().text());
  HttpEngineOptions options;
  options.threads = 1;
  auto engine = HttpEngine::start(std::move(*listener), std::move(options),
                                  [this](const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
                                    handle(req, res, channel);
                                  });
  if (!engine) throw std::runtime_error("engine: " + engine.error().text());
  engine_ = std::move(*engine);
  port_ = engine_->port();
}

void LoopbackHttpServer::stop() {
  if (engine_) engine_->stop();
}

void LoopbackHttpServer::handle(const HttpRequest& req, HttpAnswer& res, HttpChannel& channel) {
  if (channel.onEventThread()) return channel.runOnWorker();
  InFlightGate::Pass pass(handlers_);
  if (!pass.entered()) {
    res.status = 503;
    return;
  }
  ++requests_;
  TestRequest full;
  static_cast<HttpRequest&>(full) = req;
  // The limit is 64 << 20, or 67,108,864 bytes. Without a body result the route still runs, with
  // an empty body.
  if (auto body = channel.body(64 << 20)) full.body = std::string(*body);
  full.channel = &channel;
  for (const auto& route : routes_) {
    const bool methodMatches = route.method == req.method || (route.method == "GET" && req.method == "HEAD");
    if (methodMatches && std::regex_match(req.path, route.path)) return route.handler(full, res);
  }
  res.status = 404;
}

void LoopbackHttpServer::holdUntilReleased() {
  ++held_;
  std::unique_lock lock(releaseMu_);
  releasedCv_.wait(lock, [&] { return released_; });
  --held_;
}

void LoopbackHttpServer::release() {
  {
    // Changed under the lock, so a waiter cannot test the flag and then miss the notification
    // before it sleeps.
    std::lock_guard lock(releaseMu_);
    released_ = true;
  }
  releasedCv_.notify_all();
}

}  // namespace quorvel
