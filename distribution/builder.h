#pragma once
// The distribution builder: one catalogue app and the program's own
// executable become a distribution folder (the executable with the app's
// payload, its readme), optionally a ZIP of that folder and a setup program.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/catalogue/database.h"
#include "core/launch/build_options.h"
#include "core/launch/distribution_runtime.h"
#include "distribution/fixed_port.h"
#include "distribution/installer.h"
#include "platform/desktop_opener.h"
#include "platform/executable_resources.h"
#include "platform/process.h"
#include "platform/window_shell.h"

namespace quorvel {

inline constexpr std::string_view kAppNotFoundText = "app não encontrado";
inline constexpr std::string_view kNoEntryForDistributionText =
    "este app ainda não possui index.html ou index.php para distribuição";
inline constexpr std::string_view kNoFolderChosenText = "nenhuma pasta selecionada";
inline constexpr std::string_view kPickDistributionFolderTitle = "Selecionar pasta para distribuição";
inline constexpr std::string_view kDistributionBuiltText = "Distribuição gerada com sucesso.";

struct DistributionBuildResult {
  std::string folder_path;
  std::string exe_path;
  std::string readme_path;
  std::string zip_path;
  std::string installer_path;
  bool icon_applied = false;
  std::string message;
};
OrderedJson toJson(const DistributionBuildResult& result);

// The three vendor fields trimmed.
DistributionBuildOptions normalizeDistributionBuildOptions(DistributionBuildOptions options);
// The options as the front end sends them: null is empty options, a key of the
// wrong type is refused, unknown keys are ignored.
Result<DistributionBuildOptions> decodeDistributionBuildOptions(const Json& options);
// default_options (compact JSON) and the three vendor items; the first error.
Status saveDistributionDefaults(Database& db, const DistributionBuildOptions& options);

// The local time as RFC 3339 with seconds and zone offset ("Z" at UTC).
std::string rfc3339Now();

struct BuilderDeps {
  const DistributionRuntime* runtime = nullptr;  // null: a normal run
  std::function<Database*()> db;                 // null or nullptr: no catalogue
  std::function<WindowShell*()> shell;           // the folder dialog's window
  DesktopOpener* opener = nullptr;               // null: the system's
  ExecutableResources* resources = nullptr;      // null: the system's
  ProcessLauncher* launcher = nullptr;           // null: the system's (strip, the packager)
  // The running executable; null: the process's own.
  std::function<Result<std::filesystem::path>()> executable;
  // The user's private temporary folder; null: privateTempDir().
  std::function<Result<std::filesystem::path>()> tempDir;
  DistributionPortProbe probe;  // null: the real probe
  std::chrono::milliseconds packagerTimeLimit = kPackagerTimeLimit;
};

class DistributionBuilder {
 public:
  explicit DistributionBuilder(BuilderDeps deps) : deps_(std::move(deps)) {}
  Result<DistributionBuildResult> GenerateDistributionWithOptions(std::string_view appID, const Json& options);
  Result<DistributionBuildResult> GenerateDistribution(std::string_view appID);

 private:
  Result<std::filesystem::path> tempDir() const;
  BuilderDeps deps_;
};

}  // namespace quorvel
