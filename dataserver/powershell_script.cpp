/*
 * Produces what a PowerShell run needs: list literals for the script's text, the file holding that
 * text, and the parameters that start PowerShell on it. The path the writer returns is the one the
 * parameter builder expects.
 */
#include "dataserver/powershell_script.h"

#include <unistd.h>

#include <system_error>

#include "base/file_io.h"
#include "base/identifier.h"

namespace quorvel {

namespace fs = std::filesystem;

std::string dataServerPowerShellArrayLiteral(std::span<const std::string> items) {
  std::string out;
  for (const auto& item : items) {
    // Trimming serves the blank test alone; a kept item is quoted with its outer blanks.
    if (trimSpace(item).empty()) continue;
    if (!out.empty()) out += ", ";
    out += powerShellQuoted(item);
  }
  return "@(" + out + ")";
}

std::string dataServerPowerShellFileParameters(const fs::path& script) {
  std::string out;
  for (std::string_view part : {std::string_view("-NoProfile"), std::string_view("-ExecutionPolicy"),
                                std::string_view("Bypass"), std::string_view("-File")})
    out += windowsCommandLineArgument(part) + " ";
  return out + windowsCommandLineArgument(script.string());
}

fs::path dataServerTempScriptPath(std::string_view prefix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // The process id keeps running copies of the program apart; within one process an equal prefix
  // names the same file again.
  return dir / (std::string(prefix) + std::to_string(::getpid()) + ".ps1");
}

Result<fs::path> writeTempDataServerPowerShellScript(std::string_view prefix, std::string_view text) {
  fs::path path = dataServerTempScriptPath(prefix);
  if (auto s = writeFileAtomic(path, text, 0600); !s) return fail(s.error().wrap("não foi possível preparar o script do PowerShell"));
  return path;
}

}  // namespace quorvel
