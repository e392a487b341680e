#pragma once
// What an app window does when its PHP server cannot start because no PHP
// interpreter is found. Where the system has an elevation prompt (Windows),
// the program offers to install PHP, hands over to the installer and quits;
// on Linux it installs nothing and tells the user which packages to install.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dataserver/php_install_script.h"
#include "platform/powershell_host.h"

namespace quorvel {

inline constexpr std::string_view kPHPOfferTitle = "Quorvel - PHP necessário";
inline constexpr std::string_view kPHPOfferRefused =
    "este aplicativo precisa do PHP instalado para usar as funções embutidas do servidor de dados";

struct PHPInstallOfferDeps {
  PowerShellHost* powershell = nullptr;  // unset: the system's
  // Message boxes; unset: nobody to ask (a question reads as no).
  std::function<bool(const std::string& title, const std::string& text)> ask = nullptr;
  std::function<void(const std::string& title, const std::string& text)> tell = nullptr;
  std::function<Result<std::filesystem::path>()> executablePath = nullptr;
  // The program's own arguments, without the program name.
  std::function<std::vector<std::string>()> arguments = nullptr;
  // The hand-over: this process ends shortly after.
  std::function<void()> quit = nullptr;
  PHPInstallerSettings installer = defaultPHPInstallerSettings();
};

struct MissingPHPOutcome {
  bool taken = false;
  Status result{};  // taken without an error: the program is about to quit
};

bool isMissingDataServerPHPError(const Error& error);
MissingPHPOutcome handleMissingDataServerPHPOnLaunch(const PHPInstallOfferDeps& deps, const Error& error);
Status promptInstallDataServerPHPOnLaunch(const PHPInstallOfferDeps& deps);

}  // namespace quorvel
