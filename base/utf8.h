#pragma once
// Code points written as UTF-8.
#include <string>

namespace quorvel {

// The code point's one to four bytes; the caller gives a valid one (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace quorvel
