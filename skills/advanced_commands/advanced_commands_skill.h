#pragma once
// The "advanced-commands" skill: an app page runs a local program, an inline
// PowerShell script, or a PowerShell or batch script written to a file of
// fixed name; hidden (waited for within a time limit, output captured) or in
// a terminal the user sees (only its start is reported).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/skill/skill_request.h"
#include "core/skill/skill_route.h"

namespace quorvel {

inline constexpr size_t kAdvancedCommandsBodyLimit = 16u << 20;
// What one captured stream may hold; the rest is read and dropped.
inline constexpr size_t kAdvancedCommandsOutputLimit = 16u << 20;
inline constexpr int64_t kAdvancedCommandsDefaultSeconds = 30;
inline constexpr int64_t kAdvancedCommandsMaxSeconds = 180;
// Appended to a captured stream that went past the limit.
inline constexpr std::string_view kAdvancedCommandsCutNote =
    "[saída cortada: mais de 16 MiB; o restante foi descartado]";

struct NormalizedAdvancedCommandsRequest {
  std::string action;  // run_command, run_powershell, run_powershell_file, run_batch_file
  std::string command;
  std::vector<std::string> args;
  std::string script;
  std::string workingDir;  // cleaned; empty: the program's own folder
  std::string shellMode;   // "hidden" or "full"
  std::chrono::seconds timeout{kAdvancedCommandsDefaultSeconds};
};

// The JSON body of a submission, as the lenient decoder fills it.
struct AdvancedCommandsSkillRequest {
  std::string action, command;
  std::vector<std::string> args;
  std::string script, workingDir, shellMode;
  int64_t timeoutSeconds = 0;  // 0 when absent or null

  // The first failing check, with the text shown to the page.
  Result<NormalizedAdvancedCommandsRequest> normalize() const;
};

Result<AdvancedCommandsSkillRequest> decodeAdvancedCommandsRequest(const LenientObject& body);

// A folder given by the page, cleaned by POSIX rules: repeated "/" and "."
// elements go, ".." takes the element before it; no trailing "/".
std::string cleanWorkingDir(std::string_view dir);

// Whether the command's last path element names PowerShell (pwsh or Windows PowerShell).
bool isPowerShellExecutable(std::string_view command);
bool isWindowsPowerShellExecutable(std::string_view command);

struct AdvancedCommandInvocation {
  std::string command;  // trimmed
  std::vector<std::string> args;
};
// PowerShell gets the switches it needs to run unattended ahead of the
// caller's arguments, unless the caller gave them; other programs run as given.
AdvancedCommandInvocation normalizeAdvancedCommandInvocation(std::string_view command,
                                                             const std::vector<std::string>& args);

// "exit status 3"; codes of 65536 and above in hexadecimal ("exit status 0x10000").
std::string exitStatusText(uint32_t code);

// What one run starts: the program and its arguments as the table of actions
// names them, and the text reported as `command_line`.
struct AdvancedCommandPlan {
  std::string program;  // "powershell", "cmd.exe" or the page's command
  std::vector<std::string> args;
  std::string commandLine;
};
// `file` is the fixed-name script of the file actions (unused otherwise).
AdvancedCommandPlan advancedCommandPlan(const NormalizedAdvancedCommandsRequest& request,
                                        const std::filesystem::path& file);

// The folder of the fixed-name scripts in the data root's "sys", created when missing.
Result<std::filesystem::path> advancedCommandsTempDir();
// The script with CR LF line ends and one at the end, bytes otherwise as given.
std::string advancedCommandsFileContent(std::string_view script);
// Writes a fixed-name script whole (through a temporary and a rename); its path.
Result<std::filesystem::path> writeAdvancedCommandsTempFile(std::string_view name, std::string_view script);

// Serialises the runs of the two file actions in this process, for all apps.
std::timed_mutex& advancedCommandsFileMu();

class ProcessLauncher;

// Null launcher: the system's own.
SkillResult runAdvancedCommandsSkill(const NormalizedAdvancedCommandsRequest& request,
                                     ProcessLauncher* launcher = nullptr);

// The "advanced-commands" entry of the skill route table; null launcher: the system's own.
SkillRoute advancedCommandsRoute(ProcessLauncher* launcher = nullptr);

}  // namespace quorvel
