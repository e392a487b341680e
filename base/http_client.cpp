/*
 * Makes blocking HTTP requests with libcurl. GET and POST both end in perform, which sets up a new
 * handle for each request, lets onBody gather the body up to the caller's limit, then reads
 * status, type and header fields before the handle goes. Requests share just the one-time libcurl
 * setup and the agent text, besides the client's own timeout and redirect setting.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/curl_failure.h"

namespace quorvel {
namespace {

struct Transfer {
  std::size_t maxBytes = 0;
  HttpResponse response;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Cannot wrap below zero, as the body never grows past maxBytes. With a limit of 10, 8 bytes
  // held and 5 arriving, room is 2: two are kept and the transfer stops.
  std::size_t room = t->maxBytes - t->response.body.size();
  if (n > room) {
    // Keep what fits and stop the transfer: the rest is never wanted.
    t->response.body.append(data, room);
    t->response.truncated = true;
    // Taking fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR, which perform
    // accepts when truncated is set.
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

}  // namespace

// Repeated fields after the first can be read only from headers itself.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (lowerASCII(n) == lowerASCII(name)) return v;
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::get(std::string_view url, std::size_t maxBodyBytes) const {
  return perform("GET", url, nullptr, {}, maxBodyBytes);
}

// When redirects are followed, libcurl by default turns the POST into a GET after a 301, 302 or
// 303.
Result<HttpResponse> HttpClient::post(std::string_view url, std::string_view body,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::size_t maxBodyBytes) const {
  const std::string payload(body);
  return perform("POST", url, &payload, headers, maxBodyBytes);
}

Result<HttpResponse> HttpClient::perform(std::string_view method, std::string_view url, const std::string* body,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::size_t maxBodyBytes) const {
  static std::once_flag once;
  // Global setup must come before the first handle; threads racing here wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string address(url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(fmt::format("{} {}: curl init failed", method, address));

  static const std::string agent = fmt::format("{}/{}", settings::kProductName, settings::kProductVersion);
  char detail[CURL_ERROR_SIZE] = {};
  Transfer t{.maxBytes = maxBodyBytes, .response = {}};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_slist* fields = nullptr;
  auto addField = [&fields](const std::string& line) {
    // A failed append leaves the list as it was.
    if (auto* next = curl_slist_append(fields, line.c_str())) fields = next;
  };
  // Holds the address of fields, not its value, so the list as it stands at the end is freed on
  // every return.
  std::unique_ptr<curl_slist*, void (*)(curl_slist**)> freeFields(&fields,
                                                                  [](curl_slist** l) { curl_slist_free_all(*l); });
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes; post's payload lives until perform
    // returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // No "Expect: 100-continue" pause before a larger body.
    addField("Expect:");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  for (const auto& [name, value] : headers) addField(name + ": " + value);
  if (fields) curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // This machine's own servers are never reached through a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Worker threads make requests; signals would reach the wrong one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no time limit to libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // A cut-off body still counts as an answer; other failures become errors.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.response.truncated)) {
    return fail(fmt::format("{} {}: {}", method, address, curlFailureText(rc, detail)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  // The text belongs to the handle, so it is copied; null means no type was sent.
  if (type) t.response.contentType = type;
  // -1 picks the last request of a redirect chain.
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(c, CURLH_HEADER, -1, h));)
    t.response.headers.emplace_back(h->name, h->value);
  return std::move(t.response);
}

}  // namespace quorvel
