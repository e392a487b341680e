#pragma once
// Remote apps: catalogue apps whose page is a web address kept in the
// configuration table, and the one-time download of their logo.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/database.h"
#include "base/error.h"

namespace quorvel {

// Category of the configuration row holding an app's page address (item "url").
std::string remoteAppConfigCategory(std::string_view appID);

// Every catalogue app in the store's order with `is_remote` set, in one query.
Result<std::vector<ManagedApp>> listAppsMarkingRemote(Database& db);

// normalizeExternalURL written back as text.
Result<std::string> normalizeRemoteAppURL(std::string_view text);

// The app's stored page address, normalised; "" when it has none or there is
// no catalogue. A stored value that no longer passes fails with "url inválida".
Result<std::string> remoteAppURL(Database* db, std::string_view appID);

struct RemoteAppAddress {
  std::string appID;
  std::string url;  // normalised
};
// Every catalogue app with a page address, in one query; addresses that no
// longer pass are left out.
Result<std::vector<RemoteAppAddress>> listRemoteAppAddresses(Database& db);

// The page address without trailing "/" followed by "/logo.png".
std::string remoteAppLogoURL(std::string_view pageURL);

struct RemoteLogoLimits {
  std::chrono::milliseconds timeout{10000};  // the whole exchange, body included
  std::size_t maxBytes = 5u << 20;           // a logo is small; anything bigger is refused
};

// One GET of the logo; stored as the folder's "logo.png" only for a 200
// answer whose Content-Type begins with "image/" and a non-empty body within
// the limits. The error says why nothing was stored (callers ignore it).
Status fetchRemoteAppLogo(std::string_view pageURL, const std::filesystem::path& appFolder,
                          const RemoteLogoLimits& limits = {});

}  // namespace quorvel
