#pragma once
// A folder's whole content in one comparable value.
#include <filesystem>
#include <map>
#include <string>

#include "base/file_io.h"

namespace quorvel {

// Every entry below a folder by relative path: a file's bytes, "<dir>" for a
// folder, "<link>" for a symbolic link (not followed). A missing folder gives
// an empty map.
inline std::map<std::string, std::string> treeOf(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto& value = out[std::filesystem::relative(e.path(), dir).string()];
    if (e.is_symlink()) value = "<link>";
    else if (e.is_directory()) value = "<dir>";
    else value = readFile(e.path()).value_or("<unreadable>");
  }
  return out;
}

}  // namespace quorvel
