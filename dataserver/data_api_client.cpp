/*
 * Sends a named action to an app's data API as a JSON POST and turns the answer into success or an
 * error text. callDataServerAPI looks up the stored access password, puts it in the payload and
 * hands both to performDataServerAPIRequest, which resolves the address, adds the action to its
 * query and returns status and body unjudged. Resolving the address may start a PHP server, so the
 * port is read again after that start. No state is kept here; server and catalogue come through
 * the PHPServerSlot.
 */
#include "dataserver/data_api_client.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/http_client.h"
#include "base/http_message.h"
#include "base/identifier.h"
#include "base/url.h"
#include "dataserver/access_password.h"
#include "dataserver/api_discovery.h"

namespace quorvel {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(10);
// The data API answers small JSON records; a backup list of thousands still fits.
constexpr std::size_t kAnswerLimit = 64 * 1024 * 1024;

std::string withoutTrailingSlashes(std::string_view s) {
  s = trimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> withAction(std::string_view address, std::string_view action) {
  auto url = parseUrl(address);
  if (!url) return fail(url.error());
  auto members = parseQuery(url->rawQuery);
  std::erase_if(members, [](const auto& m) { return m.first == "action"; });
  members.emplace_back("action", std::string(action));
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : members) {
    if (!query.empty()) query += '&';
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  url->rawQuery = std::move(query);
  url->forceQuery = false;
  return url->toString();
}

}  // namespace

Json dataServerPayloadWithPassword(const std::optional<Json>& payload, std::string_view password) {
  const std::string secret(trimSpace(password));
  if (payload) {
    // A payload that is no object has no place for a member, so it stays unchanged and the
    // password can travel in the request header alone.
    if (secret.empty() || !payload->is_object()) return *payload;
    Json out = *payload;
    out["password"] = secret;
    return out;
  }
  Json out = Json::object();
  if (!secret.empty()) out["password"] = secret;
  return out;
}

std::string dataServerRequestPassword(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("password");
  if (it == payload.end() || !it->is_string()) return {};
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

Result<std::string> dataServerAPIBaseURL(PHPServerSlot& slot, std::string_view appID, const DataServerConfig& stored) {
  const std::string id = normalizeIdentifier(appID);
  if (stored.mode == kDataServerModeClient) {
    if (auto valid = validateDataServerURL(stored.server_url); !valid) return fail(valid.error());
    auto found = resolveDataServerAPIBaseURL(stored.server_url);
    return found.found ? found.url : withoutTrailingSlashes(stored.server_url);
  }
  // Mode "server" asks for the start with LAN, any other mode left here for the standalone one. A
  // failed start ends the call before an address is built.
  const Status started = normalizeDataServerMode(stored.mode) == kDataServerModeServer
                             ? slot.ensureDataServerRunningWithLAN(id, false)
                             : slot.ensureStandalonePHPAppRunning(id);
  if (!started) return fail(started.error());
  // A start may have moved the server to another port.
  int port = stored.port;
  // When the catalogue or the fresh settings cannot be read, the port from the caller's settings
  // stays in use.
  if (auto db = slot.catalogue())
    if (auto now = loadDataServerConfig(**db, id)) port = now->port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  return resolveDataServerAPIBaseURL(base, dataServerAppRootIdentity(id)).url;
}

Result<DataAPIAnswer> performDataServerAPIRequest(PHPServerSlot& slot, std::string_view appID, std::string_view action,
                                                  const std::optional<Json>& payload, std::string_view password,
                                                  const DataServerConfig& stored) {
  auto base = dataServerAPIBaseURL(slot, appID, stored);
  if (!base) return fail(base.error());
  auto address = withAction(*base, action);
  if (!address) return fail(address.error());
  std::string body = "{}";
  if (payload) {
    try {
      // Strict handling makes invalid UTF-8 throw instead of being replaced, and the failure is
      // returned before the POST.
      body = payload->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  const std::string secret(trimSpace(password));
  if (!secret.empty()) headers.emplace_back(std::string(kAccessPasswordHeader), secret);
  HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit));
  // The answer is this server's own; a redirect elsewhere is no answer of the API.
  client.setFollowRedirects(false);
  auto answer = client.post(*address, body, headers, kAnswerLimit);
  if (!answer) return fail(answer.error());
  // A body cut at the limit is incomplete, so it is refused whatever its status.
  if (answer->truncated) return fail("resposta do servidor de dados grande demais");
  return DataAPIAnswer{static_cast<int>(answer->status), std::move(answer->body)};
}

Status callDataServerAPI(PHPServerSlot& slot, std::string_view appID, std::string_view action, const Json& payload,
                         const DataAPIAnswerReader& read, const DataServerConfig& stored) {
  auto db = slot.catalogue();
  if (!db) return fail(db.error());
  auto password = dataServerAccessPassword(**db, appID);
  if (!password) return fail(password.error());
  auto answer = performDataServerAPIRequest(slot, appID, action, dataServerPayloadWithPassword(payload, *password),
                                            *password, stored);
  if (!answer) return fail(answer.error());
  const bool failed = answer->status >= 400;
  auto statusFailure = [&] {
    const std::string_view text = trimSpace(answer->body);
    return fail(std::string(text.empty() ? httpStatusText(answer->status) : text));
  };
  // A body that does not decode is no error yet: without a reader, a status below 400 still counts
  // as success.
  auto decoded = parseJson(answer->body);
  // The API's own text says most; then a failed status, even when its body is no record.
  if (decoded && decoded->is_object())
    if (auto it = decoded->find("error"); it != decoded->end() && it->is_string())
      if (auto text = trimSpace(it->get_ref<const std::string&>()); !text.empty()) return fail(std::string(text));
  if (read) {
    if (!decoded) return failed ? statusFailure() : fail("resposta inválida do servidor de dados: " + decoded.error().text());
    // A failed status outranks the reader's complaint. With status 500 and body "{}", a rejecting
    // reader yields the error text "{}"; with status 200 it yields the malformed-answer text.
    if (auto s = read(*decoded); !s)
      return failed ? statusFailure() : fail("resposta inválida do servidor de dados: " + s.error().text());
  }
  return failed ? statusFailure() : ok();
}

}  // namespace quorvel
