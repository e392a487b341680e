#pragma once
// The web host travels inside the program's own executable, so a distribution
// (a copy of that executable) brings it along to a machine without the
// program. It runs from a copy written once per host build into the
// distribution's data root and checked by size and digest before each start.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

// The host's bytes linked into this executable; empty in a build without them
// (the test programs).
std::string_view embeddedWebHostBytes();

// <root>/sys/web-host/<digest>/quorvel-web-host holding exactly `bytes`
// (written through a temporary name when missing or different, 0700), copies
// of other builds removed.
Result<std::filesystem::path> installEmbeddedWebHost(std::string_view bytes, const std::filesystem::path& dataRoot);

}  // namespace quorvel
