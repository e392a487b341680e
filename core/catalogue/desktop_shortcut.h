#pragma once
// An app's launcher on the user's desktop: a Desktop Entry file that starts
// this executable straight into the app, with the app's logo as its icon.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/database.h"
#include "base/error.h"
#include "core/launch/distribution_runtime.h"
#include "platform/desktop_shortcuts.h"

namespace quorvel {

inline constexpr std::size_t kMaxShortcutNameBytes = 200;
// Trimmed; blank gives "Quorvel"; "\", "/" and ":" become "-"; * ? " < > | are dropped;
// cut to kMaxShortcutNameBytes at a character's edge.
std::string sanitizeShortcutName(std::string_view name);
// "--open-app" and the id; nothing in a distribution, which opens its own app.
std::vector<std::string> shortcutLaunchArguments(std::string_view appID, bool distributed);
// The app folder's "logo.png", else its "logo.ico", else an icon file beside the
// executable, else the program's own icon (programIconFile); empty when there is none.
std::filesystem::path appShortcutIconPath(std::string_view appID, const std::filesystem::path& executable);
// The icon carried inside the executable as a file a desktop can read: "quorvel.png"
// in the data root's "sys", written when missing or stale; empty when it cannot be.
std::filesystem::path programIconFile();

// A string value of a Desktop Entry: backslash, line breaks, tabs and a
// leading blank escaped, so a value never starts another key.
std::string desktopEntryValue(std::string_view text);
// One argument of Exec: in double quotes with " ` $ \ escaped, "%" doubled.
std::string desktopExecArgument(std::string_view arg);

struct DesktopEntry {
  std::string name;
  std::filesystem::path executable;
  std::vector<std::string> args;
  std::filesystem::path workdir;
  std::filesystem::path icon;  // empty: no Icon line
};
// The launcher's text; every value escaped for the Desktop Entry format, each
// argument of Exec quoted, so no name or path can add a key or a command.
std::string desktopEntryText(const DesktopEntry& entry);

// Writes "<name>.desktop" into the user's desktop folder.
Status CreateDesktopShortcut(Database& db, const DistributionRuntime* distribution, DesktopShortcuts& shortcuts,
                             const std::function<Result<std::filesystem::path>()>& executablePath,
                             std::string_view appID);

}  // namespace quorvel
