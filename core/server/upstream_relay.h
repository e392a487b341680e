#pragma once
// A request handed on to a loopback HTTP server (an app's own server) over a
// plain socket, its answer passed back as it arrives: a small one that is all
// in at once goes out whole, any other as a stream (the status and headers
// first, then the body piece by piece, never held whole).
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "core/server/http_exchange.h"

namespace quorvel {

struct UpstreamRequest {
  std::string url;      // "http://127.0.0.1:port/path?query"
  HttpHeaders headers;  // as they go out, Host included
  std::string_view body;
  // Whether the answer's coding is undone here (the browser asked for none)
  // or passed through with its Content-Encoding.
  bool decodeAnswer = false;
};

// On a worker thread. A failure before the answer's head is answered 502
// with `failurePrefix` and the cause; one after it cuts the answer short.
void relayUpstream(HttpExchange& ex, const UpstreamRequest& request, std::string_view failurePrefix);

}  // namespace quorvel
