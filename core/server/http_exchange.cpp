#include "core/server/http_exchange.h"

namespace quorvel {

Result<std::string_view> HttpExchange::body(size_t limit) {
  if (!body_) {
    // A request with neither a length nor chunks has no body; reading one
    // would wait for the client to close, which it never does.
    if (reader_ && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      body_ = std::string();
    } else if (reader_) {
      std::string data;
      bool over = false;
      (*reader_)([&](const char* chunk, size_t n) {
        if (data.size() + n > limit) {
          over = true;
          return false;
        }
        data.append(chunk, n);
        return true;
      });
      tooLarge_ = over;
      body_ = std::move(data);
    } else {
      body_ = req.body;
      tooLarge_ = body_->size() > limit;
    }
  }
  if (tooLarge_ || body_->size() > limit) {
    res.set_header("Connection", "close");
    return fail(std::string(kBodyTooLarge));
  }
  return std::string_view(*body_);
}

void answerText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  std::string body(text);
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

void answerJsonText(httplib::Response& res, int status, std::string_view json) {
  res.status = status;
  std::string body(json);
  body += '\n';
  res.set_content(body, "application/json; charset=utf-8");
}

void setNoCacheHeaders(httplib::Response& res) {
  for (auto name : {"Cache-Control", "Pragma", "Expires"}) res.headers.erase(name);
  res.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
  res.set_header("Pragma", "no-cache");
  res.set_header("Expires", "0");
}

}  // namespace quorvel
