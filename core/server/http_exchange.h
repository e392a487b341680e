#pragma once
// One request as the local server's handlers see it: the request, the answer
// being built, and the body, read only when a handler asks for it and never
// past the handler's limit.
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/error.h"

namespace quorvel {

inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

class HttpExchange {
 public:
  HttpExchange(const httplib::Request& request, httplib::Response& response,
               const httplib::ContentReader* reader = nullptr)
      : req(request), res(response), reader_(reader) {}

  const httplib::Request& req;
  httplib::Response& res;

  // The whole body, or kBodyTooLarge once more than `limit` bytes arrive;
  // then the connection is closed after the answer, since the rest of the
  // body is never read.
  Result<std::string_view> body(size_t limit = std::numeric_limits<size_t>::max());

 private:
  const httplib::ContentReader* reader_;
  std::optional<std::string> body_;
  bool tooLarge_ = false;
};

using RouteHandler = std::function<void(HttpExchange&)>;

// A plain-text answer with a line end.
void answerText(httplib::Response& res, int status, std::string_view text);
// A JSON text with a line end, as "application/json; charset=utf-8".
void answerJsonText(httplib::Response& res, int status, std::string_view json);
void setNoCacheHeaders(httplib::Response& res);

}  // namespace quorvel
