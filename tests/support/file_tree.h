#pragma once
// A folder's whole content in one comparable value.
#include <filesystem>
#include <map>
#include <string>

#include "base/file_io.h"

namespace quorvel {

// Every entry below a folder by relative path: a file's bytes, "<dir>" for a
// folder. A missing folder gives an empty map.
inline std::map<std::string, std::string> treeOf(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[std::filesystem::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : *readFile(e.path());
  return out;
}

}  // namespace quorvel
