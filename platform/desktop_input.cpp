/*
 * Turns lists of absolute paths into the two clipboard texts for files, with fileURI encoding each
 * path.
 */
#include "platform/desktop_input.h"

#include "platform/linux_desktop_opener.h"

namespace quorvel {

std::string uriListClipboardText(const std::vector<std::string>& absolutePaths) {
  std::string out;
  for (const auto& path : absolutePaths) out += fileURI(path) + "\r\n";
  return out;
}

std::string copiedFilesClipboardText(const std::vector<std::string>& absolutePaths) {
  std::string out = "copy";
  // The break precedes each URI, so none trails.
  for (const auto& path : absolutePaths) out += "\n" + fileURI(path);
  return out;
}

}  // namespace quorvel
