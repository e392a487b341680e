#pragma once
// ASCII-only case folding: header names, schemes, hosts and keys compare this
// way whatever the locale.
#include <string>
#include <string_view>

namespace quorvel {

std::string lowerASCII(std::string_view text);
std::string upperASCII(std::string_view text);

}  // namespace quorvel
