#pragma once
// The setup program of a distribution on Debian-based systems: a .deb that
// installs the distribution executable under /usr/lib/<package>/ with a
// command in /usr/bin, a desktop entry, the app's logo in the icon theme, a
// copyright file and a changelog. The package's dependencies are those of the
// program itself, found when the program was built (dpkg-shlibdeps) and
// shipped beside the packager.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "distribution/installer.h"
#include "platform/process.h"

namespace quorvel {

inline constexpr std::string_view kPackagePrefix = "quorvel-app-";
inline constexpr std::string_view kPackagerControlName = "quorvel_packager.control";

// What the program's build found: the architecture and the Depends of the
// program's own executables.
struct PackageBase {
  std::string architecture;
  std::string depends;
};
// "Architecture: ...\nDepends: ...\n"; both are needed.
Result<PackageBase> parsePackageBase(std::string_view text);

// What the executable's payload says of the app.
struct EmbeddedApp {
  std::string vendorEmail;
  bool usesPHP = false;         // an index.php entry: the app's PHP server
  bool usesDataServer = false;  // the data_server skill: PHP with SQLite
  std::string logo{};           // its "logo.png", else its "logo.ico"; empty: none
};
Result<EmbeddedApp> embeddedAppOf(const std::filesystem::path& executable);

// The name no app id can make collide with a system package.
std::string debianPackageName(std::string_view appID);
// The control file's Depends: the program's, then PHP where the app needs it.
std::string packageDepends(const PackageBase& base, const EmbeddedApp& app);

// The package's icon, from a logo of any kind the catalogue keeps (PNG, JPEG
// or GIF, or an icon file): a square PNG at the icon theme's size nearest
// below the logo's, 256 at most (16 for a smaller logo). None for no logo or
// one that cannot be read.
struct PackageIcon {
  int side = 0;
  std::string png;
};
std::optional<PackageIcon> packageIconOf(std::string_view logo);

// The control file's synopsis and extended description, which pass Debian's
// checks for any name: a one-word name says what it is, a missing description
// becomes a sentence about the app, lines are folded below 80 columns.
std::string packageSynopsis(std::string_view appName);
std::string packageExtendedDescription(std::string_view appName, std::string_view description);

// The tree below `root`, as dpkg-deb packs it.
Status stageDebianPackage(const std::filesystem::path& root, const InstallerConfig& config, const PackageBase& base,
                          const EmbeddedApp& app);

// Stages the package in a private scratch folder and writes config.output_path
// with "dpkg-deb --root-owner-group --build".
Status buildDebianPackage(const InstallerConfig& config, const PackageBase& base, ProcessLauncher& launcher);

}  // namespace quorvel
