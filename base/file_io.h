#pragma once
// Whole-file reads and writes with the program's file modes.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

Result<std::string> readFile(const std::filesystem::path& path);
// Writes the file in one piece (created with the given mode, default 0644).
Status writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);
// Writes beside the target and renames over it, so a reader never sees half a file.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

}  // namespace quorvel
