/*
 * Guesses where a data API may sit around an address and asks each place in turn for its status.
 * The candidates come from the address's path, each is turned into a status URL, and the first
 * whose answer passes all checks is chosen. Probes run one after another, so with at most five
 * candidates a silent address can hold the caller for about 3.5 seconds.
 */
#include "dataserver/api_discovery.h"

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "base/http_client.h"
#include "base/identifier.h"
#include "base/json.h"
#include "base/url.h"

namespace quorvel {

namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(700);
constexpr std::size_t kProbeBodyLimit = 64 * 1024;

std::string_view withoutTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string join(std::string_view a, std::string_view b) {
  a = withoutTrailingSlashes(a);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  return std::string(a) + "/" + std::string(b);
}

bool endsWith(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

}  // namespace

std::vector<std::string> dataServerAPICandidates(std::string_view address) {
  std::string_view trimmed = withoutTrailingSlashes(trimSpace(address));
  if (trimmed.empty()) return {};
  auto url = parseUrl(trimmed);
  // Without a scheme and host no variants are built; the trimmed text is the only candidate.
  if (!url || url->scheme.empty() || url->host.empty()) return {std::string(trimmed)};
  url->fragment.clear();

  const std::string p(withoutTrailingSlashes(trimSpace(url->path)));
  // The lower-case copy only picks the branch; candidates keep the path's own letter case.
  const std::string l = lowerASCII(p);
  std::vector<std::string> paths;
  if (endsWith(l, "/api.php")) {
    // "/app/api/api.php" gives itself, "/app/api" and "/app"; "/app/api.php" gives itself, "/app"
    // and "/app/api".
    const std::string r = endsWith(p, "/api.php") ? p.substr(0, p.size() - 8) : p;
    paths = {p, r};
    if (endsWith(lowerASCII(r), "/api")) {
      paths.push_back(endsWith(r, "/api") ? r.substr(0, r.size() - 4) : r);
    } else {
      paths.push_back(join(r, "api"));
    }
  } else if (endsWith(l, "/api")) {
    const std::string r = endsWith(p, "/api") ? p.substr(0, p.size() - 4) : p;
    paths = {p, join(p, "index.php"), join(p, "api.php"), r, join(r, "api.php")};
  } else {
    // An empty path gives "/", "/api", "/api.php", "/api/index.php" and "/api/api.php", in that
    // order.
    paths = {p, join(p, "api"), join(p, "api.php"), join(join(p, "api"), "index.php"),
             join(join(p, "api"), "api.php")};
  }

  std::vector<std::string> out;
  for (const auto& q : paths) {
    Url candidate = *url;
    candidate.path = q.empty() ? "/" : q;
    std::string text(withoutTrailingSlashes(trimSpace(candidate.toString())));
    // Compared as final text, after trailing slashes are gone. For "/x/API" the suffix is not cut,
    // so r equals p and five paths shrink to three.
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::string dataServerStatusURL(std::string_view address) {
  std::string base(withoutTrailingSlashes(trimSpace(address)));
  auto url = parseUrl(base);
  if (!url) return base + "?action=status";
  // The other members stay as they were written; only an earlier action goes.
  std::string query;
  std::string_view rest = url->rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // The key is decoded first, so "%61ction=x" is dropped too; one that fails to decode stays.
    // "a=1&action=x&b=2" becomes "a=1&b=2&action=status".
    auto key = percentDecode(piece.substr(0, piece.find('=')), true);
    if (key && *key == "action") continue;
    query += std::string(piece) + "&";
  }
  url->rawQuery = query + "action=status";
  url->forceQuery = false;
  url->fragment.clear();
  return url->toString();
}

bool probeDataServerAPIExact(std::string_view address, std::string_view appRoot) {
  std::string_view base = withoutTrailingSlashes(trimSpace(address));
  if (base.empty()) return false;
  HttpClient client(kProbeLimit);
  auto answer = client.get(dataServerStatusURL(base), kProbeBodyLimit);
  // A cut-off body counts as no match, so a status answer must fit within kProbeBodyLimit.
  if (!answer || answer->status != 200 || answer->truncated) return false;
  if (!appRoot.empty() && answer->header(kAppRootHeader) != appRoot) return false;
  // Exceptions are off: malformed JSON gives a discarded value, which is not an object and fails
  // the next test.
  Json body = Json::parse(answer->body, nullptr, false);
  if (!body.is_object()) return false;
  auto okField = body.find("ok");
  auto engine = body.find("engine");
  // Each type is tested before get, which would throw on another type; the engine's letter case is
  // ignored.
  return okField != body.end() && okField->is_boolean() && okField->get<bool>() && engine != body.end() &&
         engine->is_string() && lowerASCII(engine->get<std::string>()) == "sqlite";
}

ResolvedDataServerAPI resolveDataServerAPIBaseURL(std::string_view address, std::string_view appRoot) {
  // Candidate order is the priority: later ones are not contacted once one matches.
  for (const auto& candidate : dataServerAPICandidates(address))
    if (probeDataServerAPIExact(candidate, appRoot)) return {candidate, true};
  return {std::string(withoutTrailingSlashes(trimSpace(address))), false};
}

}  // namespace quorvel
