#include "core/server/upstream_relay.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {
namespace {

struct Relay {
  explicit Relay(HttpExchange& exchange) : ex(exchange) {}
  HttpExchange& ex;
  bool decoded = false;
  int status = 0;
  HttpHeaders headers;
  HttpAnswerStream* stream = nullptr;
  bool clientGone = false;
};

bool isHopByHop(std::string_view name) {
  const std::string n = lowerASCII(name);
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "proxy-authenticate" ||
         n == "proxy-authorization" || n == "te" || n == "trailer" || n == "transfer-encoding" || n == "upgrade" ||
         n == "content-length";
}

// The answer's head is in: it goes out before any of the body.
void beginAnswer(Relay& r) {
  HttpAnswer& res = r.ex.res;
  res.status = r.status;
  for (const auto& [name, value] : r.headers) {
    if (isHopByHop(name)) continue;
    // A body decoded here no longer has the coding its header names.
    if (r.decoded && lowerASCII(name) == "content-encoding") continue;
    res.addHeader(name, value);
  }
  r.stream = r.ex.beginStream();
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Relay*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head: an interim one (100 Continue) is followed by the real one.
    const auto space = line.find(' ');
    r.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    r.headers = HttpHeaders();
  } else if (line.empty()) {
    if (r.status >= 200 && !r.stream) beginAnswer(r);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Relay*>(user);
  const size_t n = size * count;
  if (!r.stream) beginAnswer(r);
  if (!r.stream || !r.stream->write(std::string_view(data, n))) {
    r.clientGone = true;
    return 0;
  }
  return n;
}

// The causes as the proxy has always named them.
std::string failureName(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Connection";
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? "ConnectionTimeout" : "Read";
    }
    case CURLE_SEND_ERROR:
      return "Write";
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "Read";
    case CURLE_BAD_CONTENT_ENCODING:
      return "Compression";
    default:
      return "Unknown";
  }
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void relayUpstream(HttpExchange& ex, const UpstreamRequest& up, std::string_view failurePrefix) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return answerText(ex.res, 502, std::string(failurePrefix) + "Unknown");
  CURL* c = curl.get();
  Relay relay(ex);
  relay.decoded = up.decodeAnswer;

  curl_slist* list = nullptr;
  for (const auto& [name, value] : up.headers)
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  // None of libcurl's own: what the browser did not send does not go out.
  for (auto own : {"Accept", "Content-Type", "Expect"})
    if (!up.headers.has(own)) list = curl_slist_append(list, (std::string(own) + ":").c_str());
  std::unique_ptr<curl_slist, CurlFree> headers(list);

  const std::string& method = ex.req.method;
  curl_easy_setopt(c, CURLOPT_URL, up.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // A page may take its time, but not stall forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 600L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (up.decodeAnswer) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !up.body.empty()) {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!up.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, up.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(up.body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &relay);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &relay);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK && !relay.stream) beginAnswer(relay);  // a head with no body
  if (code == CURLE_OK || relay.clientGone) return;
  if (!relay.stream) return answerText(ex.res, 502, std::string(failurePrefix) + failureName(code, c));
  relay.stream->fail();
}

}  // namespace quorvel
