#pragma once
// App pages under "/apps/": static files from the app folder (never outside
// it, never the program's own folders inside it), the entry documents that
// receive the hotkey bridge, and the reverse proxy to a PHP app's server.
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "core/server/http_exchange.h"

namespace quorvel {

struct AppServingHooks;

void serveApp(HttpExchange& ex, const std::filesystem::path& appsRoot, const AppServingHooks& hooks);

// The document of an app path for the injected answer, or "caminho fora do app".
Result<std::filesystem::path> servedStaticAppDocumentPath(const std::filesystem::path& appFolder,
                                                           std::string_view rest);
// Forwards the request to the PHP server at phpBase ("http://127.0.0.1:port")
// with the path "/" + rest, each segment percent-encoded again.
void proxyToPHPServer(HttpExchange& ex, std::string_view phpBase, std::string_view rest);

}  // namespace quorvel
