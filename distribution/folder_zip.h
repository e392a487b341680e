#pragma once
// The ZIP of a distribution folder, offered beside it (or inside it) for
// sending the distribution as one file.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// One entry per folder and file below `folder` (the folder itself has none),
// named by its relative path with "/" separators, in a depth-first walk with
// each folder's entries sorted by name: folders stored, undated, without
// attributes; files deflated with their time and mode. Links are left out,
// never followed. A ZIP path inside the folder is written under a temporary
// name in the folder's parent and moved in at the end, so the archive never
// packs itself; a failure leaves nothing of the new archive behind.
Status writeDistributionFolderZip(const std::filesystem::path& folder, const std::filesystem::path& zipPath,
                                  std::string_view appID);

}  // namespace quorvel
