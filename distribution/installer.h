#pragma once
// The setup program of a distribution, made by an outside packager: the
// program writes the installer configuration, runs the packager with it and
// reports by its exit status alone.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/launch/distribution_runtime.h"
#include "platform/process.h"

namespace quorvel {

inline constexpr std::string_view kPackagerName = "quorvel_packager";
inline constexpr std::string_view kPackagerFolder = "Quorvel installer util";
inline constexpr std::string_view kSetupExtension = ".deb";
inline constexpr std::string_view kLocateProgramFailedText = "falha ao localizar Quorvel";
inline constexpr std::string_view kPackagerNotFoundText =
    "utilitário de instalação não encontrado. Certifique-se de que quorvel_packager está na mesma pasta do Quorvel.";
inline constexpr std::string_view kInstallerConfigFailedText = "falha ao criar configuração do instalador";
inline constexpr std::string_view kInstallerConfigWriteFailedText = "falha ao gravar configuração temporária";
inline constexpr std::string_view kPackagerFailedText = "falha ao executar gerador de setup";
// A packager that hangs must not keep the build (and the busy window) forever.
inline constexpr std::chrono::minutes kPackagerTimeLimit{10};

struct InstallerConfig {
  std::string app_id;
  std::string app_name;
  std::string description;
  std::string app_exe_path;
  std::string readme_path;
  std::string logo_path;
  std::string output_path;
  std::string vendor_name;
  std::string vendor_site_url;
  std::string support_channel;
  std::string default_install_dir;
  std::string product_version;
};

// The keys in their fixed order.
OrderedJson toJson(const InstallerConfig& config);
// What the packager reads: every key must be there as a text.
Result<InstallerConfig> parseInstallerConfig(std::string_view json);

// The configuration of a build; logo_path only for a "logo.png" file.
InstallerConfig installerConfigFor(const std::filesystem::path& executable, const std::filesystem::path& readme,
                                   const std::filesystem::path& chosen, const std::filesystem::path& appFolder,
                                   const DistributionManifest& manifest);

// The first packager found, each as a file: beside the executable, then
// "../../Quorvel installer util/bin", then "Quorvel installer util/bin".
std::optional<std::filesystem::path> findPackager(const std::filesystem::path& executable);

struct InstallerDeps {
  // The running executable; null: the process's own.
  std::function<Result<std::filesystem::path>()> executable;
  ProcessLauncher* launcher = nullptr;  // null: the system's
  // Where the configuration file goes; null: the user's private temporary folder.
  std::function<Result<std::filesystem::path>()> tempDir;
  std::chrono::milliseconds timeLimit = kPackagerTimeLimit;
};

// Writes the configuration, runs the packager with "--config" and its path in
// the packager's folder and removes the file whatever happens. Exit status 0
// gives output_path (whether the packager wrote it is not looked at).
Result<std::filesystem::path> generateInstallerExecutable(const InstallerDeps& deps,
                                                          const std::filesystem::path& executable,
                                                          const std::filesystem::path& readme,
                                                          const std::filesystem::path& chosen,
                                                          const std::filesystem::path& appFolder,
                                                          const DistributionManifest& manifest);

}  // namespace quorvel
