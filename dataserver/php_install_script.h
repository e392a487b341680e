#pragma once
// The Windows PHP installer: a PowerShell script run with administrator
// rights that downloads PHP from the first source whose package matches its
// published SHA-256 digest, installs it for the whole machine and puts it on
// the machine's search path; and a second script, run with the user's own
// rights, that opens the program again once the installer reports success,
// so the reopened program never inherits the installer's rights.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kPHPInstallScriptPrefix = "quorvel-install-php-";
inline constexpr std::string_view kPHPRelaunchScriptPrefix = "quorvel-relaunch-";

struct PHPDownloadSource {
  std::string url{};
  // Upper- or lower-case hex; a source without one is never used.
  std::string sha256{};
};

struct PHPInstallerSettings {
  std::string phpDir = "C:\\php";
  std::vector<PHPDownloadSource> sources{};
  std::string runtimeURL{};
  // The signer the runtime installer's certificate must name.
  std::string runtimePublisher{};
};

// The PHP release site, its archive and the community package, then the runtime.
PHPInstallerSettings defaultPHPInstallerSettings();

// Where the installer writes "ok" or "falha" for the reopening script.
std::filesystem::path dataServerPHPInstallResultPath();

std::string dataServerPHPInstallScript(const PHPInstallerSettings& settings, const std::filesystem::path& resultFile);
std::string dataServerPHPRelaunchScript(const std::filesystem::path& relaunchPath,
                                        const std::vector<std::string>& relaunchArgs,
                                        const std::filesystem::path& resultFile);

}  // namespace quorvel
