#pragma once
// Where the other subsystems plug into start-up and stop. Every slot may stay
// empty: start-up then skips that step, as when the subsystem is not built in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "distribution/runtime.h"
#include "platform/window_shell.h"

namespace quorvel {

class App;
class InternalBrowserRuntimeHost;

struct AppHooks {
  // The distribution carried by the running executable, or none.
  std::function<Result<std::optional<DistributionRuntime>>()> loadEmbeddedDistribution;
  // Writes the manifest's app into the catalogue.
  std::function<Status(App&)> ensureDistributionDatabaseState;
  // The distribution's fixed port when its manifest names none.
  std::function<int(std::string_view appID, std::string_view distributionID, int n)> distributionPortCandidateAt;
  std::function<void(App&)> applyDistributionRuntimeIcon;

  // Address rules of the AI window and of the internal browser.
  std::function<Result<std::string>(std::string_view url)> normalizeExternalURL;
  std::function<Result<std::string>(std::string_view url, bool allowEmpty)> normalizeInternalBrowserURL;
  // Starts the internal-browser host and stores it in the App.
  std::function<Status(App&)> startInternalBrowserHost;
  std::function<void(App&, std::shared_ptr<InternalBrowserRuntimeHost>)> stopInternalBrowserHost;
  std::function<void(App&)> stopInternalBrowserController;
  // The internal browser's menu bar (only in its own mode).
  std::function<AppMenu(App&)> internalBrowserAppMenu;

  // The launched app's PHP server and data server; failures go into the launch error.
  std::function<void(App&)> maybeStartLaunchPHPServer;
  std::function<void(App&)> maybeStartLaunchDataServer;
  // Empty app id: this process's server whatever it serves.
  std::function<void(App&, std::string_view appID)> stopDataServer;

  // A remote app's page address ("" for a local app).
  std::function<Result<std::string>(App&, std::string_view appID)> remoteAppURL;
  // Selectable skill keys, trimmed, each once, in catalogue order.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> normalizeSkillKeys;
};

// The hooks of every subsystem built into this program.
AppHooks defaultAppHooks();

}  // namespace quorvel
