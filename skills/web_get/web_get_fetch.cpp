/*
 * Sends one HTTP request through libcurl and gathers its answer, following redirects one at a time
 * in its own loop. A Hop holds what the next request sends; every turn of the loop pairs it with a
 * fresh Answer that the callbacks fill while curl_easy_perform runs. The blank line that ends the
 * head decides, before any body byte arrives, whether the body is refused, inflated or kept as it
 * comes. A redirect rewrites the Hop and goes round again, and any other answer becomes the
 * result. One end time and one curl handle serve all the hops, the handle being reset before each.
 */
#include "skills/web_get/web_get_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/curl_failure.h"
#include "base/http_message.h"
#include "base/identifier.h"
#include "base/url.h"
#include "skills/web_get/web_get_guard.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Setting bit 0x20 folds capital ASCII letters onto small ones ('A' 0x41 becomes 'a' 0x61), so one
// range covers both. Bytes from 0x80 up match nothing here and are refused.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool sameName(std::string_view a, std::string_view b) { return lowerASCII(a) == lowerASCII(b); }

// One answer of the chain as it arrives: its head, then its body, decoded
// when it came gzip-encoded at our asking.
struct Answer {
  // Counted on what is stored in body, so for a gzip answer it bounds the decoded bytes and not
  // the ones received.
  std::size_t limit = kWebGetBodyLimit;
  // Set before the transfer starts. A gzip body is inflated only when this request asked for it;
  // one the caller asked for with a header of its own is kept encoded.
  bool askedGzip = false;

  int status = 0;
  std::string reason;
  Fields fields;
  bool headDone = false;
  bool redirect = false;  // a redirect to follow: its body is not wanted
  bool gzip = false;

  std::string body;
  bool exceeded = false;
  // Set when inflating fails. The callback can only stop the transfer, so the cause waits here
  // until curl_easy_perform returns.
  std::string readError;

  z_stream zs{};
  bool zsOpen = false;
  // True while the last gzip member seen is complete. After the transfer it tells a whole body
  // from one cut short.
  bool zsEnded = false;
  // Tells a gzip answer with no body at all, which is fine, from one whose body began and did not
  // end.
  bool zsFed = false;

  // Not copyable: two copies would share one inflate state and both would release it.
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (zsOpen) inflateEnd(&zs);
  }

  // The first field of that name wins, whatever its case. The view points into fields, so it must
  // not outlive a change to them; a missing name gives an empty view.
  std::string_view field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (sameName(n, name)) return v;
    return {};
  }
  bool hasField(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return sameName(f.first, name); });
  }

  // Called once per head line, which libcurl hands over whole. The order of the tests matters: a
  // status line starts over, a blank line ends the head, a leading blank continues the field
  // before, and the rest is split at its first colon.
  void headLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after an interim 1xx one): what came before is not its head.
      status = 0;
      reason.clear();
      fields.clear();
      // Needed when a head that looked final is followed by another one, as with the proxy's 200
      // answer to CONNECT before the page's own answer.
      headDone = false;
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return;
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", so code is "404" and the reason "Not
      // Found". HTTP/2 sends no reason: sp2 is then npos, substr takes all of rest, and reason
      // stays empty.
      std::string_view code = rest.substr(0, sp2);
      for (char c : code)
        if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
      if (sp2 != std::string_view::npos) reason = std::string(trimSpace(rest.substr(sp2 + 1)));
      return;
    }
    if (line.empty()) {
      // An interim answer such as 100 ends with a blank line too; its head is not the one waited
      // for, and the next status line clears its fields.
      if (status >= 200) finishHead();
      return;
    }
    // A folded line: its text joins the previous value after a single space. With no field yet
    // there is nothing to continue, so it falls through to the colon test.
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += " " + std::string(trimSpace(line));
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  }

  void finishHead() {
    headDone = true;
    // Other 3xx codes, 300 and 304 among them, are given back as plain answers, and so is one of
    // these five when its Location is missing or blank.
    const bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    redirect = redirectStatus && !trimSpace(field("Location")).empty();
    gzip = askedGzip && sameName(trimSpace(field("Content-Encoding")), "gzip");
  }

  // False stops the transfer.
  bool take(const char* data, std::size_t n) {
    // The address is in the head already, so the body is dropped at its first byte. The stop shows
    // up as a write error, which the request loop recognises by this same flag.
    if (redirect) return false;
    if (!gzip) {
      // Tested before the append, so body never grows past the limit; a body of exactly the limit
      // is accepted.
      if (body.size() + n > limit) {
        exceeded = true;
        return false;
      }
      body.append(data, n);
      return true;
    }
    return inflateSome(data, n);
  }

  // Inflates one received piece into body. The stream state lives on between calls, since a gzip
  // member may be split across pieces at any byte.
  bool inflateSome(const char* data, std::size_t n) {
    if (!zsOpen) {
      // Adding 16 to the window bits makes zlib expect a gzip header and check its trailer; a bare
      // zlib stream is an error.
      if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        readError = "gzip: não foi possível iniciar a descompressão";
        return false;
      }
      zsOpen = true;
    }
    zsFed = true;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(n);
    // Output comes in steps of at most 16384 bytes with the limit tested at each, so a small input
    // that expands enormously is stopped at the limit and not after it has filled memory.
    std::array<char, 16384> out{};
    while (zs.avail_in > 0) {
      if (zsEnded) {
        // Another gzip member follows the first.
        inflateReset(&zs);
        zsEnded = false;
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      std::size_t produced = out.size() - zs.avail_out;
      if (body.size() + produced > limit) {
        exceeded = true;
        return false;
      }
      body.append(out.data(), produced);
      if (rc == Z_STREAM_END) {
        zsEnded = true;
        // Back to the loop test: input left over is read as a further member, and none left ends
        // the loop with zsEnded still true.
        continue;
      }
      // No progress was possible with what is here. This is not an error in the data, so the rest
      // is awaited from the next piece.
      if (rc == Z_BUF_ERROR && produced == 0) break;
      if (rc != Z_OK) {
        readError = std::string("gzip: ") + (zs.msg ? zs.msg : "dados inválidos");
        return false;
      }
    }
    return true;
  }
};

// Anything but the full size returned would make libcurl abort the transfer, so odd head lines are
// skipped and not reported from here.
std::size_t onHead(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Answer*>(user)->headLine(std::string_view(data, size * count));
  return size * count;
}

// Returning 0 for a piece that has bytes makes libcurl stop with CURLE_WRITE_ERROR. The Answer
// then tells why: a redirect, the limit or a gzip failure.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Answer*>(user)->take(data, size * count) ? size * count : 0;
}

// Every connection the transport makes passes here with the address it is
// about to connect to, after names are resolved and whatever the hop.
struct SocketGate {
  const WebGetAddressGuard* guard = nullptr;
  // Kept because the callback can hand libcurl only a bad socket; the text of the refusal would be
  // lost otherwise.
  std::optional<Error> refused;
};

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* gate = static_cast<SocketGate*>(user);
  if (gate->guard)
    if (auto allowed = gate->guard->check(&address->addr); !allowed) {
      gate->refused = allowed.error();
      // Fails this address alone. When the name has others, libcurl may go on to the next, and
      // each passes through here again.
      return CURL_SOCKET_BAD;
    }
  // Close-on-exec keeps the connection from being inherited by a child process started while the
  // transfer runs.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Through a proxy the transport connects only to the proxy, which makes the
// connection to the page's host: that host's addresses are checked first.
bool proxyConfigured() {
  // One variable that is set and not empty is enough; a false positive costs only an extra name
  // lookup before the hop.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// The address for error texts, a password in it left out.
std::string shownAddress(const std::string& url) {
  auto u = parseUrl(url);
  if (!u || !u->userinfo || u->userinfo->find(':') == std::string::npos) return url;
  // "user:pw" is shown as "user:xxxxx". A user name without a password stays as it is.
  u->userinfo = u->userinfo->substr(0, u->userinfo->find(':')) + ":xxxxx";
  return u->toString();
}

// Scheme, host and port: credentials given for one never travel to another.
std::string originOf(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return url;
  std::string port = u->port();
  // The default port is written out so that https with no port and https with :443 compare equal.
  // Going from http to https on the same host still counts as a change of origin.
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  return u->scheme + "://" + lowerASCII(u->hostname()) + ":" + port;
}

bool excludedFromSending(std::string_view name) {
  // The transport writes these from the request itself; a page's own values
  // would only disagree with the body that is sent.
  for (std::string_view n : {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "Connection"})
    if (sameName(name, n)) return true;
  return false;
}

// What the next request sends. It starts as a copy of the caller's request and is changed by each
// redirect, so the request itself stays intact for the result.
struct Hop {
  std::string url;
  std::string method;
  std::string body;
  Fields headers;  // canonical names
};

void eraseField(Fields& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return sameName(f.first, name); });
}
bool hasField(const Fields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return sameName(f.first, name); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// For a valid token, the first letter and each letter after a hyphen become capitals and the
// others small: "x-API-key" gives "X-Api-Key". The check runs over the whole name first, so a name
// is never half changed.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validHeaderValue(std::string_view value) {
  // The length 3 is given because the text holds a NUL; taken as a plain C string it would end
  // before it and NUL would not be searched for.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::map<std::string, std::string> flattenHTTPHeaders(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : fields) {
    // The entry is made before the blank test, which is how a name with only blank values still
    // appears. "set-cookie: a=1" followed by "Set-Cookie: b=2" gives "Set-Cookie" with "a=1; b=2".
    std::string& joined = out[canonicalHeaderKey(name)];
    std::string_view v = trimSpace(value);
    if (v.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += v;
  }
  return out;
}

// Empties the result it is called on, so anything else needed from it must be copied first.
OrderedJson WebGetFetchResult::toJson() && {
  OrderedJson h = OrderedJson::object();
  for (auto& [name, value] : headers) h[name] = std::move(value);
  OrderedJson j;
  j["request_url"] = std::move(requestURL);
  j["final_url"] = std::move(finalURL);
  j["method"] = std::move(method);
  j["status_code"] = statusCode;
  j["status"] = std::move(status);
  j["headers"] = std::move(h);
  j["content_type"] = std::move(contentType);
  j["content_bytes"] = contentBytes;
  j["source"] = std::move(source);
  return j;
}

// Runs on the calling thread until an answer, a failure or the end time. An HTTP error status such
// as 404 is a result here; failures are for requests that could not be prepared, sent, allowed or
// read.
Result<WebGetFetchResult> executeWebGetFetch(const WebGetFetchRequest& request) {
  static std::once_flag once;
  // Global set-up must happen once, before any handle exists, even when several fetches start
  // together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto prepareFailure = [](std::string cause) {
    return fail("não foi possível preparar a requisição web: " + cause);
  };

  Hop hop{.url = request.url, .method = request.method, .body = request.body, .headers = {}};
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderName(name)) return prepareFailure(fmt::format("nome de cabeçalho inválido: \"{}\"", name));
    if (!validHeaderValue(value)) return prepareFailure(fmt::format("valor do cabeçalho {} inválido", name));
    std::string key = canonicalHeaderKey(name);
    // Names that differ only in case become one field. The map is walked in ascending order, so
    // with "Accept" and "accept" the second one replaces the first.
    eraseField(hop.headers, key);
    hop.headers.emplace_back(std::move(key), value);
  }
  if (!trimSpace(hop.body).empty() && !hasField(hop.headers, "Content-Type"))
    hop.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  const std::string firstOrigin = originOf(hop.url);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return prepareFailure("curl init failed");
  CURL* c = curl.get();
  static const std::string agent = fmt::format("{}/{}", settings::kProductName, settings::kProductVersion);
  // Fixed once before the loop: a long chain of redirects shares this time and does not get it
  // anew at each hop.
  const Clock::time_point end = std::min(request.deadline, Clock::now() + request.timeout);

  for (int redirects = 0;; ++redirects) {
    // Reads hop by reference, so the text names the method and address of the hop that failed and
    // not those of the first request.
    auto accessFailure = [&hop](std::string_view cause) {
      return fail(fmt::format("falha ao acessar a URL: {} {}: {}", hop.method, shownAddress(hop.url), cause),
                  ErrorKind::Other);
    };
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The cast cuts fractions, so less than one millisecond counts as spent. It must not reach the
    // timeout option as 0, which libcurl takes to mean no limit.
    if (left.count() <= 0) return accessFailure("tempo limite esgotado");
    if (request.guard && proxyConfigured()) {
      auto url = parseUrl(hop.url);
      if (!url) return accessFailure(url.error().text());
      if (auto allowed = request.guard->checkHostOf(*url, end, request.lookups); !allowed)
        return accessFailure(allowed.error().text());
    }

    Answer answer;
    const bool head = hop.method == "HEAD";
    // HEAD has no body to inflate, a caller who set Accept-Encoding wants that encoding as sent,
    // and a Range of a gzip body could not be inflated on its own.
    answer.askedGzip = !head && !hasField(hop.headers, "Accept-Encoding") && !hasField(hop.headers, "Range");
    // POST, PUT and PATCH count as sending a body even when it is empty, so that a length of 0 is
    // announced.
    const bool sendsBody = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";

    std::unique_ptr<curl_slist, SlistFree> list;
    auto add = [&list](const std::string& line) {
      // Appending gives back the head of the list, usually the same pointer. The old hold must be
      // released before the reset, which would otherwise free the list just extended; when
      // appending fails the list stays as it was.
      if (auto* next = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const auto& [name, value] : hop.headers)
      if (!excludedFromSending(name)) add(name + ": " + value);
    // A name with nothing after the colon removes the header libcurl would add by itself. Without
    // Expect, a larger body goes out at once and does not wait for a 100 answer.
    add("Expect:");
    // libcurl would label a body as a form otherwise.
    if (sendsBody && !hasField(hop.headers, "Content-Type")) add("Content-Type:");
    if (answer.askedGzip) add("Accept-Encoding: gzip");

    char detail[CURL_ERROR_SIZE] = {};
    // The options of the hop before point to an Answer, a list and buffers that are gone by now.
    // The reset drops them all, yet keeps open connections for reuse.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    if (hop.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (head) {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (sendsBody) {
        // libcurl keeps this pointer and does not copy the body, so hop.body must not change
        // before the transfer ends. The explicit size lets a body contain NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      }
      // Set after the body options because those make the method POST; this puts the real one,
      // such as PUT or DELETE, on the request line.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // These hosts are reached directly even when a proxy is set, and so pass through the socket
    // callback.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Timeouts must not use signals, which are unsuited to a process with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    // Body bytes arrive as sent, which leaves the inflating, and the limit on its output, to
    // Answer.
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHead);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    SocketGate gate{.guard = request.guard, .refused = std::nullopt};
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &gate);

    CURLcode rc = curl_easy_perform(c);
    // These two come before rc is looked at: both stop the transfer from the write callback, and
    // the write error that results would hide the real cause.
    if (answer.exceeded) return fail(fmt::format("a resposta excedeu o limite de {} bytes", kWebGetBodyLimit));
    if (!answer.readError.empty()) return fail("falha ao ler a resposta HTTP: " + answer.readError);
    const bool stoppedOnPurpose = rc == CURLE_WRITE_ERROR && answer.redirect;
    if (rc != CURLE_OK && !stoppedOnPurpose) {
      // Used only when the transfer failed. If one address of a name was refused and another one
      // answered, the answer stands.
      if (gate.refused && !answer.headDone) return accessFailure(gate.refused->text());
      std::string cause = curlFailureText(rc, detail);
      // Once the head is complete the host was reached, so the failure is one of reading and not
      // of access.
      if (answer.headDone) return fail("falha ao ler a resposta HTTP: " + cause);
      return accessFailure(cause);
    }
    if (!answer.headDone) return accessFailure("resposta sem cabeçalho HTTP");
    // The transfer itself may end well with a truncated gzip member inside; without this test half
    // a page would pass for a whole one.
    if (answer.gzip && answer.zsFed && !answer.zsEnded)
      return fail(std::string("falha ao ler a resposta HTTP: gzip: unexpected EOF"));

    if (answer.redirect) {
      // redirects counts those already followed. With a maximum of 10, up to eleven requests are
      // sent and the eleventh redirect answer fails.
      if (redirects >= kWebGetMaxRedirects)
        return accessFailure(fmt::format("interrompido após {} redirecionamentos", kWebGetMaxRedirects));
      // Read against the address that answered: the transport works the
      // address out only for an answer it read to the end.
      const std::string location(trimSpace(answer.field("Location")));
      auto from = parseUrl(hop.url);
      auto reference = parseUrl(location);
      if (!from || !reference)
        return accessFailure(fmt::format("redirecionamento para endereço inválido: {}", location));
      const Url target = resolveReference(*from, *reference);
      // A redirect to another scheme, such as file or ftp, ends here with its own message, before
      // a request is tried.
      if ((target.scheme != "http" && target.scheme != "https") || target.host.empty())
        return accessFailure(fmt::format("redirecionamento para endereço não suportado: {}", location));
      hop.url = target.toString();
      // As browsers do: a 303 asks for the new address with GET, and a 301 or
      // 302 after a POST does the same; other methods keep method and body.
      const bool toGet = (answer.status == 303 && hop.method != "HEAD") ||
                         ((answer.status == 301 || answer.status == 302) && hop.method == "POST");
      if (toGet) {
        hop.method = "GET";
        hop.body.clear();
        eraseField(hop.headers, "Content-Type");
      }
      // The fields are erased from the hop for good: a chain that leaves the first origin and
      // later comes back to it goes on without them.
      if (originOf(hop.url) != firstOrigin)
        for (std::string_view n : {"Authorization", "Cookie", "Proxy-Authorization"}) eraseField(hop.headers, n);
      continue;
    }

    WebGetFetchResult out;
    out.requestURL = request.url;
    out.finalURL = hop.url;
    // The method asked for, even when a redirect turned the last request into a GET; finalURL, by
    // contrast, is the last hop's.
    out.method = request.method;
    out.statusCode = answer.status;
    std::string reason = answer.reason.empty() ? std::string(httpStatusText(answer.status)) : answer.reason;
    out.status = reason.empty() ? std::to_string(answer.status) : fmt::format("{} {}", answer.status, reason);
    Fields fields = answer.fields;
    // Both fields describe the compressed bytes, while source holds the decoded ones.
    if (answer.gzip) {
      eraseField(fields, "Content-Encoding");
      eraseField(fields, "Content-Length");
    }
    out.headers = flattenHTTPHeaders(fields);
    for (const auto& [n, v] : fields)
      if (sameName(n, "Content-Type")) {
        out.contentType = std::string(trimSpace(v));
        break;
      }
    // Must be read before the move below, which leaves body without its content.
    out.contentBytes = answer.body.size();
    out.source = std::move(answer.body);
    return out;
  }
}

}  // namespace quorvel
