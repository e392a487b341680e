#pragma once
// App pages under "/apps/": static files from the app folder (never outside
// it, never the program's own folders inside it), the entry documents that
// receive the page scripts, the apps the registered entries serve, and the
// reverse proxy to an app's own server.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/server/app_entry.h"
#include "core/server/http_exchange.h"

namespace quorvel {

struct AppServingHooks;

// An app whose folder holds an entry's file is served by the first such
// entry, in order; the others by their static files.
void serveApp(HttpExchange& ex, const std::filesystem::path& appsRoot, const AppServingHooks& hooks,
              std::span<const AppEntry> entries);

// The document of an app path for the injected answer, or "caminho fora do app".
Result<std::filesystem::path> servedStaticAppDocumentPath(const std::filesystem::path& appFolder,
                                                           std::string_view rest);
// What a relay answers (502) when the upstream's address is not one, and
// before the cause when the upstream fails.
struct UpstreamFailureTexts {
  std::string badAddress;
  std::string failed;
};

// Forwards the request to the server at upstreamBase ("http://127.0.0.1:port")
// with the path "/" + rest, each segment percent-encoded again.
void proxyToUpstream(HttpExchange& ex, std::string_view upstreamBase, std::string_view rest,
                     const UpstreamFailureTexts& texts);

}  // namespace quorvel
