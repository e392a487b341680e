#pragma once
// One request as the local server's handlers see it: the request, the answer
// being built, and the engine's channel, which reads the body only when a
// handler asks for it and never past the handler's limit.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_message.h"

namespace quorvel {

class HttpExchange {
 public:
  HttpExchange(const HttpRequest& request, HttpAnswer& answer, HttpChannel& channel)
      : req(request), res(answer), channel_(channel) {}

  const HttpRequest& req;
  HttpAnswer& res;

  // The whole body, or kBodyTooLarge once more than `limit` bytes arrive;
  // then the connection ends after the answer, the rest of the body unread.
  Result<std::string_view> body(size_t limit = std::numeric_limits<size_t>::max()) { return channel_.body(limit); }
  bool onEventThread() const { return channel_.onEventThread(); }
  bool aloneOnThread() const { return channel_.aloneOnThread(); }
  // Handlers that wait (for the App, another process, the network) call this
  // first: on an event thread it has them run again on a worker, and they return.
  bool movedToWorker() {
    if (!channel_.onEventThread()) return false;
    channel_.runOnWorker();
    return true;
  }
  // The answer's status and headers go out now; the body follows through the
  // stream, until the handler returns. Null on an event thread.
  HttpAnswerStream* beginStream() { return channel_.beginStream(res); }

 private:
  HttpChannel& channel_;
};

using RouteHandler = std::function<void(HttpExchange&)>;

// A plain-text answer with a line end.
void answerText(HttpAnswer& res, int status, std::string_view text);
// A JSON text with a line end, as "application/json; charset=utf-8".
void answerJsonText(HttpAnswer& res, int status, std::string_view json);
void setNoCacheHeaders(HttpAnswer& res);

}  // namespace quorvel
