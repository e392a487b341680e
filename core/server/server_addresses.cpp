/*
 * Builds the local server's page, backup and restore addresses, and works out which app a request
 * belongs to. App ids go through normalizeIdentifier both when written into an address and when
 * read back, so the two directions agree on one form; the reading side also requires validateAppID
 * and answers an empty string when that fails. inferSkillAppID tries its sources in turn and
 * passes the Referer's decoded path to appIDFromServedPath. The functions keep no state, so they
 * can be called in any order.
 */
#include "core/server/server_addresses.h"

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/paths.h"

namespace quorvel {
namespace {

std::string validID(std::string_view candidate) {
  auto trimmed = trimSpace(candidate);
  if (trimmed.empty()) return "";
  std::string id = normalizeIdentifier(trimmed);
  return validateAppID(id) ? id : "";
}

}  // namespace

std::string urlForApp(std::string_view base, std::string_view appID) {
  return std::string(base) + "/apps/" + pathEscape(normalizeIdentifier(appID)) + "/";
}

std::string backupURLForApp(std::string_view base, std::string_view appID) {
  return std::string(base) + "/__quorvel__/backup/" + pathEscape(normalizeIdentifier(appID));
}

std::string restoreURLForApp(std::string_view base, std::string_view appID, std::string_view fileName) {
  return std::string(base) + "/__quorvel__/restore/" + pathEscape(normalizeIdentifier(appID)) +
         "?file=" + queryEscape(fileName);
}

std::string generalBackupURL(std::string_view base) { return std::string(base) + "/__quorvel__/backup-general"; }

std::string generalRestoreURL(std::string_view base, std::string_view fileName) {
  return std::string(base) + "/__quorvel__/restore-general?file=" + queryEscape(safeFileName(fileName));
}

std::string appIDFromServedPath(std::string_view path) {
  path = trimSpace(path);
  constexpr std::string_view prefix = "/apps/";
  if (!path.starts_with(prefix)) return "";
  std::string_view rest = path.substr(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return "";
  // Slashes around the rest are gone by now, and find gives npos when one segment is left, so
  // substr takes it whole: "/apps//notes/edit/" and "/apps/notes" both read "notes".
  std::string id = normalizeIdentifier(rest.substr(0, rest.find('/')));
  return validateAppID(id) ? id : "";
}

std::string inferSkillAppID(const HttpRequest& req) {
  if (auto id = validID(req.queryValue("app_id")); !id.empty()) return id;
  if (auto id = validID(req.headers.get("X-Quorvel-App-ID")); !id.empty()) return id;
  std::string_view referer = trimSpace(req.headers.get("Referer"));
  if (referer.empty()) return "";
  std::string_view path = referer;
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    auto slash = path.find_first_of("/?#");
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  } else if (path.starts_with("//")) {
    path.remove_prefix(2);
    auto slash = path.find_first_of("/?#");
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = percentDecode(path);
  return decoded ? appIDFromServedPath(*decoded) : "";
}

std::string originOf(std::string_view url) {
  url = trimSpace(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string scheme = lowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info ends at the last '@': "user:pw@host" leaves "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "";
  std::string host = lowerASCII(authority);
  // Drop a port that merely repeats the scheme's default.
  auto colon = host.rfind(':');
  // A ']' after the last colon puts that colon inside an IPv6 literal: "[::1]" stays whole, while
  // "[::1]:80" under http loses ":80".
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string port = host.substr(colon + 1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
      host.resize(colon);
  }
  return scheme + "://" + host;
}

}  // namespace quorvel
