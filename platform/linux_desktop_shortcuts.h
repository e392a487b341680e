#pragma once
// XDG desktop folder (user-dirs.dirs, else ~/Desktop) and .desktop launchers
// made executable and trusted through GIO metadata, as file managers that
// show desktop icons require before they run one.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/desktop_shortcuts.h"
#include "platform/process.h"

namespace quorvel {

class LinuxDesktopShortcuts : public DesktopShortcuts {
 public:
  explicit LinuxDesktopShortcuts(ProcessLauncher& launcher) : launcher_(launcher) {}
  Result<std::filesystem::path> desktopDir() override;
  Status installLauncher(const std::filesystem::path& file, std::string_view text) override;

 private:
  ProcessLauncher& launcher_;
};

// The XDG_DESKTOP_DIR line of a user-dirs.dirs text, "$HOME/" expanded;
// nothing when it is missing or not an absolute path.
std::optional<std::filesystem::path> desktopDirFromUserDirs(std::string_view text,
                                                            const std::filesystem::path& home);

}  // namespace quorvel
