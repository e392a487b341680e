#pragma once
// Launchers on the user's desktop: where the desktop folder is, and writing a
// launcher file there so that a double click starts it.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

class DesktopShortcuts {
 public:
  virtual ~DesktopShortcuts() = default;
  // The user's desktop folder, created when missing.
  virtual Result<std::filesystem::path> desktopDir() = 0;
  // Writes the launcher (replacing a file of that name), executable and
  // marked as trusted where the desktop asks for that.
  virtual Status installLauncher(const std::filesystem::path& file, std::string_view text) = 0;
};

// The real one of this process, on top of systemProcessLauncher().
DesktopShortcuts& systemDesktopShortcuts();

}  // namespace quorvel
