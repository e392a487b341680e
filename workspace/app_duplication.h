#pragma once
// A new catalogue app made from an existing one: its description, notes,
// skills and files (without the program's own folders), its entry file's
// header naming the new app. All or nothing.
#include <string_view>

#include "base/error.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/database.h"

namespace quorvel {

// Copies the source's app folder, less "backup", "versoes" and ".quorvel",
// into the new app's folder. A source without a folder or without content
// copies nothing.
Status duplicateCurrentAppFiles(std::string_view sourceID, std::string_view newID);

// The new app as it was created. A failure once it exists removes its row and
// its folder again. A folder of the new id that already holds files (left
// without a catalogue row) is refused up front, so nothing found there can
// be overwritten or removed.
Result<ManagedApp> DuplicateApp(const CatalogueContext& catalogue, std::string_view sourceID, std::string_view name,
                                std::string_view newID);

}  // namespace quorvel
