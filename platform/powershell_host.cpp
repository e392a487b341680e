/*
 * Picks the PowerShell executable and words start failures purely from what callers pass in,
 * keeping no state and making no system call of its own.
 */
#include "platform/powershell_host.h"

namespace quorvel {

std::filesystem::path windowsPowerShellPath(std::string_view windir,
                                            const std::function<bool(const std::filesystem::path&)>& isFile,
                                            const std::function<std::string(std::string_view name)>& searchPath) {
  constexpr std::string_view kExe = "powershell.exe";
  // An empty value skips this step, since the candidate would otherwise begin at "\System32" on
  // the current drive.
  if (!windir.empty()) {
    // Windows separators whatever the build's own are.
    std::string own(windir);
    while (!own.empty() && (own.back() == '\\' || own.back() == '/')) own.pop_back();
    std::filesystem::path candidate = own + "\\System32\\WindowsPowerShell\\v1.0\\" + std::string(kExe);
    // Without an isFile callback the candidate is unconfirmed, so the search goes on.
    if (isFile && isFile(candidate)) return candidate;
  }
  if (searchPath) {
    std::string found = searchPath(kExe);
    // A blank result counts as not found; any other is returned untrimmed.
    if (found.find_first_not_of(" \t\r\n") != std::string::npos) return found;
  }
  return std::filesystem::path(kExe);
}

Status elevatedInstallerStart(long shellExecuteResult) {
  // 32 itself is still a failure.
  if (shellExecuteResult > 32) return {};
  if (shellExecuteResult == 5) return fail("a instalação do PHP foi cancelada ou não foi autorizada");
  return fail("não foi possível iniciar a instalação do PHP (código " + std::to_string(shellExecuteResult) + ")");
}

Error elevatedWaitedStartFailure(unsigned long errorCode, std::string_view errorText) {
  const std::string base = "não foi possível iniciar a autorização de administrador";
  // With code 0 errorText is ignored, even when not empty.
  if (errorCode == 0) return Error(base);
  return Error(base + ": " + std::string(errorText));
}

}  // namespace quorvel
