#pragma once
// The app's logo as the file icon of a distribution executable, written into
// the icon resources of a copy of the base executable before the payload is
// appended. Every failure here only costs the icon.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/executable_resources.h"

namespace quorvel {

inline constexpr std::string_view kInvalidIconFileText = "arquivo de ícone inválido";
inline constexpr std::string_view kLogoNotFoundText = "logo não encontrado";

inline constexpr std::uint16_t kIconResourceType = 3;        // RT_ICON
inline constexpr std::uint16_t kIconGroupResourceType = 14;  // RT_GROUP_ICON
inline constexpr std::uint16_t kIconGroupResourceID = 1;
inline constexpr std::uint16_t kFirstIconResourceID = 100;
inline constexpr std::uint16_t kIconResourceLanguage = 1033;

struct ExecutableResource {
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  std::uint16_t language = 0;
  std::string data;
  bool operator==(const ExecutableResource&) const = default;
};

// A one-image icon file around the PNG, sized from its header alone.
Result<std::string> icoFromPNG(std::string_view png);

// The resources an icon file becomes: each image as RT_ICON 100 + i, then the
// group RT_GROUP_ICON 1. Every image is checked before any is returned, so a
// damaged file never starts an update.
Result<std::vector<ExecutableResource>> iconResources(std::string_view ico);

// Each leaves the executable as it was on any failure.
Status applyExecutableIconData(const std::filesystem::path& executable, std::string_view ico,
                               ExecutableResources& resources);
Status applyExecutableIcon(const std::filesystem::path& executable, const std::filesystem::path& ico,
                           ExecutableResources& resources);
// "logo.ico" of the app folder when it is a file, else "logo.png" wrapped.
Status applyAppIconToExecutable(const std::filesystem::path& executable, const std::filesystem::path& appFolder,
                                ExecutableResources& resources);
bool distributionHasAppIcon(const std::filesystem::path& appFolder);

struct PreparedExecutable {
  std::string bytes;
  bool iconApplied = false;
  // Why the icon is missing; the bytes are then the base unchanged.
  std::optional<Error> error;
};

// The base bytes with the app's icon, through a copy in a private temporary
// folder that is removed whatever happens.
PreparedExecutable prepareDistributionBaseExecutable(std::string_view base, const std::filesystem::path& appFolder,
                                                     ExecutableResources& resources);

}  // namespace quorvel
