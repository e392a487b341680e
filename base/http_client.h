#pragma once
// Small outgoing HTTP reads (documents on the maker's site, logos, pages) over
// libcurl, with certificate checks always on. Every request has a time limit
// and every body a byte limit, so a slow or endless answer cannot hold a caller.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct HttpResponse {
  long status = 0;
  std::string contentType;  // as sent, "" when absent
  std::string body;
  // The server sent more than the limit; the rest was never read.
  bool truncated = false;
  // The last answer's header fields, as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first field of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  // `timeout` bounds each whole request, redirects and body included.
  explicit HttpClient(std::chrono::milliseconds timeout);

  // Follows up to 10 redirects, over http and https only. Any status is an
  // answer; only a failure to get one (address, connection, certificate,
  // time limit) is an error. At most `maxBodyBytes` of the body are kept.
  Result<HttpResponse> get(std::string_view url, std::size_t maxBodyBytes) const;
  // One POST of `body` with the given header fields; redirects as for get.
  Result<HttpResponse> post(std::string_view url, std::string_view body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::size_t maxBodyBytes) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  // Off: a redirect is the answer itself (a probe of one server must not end up at another).
  void setFollowRedirects(bool follow) { followRedirects_ = follow; }

 private:
  Result<HttpResponse> perform(std::string_view method, std::string_view url, const std::string* body,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::size_t maxBodyBytes) const;

  std::chrono::milliseconds timeout_;
  bool followRedirects_ = true;
};

}  // namespace quorvel
