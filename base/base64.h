#pragma once
// Standard base64 (with padding), for bytes that travel inside JSON or a
// protocol line: icons and snapshots to and from the web host, SMTP logins.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

std::string base64Encode(std::string_view bytes);
// None for text that is not whole padded base64; whitespace is not skipped.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorvel
