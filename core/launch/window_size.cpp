/*
 * Settles a window's size, title and icon from stored text, screen data, the launch mode and files
 * on disk. For sizes, savedWindowSizeFrom parses each stored dimension and puts it through
 * normalizedWindowDimension; normalizeWindowSizeForScreen applies that same rule again, so it also
 * accepts raw sizes, and then fits the result to a screen such as currentScreenSize picks. For
 * icons, windowIconImages gathers image bytes from disk and from the embedded resources. Bad input
 * leads to a default or a skipped candidate, and these functions keep no state between calls.
 */
#include "core/launch/window_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/build_settings.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/resources.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {

namespace fs = std::filesystem;

const WindowSizeProfile& windowSizeProfileForMode(LaunchMode launchMode) {
  if (showsOneApp(launchMode)) return kAppWindowProfile;
  return kMainWindowProfile;
}

int normalizedWindowDimension(int value, int defaultValue, int minimum) {
  // Zero and negatives count as unset, so they give the default, not the minimum: with the main
  // profile's width, 0 becomes 1140 while 300 becomes 880.
  if (value < 1) return defaultValue;
  return value < minimum ? minimum : value;
}

int normalizedMainWindowDimension(std::string_view text, int defaultValue, int minimum) {
  text = trimSpace(text);
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, so "900px" gives the default instead of 900; a
  // number too large for int fails through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return defaultValue;
  return normalizedWindowDimension(value, defaultValue, minimum);
}

WindowSize normalizeWindowSizeForScreen(WindowSize saved, WindowSize screen, const WindowSizeProfile& profile) {
  WindowSize out{normalizedWindowDimension(saved.width, profile.defaultWidth, profile.minWidth),
                 normalizedWindowDimension(saved.height, profile.defaultHeight, profile.minHeight)};
  // With the main profile and a saved 1140 x 660, an 800 x 600 screen gives 1140 x 600: 800 is
  // below the minimum width of 880, so the width stays. An unknown 0 x 0 screen changes nothing.
  if (screen.width >= profile.minWidth && screen.width < out.width) out.width = screen.width;
  if (screen.height >= profile.minHeight && screen.height < out.height) out.height = screen.height;
  return out;
}

WindowSize savedWindowSizeFrom(const ConfigReader& readItem, const WindowSizeProfile& profile) {
  auto dimension = [&](std::string_view item, int def, int min) {
    auto text = readItem(kWindowConfigCategory, item);
    return text ? normalizedMainWindowDimension(*text, def, min) : def;
  };
  return {dimension(profile.widthItem, profile.defaultWidth, profile.minWidth),
          dimension(profile.heightItem, profile.defaultHeight, profile.minHeight)};
}

WindowSize currentScreenSize(std::span<const ScreenInfo> screens) {
  if (screens.empty()) return {};
  auto pick = std::ranges::find_if(screens, &ScreenInfo::isCurrent);
  if (pick == screens.end()) pick = std::ranges::find_if(screens, &ScreenInfo::isPrimary);
  if (pick == screens.end()) pick = screens.begin();
  // Logical sizes are used only when both are positive, so width and height come from the same
  // pair.
  if (pick->logicalWidth > 0 && pick->logicalHeight > 0) return {pick->logicalWidth, pick->logicalHeight};
  return {pick->width, pick->height};
}

std::string generalWindowTitle() {
  return fmt::format("{} - v{}", settings::kProductName, settings::kProductVersion);
}

std::string windowTitleFor(LaunchMode launchMode, const DistributionRuntime* distribution) {
  if (distribution) {
    auto name = trimSpace(distribution->manifest.name);
    if (!name.empty()) return std::string(name);
  }
  if (launchMode == LaunchMode::InternalBrowser) return generalWindowTitle() + " - Navegador Interno";
  return generalWindowTitle();
}

std::vector<fs::path> mainRuntimeIconCandidates(const fs::path& folder) {
  const fs::path relative[] = {
      fs::path("images") / "logo.ico",
      fs::path("build") / "windows" / "icon.ico",
      fs::path("..") / "windows" / "icon.ico",
      fs::path("..") / ".." / "images" / "logo.ico",
  };
  std::vector<fs::path> out;
  for (const auto& r : relative) {
    // Normalizing works on the text alone, without touching the disk, and makes equal paths
    // compare equal: for the folder "/", the last candidate becomes "/images/logo.ico", the same
    // as the first, and is dropped.
    auto p = (folder / r).lexically_normal();
    if (std::ranges::find(out, p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

fs::path resolveMainRuntimeIconPathFromDir(const fs::path& folder) {
  for (const auto& p : mainRuntimeIconCandidates(folder)) {
    std::error_code ec;
    // The error_code overloads make an unreadable path count as no match instead of throwing.
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p;
  }
  return {};
}

std::optional<std::string_view> embeddedProgramIcon() {
  for (auto name : embeddedResourceNames("frontend/dist/assets/")) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name.
    auto file = name.substr(name.rfind('/') + 1);
    if (file.starts_with("logo-square-") && file.ends_with(".png")) return embeddedResource(name);
  }
  return std::nullopt;
}

std::vector<std::string> windowIconImages(LaunchMode launchMode, std::string_view appID,
                                          const fs::path& executableDir) {
  // A logo is the app's own file: one far larger than any icon is passed over.
  constexpr std::uintmax_t kMaxLogoBytes = 8u << 20;
  std::vector<std::string> images;
  auto add = [&](const fs::path& file) {
    std::error_code ec;
    // The size is checked before reading, so an oversized file is never loaded; ec is tested last
    // to catch a failing file_size.
    if (file.empty() || !fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxLogoBytes || ec) return;
    if (auto bytes = readFile(file); bytes && !bytes->empty()) images.push_back(std::move(*bytes));
  };
  if (launchMode == LaunchMode::App && !trimSpace(appID).empty()) add(appDir(appID) / "logo.png");
  add(resolveMainRuntimeIconPathFromDir(executableDir));
  if (auto own = embeddedProgramIcon()) images.emplace_back(*own);
  return images;
}

}  // namespace quorvel
