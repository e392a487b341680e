#pragma once
// Start with the system for a distribution's executable: a Desktop Entry in
// the user's autostart folder that starts the executable alone, and its status.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/launch/distribution_runtime.h"
#include "core/skill/skill_route.h"

namespace quorvel {

class AutostartEntries;

inline constexpr std::string_view kStartupOnlyDistributed =
    "a habilidade Iniciar com o sistema só funciona no executável distribuído do app. Ela não fica disponível quando "
    "o app é executado diretamente pelo Quorvel.";
inline constexpr std::string_view kStartupEnabled = "Inicialização com o sistema ativada.";
inline constexpr std::string_view kStartupDisabled = "Inicialização com o sistema desativada.";
inline constexpr std::string_view kStartupStatusRead = "Status consultado.";

struct NormalizedStartupRequest {
  std::string action;  // "get_status", "enable", "disable" or "set_enabled"
  std::optional<bool> enabled;
};

struct StartupSkillRequest {
  std::string action;
  std::optional<bool> enabled;

  Result<NormalizedStartupRequest> normalize() const;
};

Result<StartupSkillRequest> decodeStartupRequest(const LenientObject& body);

// "Quorvel - " and the manifest's name, else its app id, else "Aplicativo".
std::string startupValueName(const DistributionManifest& manifest);
// The identifier rule of the value name and a short hash of it: names that
// fold to the same identifier still get files of their own, and no name can
// reach outside the folder.
std::string startupEntryFileName(std::string_view valueName);
// Exec's value: the executable's path alone, quoted as one argument.
std::string startupCommand(const std::filesystem::path& executable);
std::string startupEntryText(std::string_view valueName, const std::filesystem::path& executable);

struct StartupTarget {
  std::string valueName;
  std::string fileName;
  std::filesystem::path executable;
  std::string command;
};
StartupTarget startupTarget(const DistributionManifest& manifest, const std::filesystem::path& executable);

// The status record (available, value_name, command, enabled, and, when an
// entry was read, current_value and matches_current_executable); a failure
// keeps the record.
SkillResult startupStatus(AutostartEntries& entries, const StartupTarget& target);
SkillResult setStartupEnabled(AutostartEntries& entries, const StartupTarget& target, bool on);

struct StartupDeps {
  const DistributionRuntime* distribution = nullptr;  // none: the route refuses
  AutostartEntries* entries = nullptr;               // null: the user's autostart folder
  std::function<Result<std::filesystem::path>()> executablePath = {};  // unset: the running executable
};

SkillResult runStartupSkill(const StartupDeps& deps, const NormalizedStartupRequest& request);
SkillRoute startupRoute(StartupDeps deps);

}  // namespace quorvel
