/*
 * Keeps the page address of remote apps in configuration rows and downloads their logos. Addresses
 * are normalised again on reading, so a stored value never reaches a caller raw. A single lookup
 * reports a bad address as an error, while the two listings treat it as no address, so one bad row
 * cannot fail the whole list. The download gathers the body in memory and writes the file only
 * after the transfer and its checks succeed.
 */
#include "core/catalogue/remote_apps.h"

#include <curl/curl.h>
#include <algorithm>
#include <memory>
#include <mutex>

#include "core/catalogue/external_links.h"
#include "base/curl_failure.h"
#include "base/file_io.h"
#include "base/identifier.h"

namespace quorvel {

namespace {

constexpr std::string_view kRemoteAppCategoryPrefix = "remote_app.";

// Shared by fetchRemoteAppLogo and onBody during one transfer. A non-empty refused means the
// answer was turned down, and holds the reason.
struct LogoDownload {
  CURL* curl = nullptr;
  std::size_t maxBytes = 0;
  std::string body;
  std::string refused;
};

bool acceptableAnswer(CURL* curl, std::string& why) {
  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The text belongs to the curl handle, and the pointer stays null when the server sent no type.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  if (status != 200) {
    why = "status " + std::to_string(status);
    return false;
  }
  if (!type || !std::string_view(type).starts_with("image/")) {
    why = "content type " + std::string(type ? type : "");
    return false;
  }
  return true;
}

// Checks the answer before keeping any of it, so a wrong or oversized answer
// stops the transfer at its first bytes.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<LogoDownload*>(user);
  std::size_t n = size * count;
  // An empty body marks the first piece, when status and type are already known. Returning fewer
  // bytes than were delivered makes libcurl end the transfer.
  if (d->body.empty() && !acceptableAnswer(d->curl, d->refused)) return 0;
  // Tested before appending, so the body never passes the limit; with the default, exactly 5242880
  // bytes are still accepted.
  if (d->body.size() + n > d->maxBytes) {
    d->refused = "logo larger than " + std::to_string(d->maxBytes) + " bytes";
    return 0;
  }
  d->body.append(data, n);
  return n;
}

}  // namespace

std::string remoteAppConfigCategory(std::string_view appID) {
  return std::string(kRemoteAppCategoryPrefix) + normalizeIdentifier(appID);
}

Result<std::string> normalizeRemoteAppURL(std::string_view text) {
  auto url = normalizeExternalURL(text);
  if (!url) return fail(url.error());
  return url->toString();
}

Result<std::string> remoteAppURL(Database* db, std::string_view appID) {
  if (!db) return std::string();
  auto value = db->getConfig(remoteAppConfigCategory(appID), "url");
  if (!value) return fail(value.error());
  if (trimSpace(*value).empty()) return std::string();
  return normalizeRemoteAppURL(*value);
}

namespace {

// The stored value as an address; "" for a blank one or one that no longer passes.
std::string usableAddress(std::string_view stored) {
  if (trimSpace(stored).empty()) return {};
  auto url = normalizeRemoteAppURL(stored);
  return url ? std::move(*url) : std::string();
}

}  // namespace

Result<std::vector<ManagedApp>> listAppsMarkingRemote(Database& db) {
  auto rows = db.listAppsWithConfig(kRemoteAppCategoryPrefix, "url");
  if (!rows) return fail(rows.error());
  std::vector<ManagedApp> apps;
  apps.reserve(rows->size());
  for (auto& [app, stored] : *rows) {
    // A row whose address no longer passes leaves the app marked as local.
    app.is_remote = !usableAddress(stored).empty();
    apps.push_back(std::move(app));
  }
  return apps;
}

Result<std::vector<RemoteAppAddress>> listRemoteAppAddresses(Database& db) {
  auto rows = db.listAppsWithConfig(kRemoteAppCategoryPrefix, "url");
  if (!rows) return fail(rows.error());
  std::vector<RemoteAppAddress> out;
  for (auto& [app, stored] : *rows)
    if (auto url = usableAddress(stored); !url.empty()) out.push_back({std::move(app.id), std::move(url)});
  // The rows come in the store's order; this one is by app id.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.appID < b.appID; });
  return out;
}

// "host/app//" gives "host/app/logo.png".
std::string remoteAppLogoURL(std::string_view pageURL) {
  while (!pageURL.empty() && pageURL.back() == '/') pageURL.remove_suffix(1);
  return std::string(pageURL) + "/logo.png";
}

Status fetchRemoteAppLogo(std::string_view pageURL, const std::filesystem::path& appFolder,
                          const RemoteLogoLimits& limits) {
  // libcurl's global set-up must happen once, before any handle is made, even when several threads
  // fetch logos.
  static std::once_flag curlOnce;
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("curl init failed");
  const std::string address = remoteAppLogoURL(pageURL);
  LogoDownload d{curl.get(), limits.maxBytes, {}, {}};
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so they need the same restriction as the first address; otherwise a
  // server could choose another protocol.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(curl.get());
  // Comes before rc, because a refusal also surfaces there as a write error, whose text would hide
  // the real reason.
  if (!d.refused.empty()) return fail(d.refused);
  if (rc != CURLE_OK) return fail(curlFailureText(rc));
  std::string why;
  // An answer without a body never reaches onBody, so an empty 404 is first noticed here and
  // reported by its status.
  if (!acceptableAnswer(curl.get(), why)) return fail(why);
  if (d.body.empty()) return fail("empty logo");
  return writeFileAtomic(appFolder / "logo.png", d.body, 0644);
}

}  // namespace quorvel
