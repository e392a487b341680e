#pragma once
// Content types of served files: by extension, else by the first bytes.
#include <string>
#include <string_view>

namespace quorvel {

// Empty when the extension is unknown. ".wasm" is "application/wasm".
std::string contentTypeForExtension(std::string_view fileName);
// What the first bytes (up to 512) look like.
std::string sniffContentType(std::string_view head);

}  // namespace quorvel
