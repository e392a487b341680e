#pragma once
// The launch-state file "internal-browser-window.json" in the data root's
// "sys" folder: it names the newest browser process of the data root and
// holds its command token, so it is the user's alone (0600), replaced whole,
// and removed only by the process it names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "browser/control_protocol.h"

namespace quorvel {

std::filesystem::path internalBrowserLaunchStatePath();
// A missing file or an invalid record: none and no error.
Result<std::optional<InternalBrowserLaunchState>> readInternalBrowserLaunchState();
// Trims both texts and replaces the file through a temporary one.
Status writeInternalBrowserLaunchState(std::int64_t pid, std::string_view controlURL, std::string_view token);
// Removes the file only while it holds a valid record of this pid (any pid
// when 0 or less). The test and the removal happen under a lock file that
// writers take too, so a newer process's record is never lost in between.
Status clearInternalBrowserLaunchState(std::int64_t pid);

}  // namespace quorvel
