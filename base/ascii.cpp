/*
 * Folds a copy byte by byte, moving letters by 32 ('A' 65, 'a' 97); UTF-8 multibyte characters
 * pass unchanged.
 */
#include "base/ascii.h"

namespace quorvel {

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace quorvel
