/*
 * Escapes text in a single pass, so the ampersand of a reference just written is not escaped
 * again; other characters pass unchanged.
 */
#include "base/html.h"

namespace quorvel {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorvel
