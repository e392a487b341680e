/*
 * Keeps an app's data-server settings in four configuration rows and derives the default port,
 * addresses and PHP paths from them. Functions that take an app id normalize it, so differently
 * written forms of one id meet in the same category. Loading fetches the raw texts and turns them
 * into a typed record; activation and deactivation go through that load before they write, which
 * carries the stored port over. The status record is computed from values passed in, without
 * touching the database.
 */
#include "dataserver/settings.h"

#include <openssl/sha.h>

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <system_error>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/url.h"
#include "core/catalogue/skill_catalogue.h"
#include "dataserver/lan_address.h"
#include "dataserver/managed_files.h"

namespace quorvel {

namespace {

constexpr std::string_view kMode = "mode";
constexpr std::string_view kServerURL = "server_url";
constexpr std::string_view kPort = "port";
constexpr std::string_view kNetworkAccess = "network_access";

std::string categoryOf(std::string_view appID) { return "data_server." + normalizeIdentifier(appID); }

// The whole trimmed text has to be one positive decimal number that fits an int: "8080" gives
// 8080, while "80a", "0", "-5" and an empty text give the fallback. Reading into a long long lets
// a value such as 3000000000 parse, so the range test can refuse it before the narrowing cast.
int parsePort(std::string_view text, int fallback) {
  text = trimSpace(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > INT32_MAX)
    return fallback;
  return static_cast<int>(value);
}

// Rows go out in list order and the first failure ends the loop; nothing here takes back the rows
// already written.
Status writeRows(Database& db, const std::string& category,
                 std::initializer_list<std::pair<std::string_view, std::string>> rows) {
  for (const auto& [item, value] : rows)
    if (auto s = db.setConfig(category, item, value); !s) return s;
  return ok();
}

}  // namespace

OrderedJson toJson(const DataServerConfig& c) {
  return OrderedJson{{"app_id", c.app_id},
                     {"mode", c.mode},
                     {"server_url", c.server_url},
                     {"port", c.port},
                     {"network_access", c.network_access}};
}

OrderedJson toJson(const DataServerStatus& s) {
  return OrderedJson{{"app_id", s.app_id},       {"mode", s.mode},
                     {"server_url", s.server_url}, {"port", s.port},
                     {"network_access", s.network_access}, {"active", s.active},
                     {"local_url", s.local_url},   {"network_url", s.network_url},
                     {"api_url", s.api_url},       {"php_path", s.php_path},
                     {"api_dir", s.api_dir},       {"message", s.message},
                     {"error", s.error}};
}

int dataServerDefaultPort(std::string_view appID) {
  const std::string text = "data-server|" + normalizeIdentifier(appID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Two digest bytes make a number from 0 to 65535, which the next line folds into the port range:
  // bytes 0x12 and 0x34 give 4660, the remainder by 2500 is 2160, and the port is 64160. The
  // result hangs on the hashed text alone, so changing its prefix would move the default port of
  // existing apps.
  const unsigned value = (static_cast<unsigned>(digest[0]) << 8) | digest[1];
  return static_cast<int>(value % 2500 + 62000);
}

std::string normalizeDataServerMode(std::string_view mode) {
  return lowerASCII(trimSpace(mode)) == kDataServerModeServer ? std::string(kDataServerModeServer)
                                                               : std::string(kDataServerModeInactive);
}

std::filesystem::path dataServerPHPRootDir() {
  auto dir = productSysDir() / "php";
  (void)makeDirs(dir);
  // The path comes back even when the folder could not be made; a caller notices only on using it.
  return dir;
}

// The interpreter as this system names it.
std::filesystem::path dataServerPHPPath() { return dataServerPHPRootDir() / "php"; }

Result<DataServerConfig> loadStoredDataServerConfig(Database& db, std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  const std::string category = categoryOf(id);
  std::string values[4];
  // The order here fixes what each index of values means further down.
  std::string_view items[4] = {kMode, kServerURL, kPort, kNetworkAccess};
  for (int i = 0; i < 4; ++i) {
    auto v = db.getConfig(category, items[i]);
    if (!v) return fail(v.error());
    values[i] = std::move(*v);
  }
  DataServerConfig c;
  c.app_id = id;
  c.mode = lowerASCII(trimSpace(values[0]));
  c.server_url = std::string(trimSpace(values[1]));
  // Since the fallback is positive too, a loaded port is never zero or negative.
  c.port = parsePort(values[2], dataServerDefaultPort(id));
  // Only the text "1" switches access on; "true" or a blank reads as off.
  c.network_access = trimSpace(values[3]) == "1";
  return c;
}

Result<DataServerConfig> loadDataServerConfig(Database& db, std::string_view appID) {
  auto c = loadStoredDataServerConfig(db, appID);
  if (c) c->mode = normalizeDataServerMode(c->mode);
  return c;
}

Status ensureDefaultDataServerConfig(Database& db, std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  const std::string category = categoryOf(id);
  const std::pair<std::string_view, std::string> rows[] = {{kMode, std::string(kDataServerModeInactive)},
                                                           {kServerURL, ""},
                                                           {kPort, std::to_string(dataServerDefaultPort(id))},
                                                           {kNetworkAccess, "0"}};
  // The starting state is a server that is off, with no URL and no network access, on the port
  // derived from the id.
  for (const auto& [item, value] : rows)
    if (auto s = db.ensureConfig(category, item, value); !s) return s;
  return ok();
}

// Loading first means a usable stored port is kept, and a derived default becomes an explicit row.
// The stored URL is cleared and network access is switched on whatever it was before.
Status activateDataServerConfig(Database& db, std::string_view appID) {
  auto c = loadDataServerConfig(db, appID);
  if (!c) return fail(c.error());
  const int port = c->port > 0 ? c->port : dataServerDefaultPort(c->app_id);
  return writeRows(db, categoryOf(c->app_id),
                   {{kMode, std::string(kDataServerModeServer)},
                    {kServerURL, ""},
                    {kPort, std::to_string(port)},
                    {kNetworkAccess, "1"}});
}

Status deactivateDataServerConfig(Database& db, std::string_view appID) {
  if (auto s = ensureDefaultDataServerConfig(db, appID); !s) return s;
  auto c = loadDataServerConfig(db, appID);
  if (!c) return fail(c.error());
  // The URL row is not among these, so unlike activation this leaves a stored URL alone.
  return writeRows(db, categoryOf(c->app_id),
                   {{kMode, std::string(kDataServerModeInactive)},
                    {kPort, std::to_string(c->port)},
                    {kNetworkAccess, "0"}});
}

Status ensureDataServerSkillAvailable(Database& db, const DistributionRuntime* distribution, std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  // Looking the app up first lets a failed lookup return its own error instead of the
  // missing-skill text.
  if (auto app = db.getApp(id); !app) return fail(app.error());
  auto has = AppHasSkill(db, distribution, id, kDataServerSkill.key);
  if (!has) return fail(has.error());
  if (!*has) return fail("este app não tem a habilidade Servidor de dados habilitada");
  return ok();
}

DataServerStatus dataServerStatusFromConfig(std::string_view appID, std::string_view mode, std::string_view serverURL,
                                            int port, bool networkAccess, const LANAddressFinder& lanAddress) {
  // The active flag, message and error keep their defaults: this describes settings and does not
  // check whether a server runs.
  DataServerStatus s;
  s.app_id = normalizeIdentifier(appID);
  s.mode = normalizeDataServerMode(mode);
  s.server_url = std::string(serverURL);
  s.port = port;
  s.network_access = networkAccess;
  s.local_url = "http://127.0.0.1:" + std::to_string(port);
  if (networkAccess) {
    // The address is looked up only with network access on; when none is found, network_url stays
    // empty and the local URL still works as the API address.
    const std::string lan = lanAddress ? lanAddress() : firstLANIPv4();
    if (!lan.empty()) s.network_url = "http://" + lan + ":" + std::to_string(port);
  }
  s.api_url = s.local_url;
  while (!s.api_url.empty() && s.api_url.back() == '/') s.api_url.pop_back();
  s.php_path = dataServerPHPPath().string();
  s.api_dir = dataServerAPIDir(s.app_id).string();
  return s;
}

Status validateDataServerURL(std::string_view text) {
  auto url = parseUrl(trimSpace(text));
  if (!url || url->scheme.empty() || url->hostname().empty()) return fail("URL do servidor de dados inválida");
  if (url->scheme != "http" && url->scheme != "https")
    return fail("URL do servidor de dados deve começar com http:// ou https://");
  return ok();
}

}  // namespace quorvel
