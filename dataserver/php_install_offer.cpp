/*
 * Deals with a launch that failed because PHP is not installed. Where PowerShell is available, the
 * user is asked, an elevated installer script is started, a second hidden script is left to reopen
 * the program, and this one quits. Elsewhere the user is told which packages to install. Success
 * means the program is handing over; a refusal or a failed step comes back as an error for the
 * launch to show.
 */
#include "dataserver/php_install_offer.h"

#include "base/file_io.h"
#include "base/identifier.h"
#include "dataserver/powershell_script.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNeedsPHP =
    "Este aplicativo precisa do PHP instalado para usar as funções embutidas do servidor de dados.";
constexpr std::string_view kAptCommand = "sudo apt install php-cli php-sqlite3";

// With nobody to ask, the answer is no, so nothing is installed without consent.
bool ask(const PHPInstallOfferDeps& deps, std::string_view text) {
  return deps.ask && deps.ask(std::string(kPHPOfferTitle), std::string(text));
}

void tell(const PHPInstallOfferDeps& deps, std::string_view text) {
  if (deps.tell) deps.tell(std::string(kPHPOfferTitle), std::string(text));
}

// Linux: PHP comes from the distribution's packages, which the user installs.
Status tellSystemPackages(const PHPInstallOfferDeps& deps) {
  tell(deps, std::string(kNeedsPHP) +
                 "\n\nInstale os pacotes php-cli e php-sqlite3 do Debian (num terminal: " + std::string(kAptCommand) +
                 ") e abra o aplicativo novamente.");
  // Returned as a failure although the user was told: nothing was handed over, so the program must
  // not quit.
  return fail(std::string(kPHPOfferRefused) + ": instale os pacotes php-cli e php-sqlite3 (" + std::string(kAptCommand) +
              ") e abra o aplicativo novamente");
}

Status handOverToInstaller(const PHPInstallOfferDeps& deps, PowerShellHost& powershell) {
  if (!ask(deps, std::string(kNeedsPHP) + "\r\n\r\nDeseja instalar o PHP agora?")) return fail(std::string(kPHPOfferRefused));
  tell(deps, "O PHP será instalado e este aplicativo será fechado.\r\n\r\nApós o término da instalação, o aplicativo "
             "será aberto novamente.");
  // The reopening script needs this path, so it is settled before anything is installed.
  auto exe = deps.executablePath ? deps.executablePath() : Result<fs::path>(fail("caminho desconhecido"));
  if (!exe) return fail(exe.error().wrap("não foi possível localizar o executável para reabrir o aplicativo"));
  const fs::path result = dataServerPHPInstallResultPath();
  // A result left by an earlier attempt would reopen the program at once.
  std::error_code ec;
  fs::remove(result, ec);
  auto installer = writeTempDataServerPowerShellScript(kPHPInstallScriptPrefix,
                                                       dataServerPHPInstallScript(deps.installer, result));
  if (!installer) return fail(installer.error());
  // Both scripts get the same result path, through which the second learns that the first is done.
  // Both are written before the installer runs, so a failed write leaves nothing installed.
  auto relaunch = writeTempDataServerPowerShellScript(
      kPHPRelaunchScriptPrefix,
      dataServerPHPRelaunchScript(*exe, deps.arguments ? deps.arguments() : std::vector<std::string>{}, result));
  if (!relaunch) return fail(relaunch.error());
  // Without an installer no result will appear for the reopening script, so it is deleted unused.
  if (auto s = powershell.runElevated(*installer); !s) {
    fs::remove(*relaunch, ec);
    return s;
  }
  // The installer runs already; without the reopening script the user opens the program by hand.
  (void)powershell.startHidden(*relaunch);
  if (deps.quit) deps.quit();
  return ok();
}

}  // namespace

bool isMissingDataServerPHPError(const Error& error) { return error.kind() == ErrorKind::NotInstalled; }

// Other errors leave "taken" false, and the caller reports them in its usual way.
MissingPHPOutcome handleMissingDataServerPHPOnLaunch(const PHPInstallOfferDeps& deps, const Error& error) {
  if (!isMissingDataServerPHPError(error)) return {};
  return {.taken = true, .result = promptInstallDataServerPHPOnLaunch(deps)};
}

Status promptInstallDataServerPHPOnLaunch(const PHPInstallOfferDeps& deps) {
  PowerShellHost& powershell = deps.powershell ? *deps.powershell : systemPowerShellHost();
  if (!powershell.available()) return tellSystemPackages(deps);
  return handOverToInstaller(deps, powershell);
}

}  // namespace quorvel
