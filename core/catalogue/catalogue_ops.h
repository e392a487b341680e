#pragma once
// The catalogue operations the front end calls: apps, requirement notes,
// sources, app windows, remote apps, links and a few shell actions. A thin
// layer over the catalogue and the folder rules that adds the distribution
// mode rule, the identifier rule, existence checks and the users' texts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/catalogue_hooks.h"
#include "core/catalogue/database.h"
#include "base/error.h"
#include "core/catalogue/remote_apps.h"
#include "core/launch/distribution_runtime.h"
#include "platform/desktop_opener.h"
#include "platform/desktop_shortcuts.h"
#include "platform/process.h"
#include "platform/window_shell.h"

namespace quorvel {

struct CatalogueContext {
  Database* db = nullptr;  // null: this process has no catalogue
  const DistributionRuntime* distribution = nullptr;
  // The window shell once start-up reached it; null before.
  std::function<WindowShell*()> shell = [] { return static_cast<WindowShell*>(nullptr); };
  ProcessLauncher* launcher = nullptr;    // null: the system's
  DesktopOpener* opener = nullptr;        // null: the system's
  DesktopShortcuts* shortcuts = nullptr;  // null: the system's
  std::function<Result<std::filesystem::path>()> executablePath;  // empty: currentExecutablePath
  CatalogueHooks hooks;
  // Runs background work (the remote logo) on the program's executor; empty: here, before the call returns.
  std::function<void(std::function<void()>)> startTask;
  RemoteLogoLimits logoLimits;
};

class CatalogueOperations {
 public:
  explicit CatalogueOperations(CatalogueContext context);

  std::string SuggestAppID(std::string_view text) const;
  Result<std::vector<ManagedApp>> ListApps();
  Result<ManagedApp> CreateApp(std::string_view name, std::string_view id, std::string_view description);
  Status UpdateApp(std::string_view id, std::string_view name, std::string_view description);
  Result<ManagedApp> GetApp(std::string_view id);
  Status DeleteApp(std::string_view id);

  Result<std::vector<Requirement>> ListRequirements(std::string_view appID);
  Result<Requirement> AddRequirement(std::string_view appID, std::string_view content);
  Status UpdateRequirement(std::int64_t id, std::string_view content);
  Status DeleteRequirement(std::int64_t id);

  Result<std::string> SelectHTMLFile();
  Result<std::string> ReadTextFile(std::string_view path);
  Status GenerateOrUpdateApp(std::string_view appID, std::string_view source);
  Status LaunchApp(std::string_view appID);
  Status OpenAppLocation(std::string_view appID);
  Result<std::string> RevealAppSourceFile(std::string_view appID);
  Status OpenDataRoot();
  Status CopyText(std::string_view text);
  void QuitApp();

  Result<std::string> remoteAppURL(std::string_view appID);
  Result<ManagedApp> CreateRemoteApp(std::string_view name, std::string_view id, std::string_view description,
                                     std::string_view address);
  Status OpenExternalURL(std::string_view address);
  Status OpenWhatsAppSendURL(std::string_view text);
  Status CreateDesktopShortcut(std::string_view appID);

  // A new process of this executable showing the app: the remote address in
  // the internal-browser host, else the app's page.
  Status launchInternalAppWindow(std::string_view appID);

 private:
  Database& db();
  ProcessLauncher& launcher();
  DesktopOpener& opener();
  Result<std::filesystem::path> executablePath();
  bool isRemote(std::string_view appID);

  CatalogueContext ctx_;
  Database noCatalogue_;  // answers "database is closed" when the process has none
};

}  // namespace quorvel
