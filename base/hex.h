#pragma once
// Bytes written as hexadecimal digits, two a byte.
#include <string>
#include <string_view>

namespace quorvel {

// Lower-case digits ("00ff"), as ids, tokens and digests are shown.
std::string hexText(std::string_view bytes);
// The byte's two digits, upper-case ("%2F" and "=2F" escapes take them so).
void appendUpperHex(std::string& out, unsigned char byte);

}  // namespace quorvel
