#pragma once
// The executable of a distribution folder: the program's own executable with
// the payload archive and its trailer appended.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

inline constexpr std::string_view kReadBaseExecutableFailedText = "falha ao ler executável base";

// "<folder>/<id>": executables carry no extension here.
std::filesystem::path distributedExecutablePath(const std::filesystem::path& folder, std::string_view appID);

// The running executable without any payload it may carry.
Result<std::string> runningExecutableBase();

// Writes base ‖ payload (the archive file's bytes) ‖ length ‖ marker to a
// temporary file beside `path`, made 0755 and renamed over it: a failure
// leaves an executable that was there before as it was.
Status writeDistributedExecutable(const std::filesystem::path& path, std::string_view base,
                                  const std::filesystem::path& payloadZip);

}  // namespace quorvel
