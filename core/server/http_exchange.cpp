/*
 * Sets status, body and headers on the answer it is given; each body is copied into its own string
 * first, so the caller's text need not outlive the call.
 */
#include "core/server/http_exchange.h"

namespace quorvel {

void answerText(HttpAnswer& res, int status, std::string_view text) {
  res.status = status;
  std::string body(text);
  body += '\n';
  res.setContent(std::move(body), "text/plain; charset=utf-8");
}

void answerJsonText(HttpAnswer& res, int status, std::string_view json) {
  res.status = status;
  // A text that already ends in a newline gets a second one.
  std::string body(json);
  body += '\n';
  res.setContent(std::move(body), "application/json; charset=utf-8");
}

void setNoCacheHeaders(HttpAnswer& res) {
  res.setHeader("Cache-Control", "no-store, no-cache, must-revalidate");
  res.setHeader("Pragma", "no-cache");
  res.setHeader("Expires", "0");
}

}  // namespace quorvel
