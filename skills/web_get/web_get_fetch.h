#pragma once
// The HTTP half of the web get skill: one request to an address the page
// names, its redirects followed here (never by the transport, which would
// repeat a custom method at every hop), gzip decoded under the same byte
// limit as the body, and the answer as the job reports it.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvel {

class Executor;
class WebGetAddressGuard;

inline constexpr std::size_t kWebGetBodyLimit = 4194304;
inline constexpr int kWebGetMaxRedirects = 10;

struct WebGetFetchRequest {
  std::string url;     // absolute http or https address
  std::string method;  // GET, PUT, HEAD, POST, PATCH or DELETE
  std::map<std::string, std::string> headers;  // names as given; sent in canonical form
  std::string body;    // empty for GET and HEAD
  std::chrono::milliseconds timeout{20000};    // from the send, redirects and body included
  // The job's own end; the earlier of the two ends the request.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Asked before every connection of every hop; null: every address is let through.
  const WebGetAddressGuard* guard = nullptr;
  // Where a host's name is looked up when a proxy would make the connection
  // to it (null: here).
  Executor* lookups = nullptr;
};

struct WebGetFetchResult {
  std::string requestURL;
  std::string finalURL;  // the address of the request that gave the answer
  std::string method;
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  std::map<std::string, std::string> headers;  // flattened, canonical names
  std::string contentType;
  std::size_t contentBytes = 0;
  std::string source;

  OrderedJson toJson() &&;  // the body moved, never copied
};

// "content-type" and "CONTENT-TYPE" as "Content-Type"; a name that is no
// HTTP token stays as it is.
std::string canonicalHeaderKey(std::string_view name);
// Header names must be tokens and values free of CR, LF and NUL, so that a
// page cannot add header lines or a second request of its own.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);

// Every name once (canonical), its non-blank values trimmed and joined with
// "; " in the order they came; a name with only blank values maps to "".
std::map<std::string, std::string> flattenHTTPHeaders(const std::vector<std::pair<std::string, std::string>>& fields);

Result<WebGetFetchResult> executeWebGetFetch(const WebGetFetchRequest& request);

}  // namespace quorvel
