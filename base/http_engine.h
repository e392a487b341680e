#pragma once
// The HTTP engine under the local server: a few event threads carry every
// connection (an idle or slow one costs no thread), quick handlers answer on
// them, and handlers that wait run on worker threads. The limits hold under
// attack: a bounded head that must arrive whole in time, a bounded number of
// connections with room kept for new ones, idle connections closed, and a
// body that no handler read is never taken for the next request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/http_message.h"

namespace quorvel {

struct HttpEngineOptions {
  // Event threads; 0 picks a number from the machine's cores.
  unsigned threads = 0;
  // The head of a request, request line included: bytes and lines; beyond
  // either it is answered 431 and the connection ends.
  size_t headBytes = 12 * 1024;
  size_t headLines = 100;
  // From the connection's start, or from its request line on a kept-alive
  // connection, the whole head must be in by then.
  std::chrono::milliseconds headTimeout{5000};
  // A kept-alive connection with no request in progress ends after this.
  std::chrono::milliseconds idleTimeout{5000};
  // A body a handler asked for must be in by then.
  std::chrono::milliseconds bodyTimeout{30000};
  // A connection that moves no byte for this long while a request is under
  // way (a client that stopped reading its answer) ends.
  std::chrono::milliseconds stallTimeout{30000};
  // Open connections at most; past `maxConnections - spareConnections` the
  // oldest idle ones are closed to make room for new ones.
  unsigned maxConnections = 2048;
  unsigned spareConnections = 128;
  // A body the handler never read is read and dropped up to this size, so
  // that the connection stays usable; a longer one ends the connection.
  size_t discardLimit = 1 << 20;
  // Only peers of this process's own user are served; others are closed
  // without an answer (loopback only).
  bool ownUserOnly = false;
  // Added to every answer that does not set them.
  HttpHeaders defaultHeaders;
};

class HttpEngine {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpAnswer&, HttpChannel&)>;

  // Serves the listening socket, which the engine takes over, until stop().
  static Result<std::unique_ptr<HttpEngine>> start(UniqueFd listener, HttpEngineOptions options, Handler handler);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Returns at once: idle connections end and new ones are turned away. With
  // no request under way on a worker the port is free on return; else those
  // requests get their answers first (for up to half a minute) and the port
  // is freed after them.
  void stop();
  int port() const;
  size_t openConnections() const;

  struct State;

 private:
  explicit HttpEngine(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The event threads an engine started with `threads = 0` has.
unsigned defaultEventThreads();

// A socket bound to 127.0.0.1:port (0: any free port) and listening with the
// system's full queue. Only SO_REUSEADDR: with SO_REUSEPORT a second process
// could bind the same port beside the first instead of finding it taken.
Result<UniqueFd> listenLoopback(int port);
// The port a socket is bound to.
int boundPort(int socket);

}  // namespace quorvel
