#pragma once
// Copying an app folder's tree, leaving out named top-level entries.
#include <filesystem>
#include <set>
#include <string>

#include "base/error.h"

namespace quorvel {

// Copies names and bytes only (no attributes, no times), streaming each file.
// Entries whose first path element is in `skipTopLevel` (exact names) are left
// out with everything below them; deeper elements are never compared. The
// first failure ends the copy and what was copied stays.
Status copyDir(const std::filesystem::path& source, const std::filesystem::path& target,
               const std::set<std::string>& skipTopLevel);

}  // namespace quorvel
