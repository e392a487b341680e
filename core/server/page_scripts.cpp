/*
 * Finds where scripts go in an HTML document and which app paths count as one, by text search
 * alone, with no HTML parsing.
 */
#include "core/server/page_scripts.h"

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {

std::string injectPageScripts(std::string_view document, std::string_view scripts) {
  const std::string lowered = lowerASCII(document);
  // The offset found in the lowered copy cuts the original, so lowering must keep every byte in
  // place.
  size_t at = lowered.rfind("</body>");
  if (at == std::string::npos) at = lowered.rfind("</html>");
  if (at == std::string::npos) at = document.size();
  std::string out;
  out.reserve(document.size() + scripts.size());
  out.append(document.substr(0, at));
  out += scripts;
  out.append(document.substr(at));
  return out;
}

bool isBridgeDocumentPath(std::string_view rest) {
  rest = trimSpace(rest);
  if (rest.empty() || rest == "/") return true;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = rest.substr(dot);
  // The last dot may sit in a folder name: "v1.2/page" gives ".2/page", which is no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  std::string lowered = lowerASCII(ext);
  return lowered == ".html" || lowered == ".htm";
}

}  // namespace quorvel
