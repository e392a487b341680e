#pragma once
// A file whose presence in an app's folder hands every request of that app
// to the module that registered it, ahead of the static files.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/server/http_exchange.h"

namespace quorvel {

struct AppEntryRequest {
  std::string_view appID;
  // The path below the app's folder, "/" first.
  std::string_view rest;
  // The entry file in the app's folder.
  const std::filesystem::path& file;
};

struct AppEntry {
  // The file's name in the app's folder, in lower case ("index.html" is the
  // static files' own).
  std::string file;
  // On a worker thread.
  std::function<void(HttpExchange& ex, const AppEntryRequest& request)> serve;
  // The paths (below the app's folder, "/" first) whose GET and HEAD the
  // local server answers from the app's own files, as it does for an app
  // without an entry, when the path names a file there; a path that names
  // none, and every other method, still go to `serve`. Unset: none. Any thread.
  std::function<bool(std::string_view rest)> plainFile = nullptr;
};

// Whether the app folder holds one of the entries' files (a regular file).
bool holdsAppEntry(const std::string& appFolder, std::span<const AppEntry> entries);

}  // namespace quorvel
