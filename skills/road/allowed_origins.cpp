/*
 * Decides whether the page behind a request may use the app routes, and for which apps. Requests
 * without an Origin and the program's own origins are settled at once; others are looked up in a
 * table from origin to app ids. A table is not changed once built: a rebuild swaps the shared
 * pointer, so a judgement under way keeps the table it began with.
 */
#include "skills/road/allowed_origins.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/identifier.h"
#include "core/server/server_addresses.h"

namespace quorvel {

AllowedOrigins::AllowedOrigins(OriginSources sources) : sources_(std::move(sources)) {}

std::shared_ptr<const AllowedOrigins::Table> AllowedOrigins::build() const {
  auto table = std::make_shared<Table>();
  auto bind = [&](std::string_view address, std::string_view appID) {
    auto origin = originOf(address);
    // Entries without a usable origin or app id are left out, so an origin in the table has at
    // least one app.
    if (origin.empty() || trimSpace(appID).empty()) return;
    auto id = normalizeIdentifier(appID);
    auto& ids = table->apps[origin];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  };
  if (sources_.dataServerOrigins)
    for (const auto& o : sources_.dataServerOrigins()) bind(o.origin, o.appID);
  if (sources_.remoteApps)
    for (const auto& app : sources_.remoteApps()) bind(app.url, app.appID);
  return table;
}

std::shared_ptr<const AllowedOrigins::Table> AllowedOrigins::current() const {
  if (!sources_.version) return build();
  // One caller builds while the others wait for its table instead of each
  // reading the lists again.
  std::lock_guard lock(mu_);
  // The version is read before the lists: a change during the build leaves the older number
  // behind, and the next call builds again. The sources run under mu_, so they must not call judge
  // or invalidate on this object.
  const std::uint64_t version = sources_.version();
  if (!table_ || builtFor_ != version) {
    table_ = build();
    builtFor_ = version;
  }
  return table_;
}

void AllowedOrigins::invalidate() {
  std::lock_guard lock(mu_);
  table_.reset();
  builtFor_.reset();
}

OriginAccess AllowedOrigins::judge(std::string_view origin) const {
  const std::string key = lowerASCII(trimSpace(origin));
  OriginAccess access;
  const auto table = current();
  if (auto it = table->apps.find(key); it != table->apps.end() && !it->second.empty()) {
    access.allowed = true;
    access.onlyAppIDs = it->second;
  }
  return access;
}

namespace {

bool isOwnOrigin(std::string_view lowered, int port) {
  return lowered == fmt::format("http://127.0.0.1:{}", port) || lowered == fmt::format("http://localhost:{}", port) ||
         lowered == settings::kFrontEndOrigin;
}

}  // namespace

// Must keep the same two tests as judgePageOrigin, or the two would disagree on when the table is
// needed.
bool judgedWithoutTable(const HttpRequest& req, int port) {
  return !req.hasHeader("Origin") || isOwnOrigin(lowerASCII(trimSpace(req.headers.get("Origin"))), port);
}

PageOriginVerdict judgePageOrigin(const HttpRequest& req, int port, const AllowedOrigins* origins) {
  PageOriginVerdict v;
  if (!req.hasHeader("Origin")) return v;
  v.origin = std::string(trimSpace(req.headers.get("Origin")));
  const std::string origin = lowerASCII(v.origin);
  if (isOwnOrigin(origin, port)) return v;
  OriginAccess access;
  if (origins) access = origins->judge(origin);
  v.allowed = access.allowed;
  v.onlyAppIDs = std::move(access.onlyAppIDs);
  return v;
}

}  // namespace quorvel
