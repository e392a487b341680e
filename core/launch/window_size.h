#pragma once
// Window sizes per kind of window, fitting to the screen, titles and the main
// window's icon file. Pure rules; the catalogue and the window are reached by App.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/launch/launch_mode.h"
#include "platform/window_shell.h"

namespace quorvel {

struct DistributionRuntime;

struct WindowSizeProfile {
  int defaultWidth;
  int defaultHeight;
  int minWidth;
  int minHeight;
  std::string_view widthItem;   // configuration items of category "window"
  std::string_view heightItem;
};

inline constexpr std::string_view kWindowConfigCategory = "window";
inline constexpr WindowSizeProfile kAppWindowProfile{1140, 660, 200, 100, "app_width", "app_height"};
inline constexpr WindowSizeProfile kMainWindowProfile{1140, 660, 880, 560, "main_width", "main_height"};

// App windows and distributions share one size; every other window the other.
const WindowSizeProfile& windowSizeProfileForMode(LaunchMode launchMode);



// A decimal integer; unreadable or below 1 gives the default, below the minimum the minimum.
int normalizedMainWindowDimension(std::string_view text, int defaultValue, int minimum);
int normalizedWindowDimension(int value, int defaultValue, int minimum);

// Shrinks each dimension to the screen, unless the screen is below the profile's minimum there.
WindowSize normalizeWindowSizeForScreen(WindowSize saved, WindowSize screen, const WindowSizeProfile& profile);

// Reads the two stored items through `readItem` (category, item); a failing read
// gives that dimension's default, a missing row reads as empty text.
using ConfigReader = std::function<Result<std::string>(std::string_view category, std::string_view item)>;
WindowSize savedWindowSizeFrom(const ConfigReader& readItem, const WindowSizeProfile& profile);

// The current screen, else the primary, else the first; 0 x 0 without screens.
WindowSize currentScreenSize(std::span<const ScreenInfo> screens);

// "Quorvel - v1.0.135".
std::string generalWindowTitle();
// The distribution's name when it has one, the internal browser's own title, else the general one.
std::string windowTitleFor(LaunchMode launchMode, const DistributionRuntime* distribution);

// The program's own icon carried inside the executable (the front end's square logo).
std::optional<std::string_view> embeddedProgramIcon();
// The images a window's icon may come from, best first: the app's "logo.png" in an
// app window that has one, an icon file beside the executable, the program's own.
std::vector<std::string> windowIconImages(LaunchMode launchMode, std::string_view appID,
                                          const std::filesystem::path& executableDir);

// Candidate icon files below the executable's folder, cleaned, duplicates dropped.
std::vector<std::filesystem::path> mainRuntimeIconCandidates(const std::filesystem::path& folder);
// The first candidate that is a file; empty when none is.
std::filesystem::path resolveMainRuntimeIconPathFromDir(const std::filesystem::path& folder);

}  // namespace quorvel
