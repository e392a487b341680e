#include "dataserver/php_plain_files.h"

#include <string>

#include "base/ascii.h"

namespace quorvel {

bool phpAppPlainFilePath(std::string_view rest) {
  if (rest.empty() || rest.back() == '/' || rest.back() == '\\') return false;
  // As the router resolves the path: "\" is "/", "." and ".." undone.
  std::string first, last;
  int depth = 0;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view seg = rest.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    // A path that climbs is the router's to judge.
    if (seg == "..") return false;
    if (depth++ == 0) first = lowerASCII(seg);
    last = lowerASCII(seg);
  }
  if (depth == 0 || first == "api") return false;
  const auto dot = last.rfind('.');
  if (dot == std::string::npos) return true;
  const std::string_view extension = std::string_view(last).substr(dot + 1);
  // What PHP runs as a script, in any spelling a server might take for one.
  return !(extension.starts_with("php") || extension == "phtml" || extension == "phar");
}

}  // namespace quorvel
