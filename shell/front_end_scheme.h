#pragma once
// The program's own URI scheme, "quorvel://app/...", serving the embedded
// front end (frontend/dist) to the web views: an origin of its own, apart
// from the local server's.
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvel {

struct FrontEndFile {
  std::string_view data;
  std::string mimeType;
};

// The embedded file for an address of the scheme; none for anything outside
// "quorvel://app/" or a path that would leave frontend/dist.
std::optional<FrontEndFile> frontEndFileFor(std::string_view uri);
void registerFrontEndScheme(WebKitWebContext* context);

}  // namespace quorvel
