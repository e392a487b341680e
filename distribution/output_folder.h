#pragma once
// Where a build writes its output, and which folders it may never write to.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

inline constexpr std::string_view kInvalidOutputFolderText = "pasta de destino inválida";

// Yes when path, once cleaned, is folder itself or lies below it. Purely on the
// names: nothing is read from the disk.
bool pathIsInsideDir(const std::filesystem::path& path, const std::filesystem::path& folder);

// The picked folder itself when its last name equals the app id ignoring
// letter case, else the app id's folder inside it.
std::filesystem::path distributionFolderFor(const std::filesystem::path& chosen, std::string_view appID);

// Refuses an output folder that is, lies inside or holds the app folder or
// the data root: each build would pack the one before it, and the folder ZIP
// would carry the catalogue. Links are resolved as far as the paths exist.
Status checkDistributionFolder(const std::filesystem::path& folder, const std::filesystem::path& appFolder,
                               const std::filesystem::path& dataRoot);

}  // namespace quorvel
