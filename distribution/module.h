#pragma once
// The distribution's part of a process: in a distribution executable, the
// embedded app written into the catalogue at every start and the two
// operations of the distributed window's menu; in a normal run, the builder.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/catalogue/database.h"
#include "core/launch/bootstrap_state.h"
#include "core/launch/distribution_runtime.h"
#include "core/module.h"
#include "platform/desktop_opener.h"
#include "platform/executable_resources.h"
#include "platform/process.h"
#include "platform/window_shell.h"

namespace quorvel {

inline constexpr std::string_view kNotDistributedText = "app distribuído não está ativo";

struct DistributionDeps {
  const DistributionRuntime* runtime = nullptr;  // null: a normal run
  std::function<Database*()> db;                 // null or nullptr: no catalogue yet
  DesktopOpener* opener = nullptr;               // null: the system's
  // The per-app backup of the workspace: the address of an app's backup task page.
  std::function<Result<std::string>(std::string_view appID)> runAppBackup;
  // The builder's folder dialog; null or nullptr: no window.
  std::function<WindowShell*()> shell;
  ExecutableResources* resources = nullptr;  // null: the system's
  ProcessLauncher* launcher = nullptr;       // null: the system's
  // Runs work off the caller's path (the App's executor); null: at once.
  std::function<void(std::function<void()>)> startTask{};
};

// The embedded app's row (created, or its name and description renewed), the
// configuration system/app_id and, when the manifest lists skills, exactly
// those skill rows. Nothing outside a distribution.
Status ensureDistributionDatabaseState(Database& db, const DistributionRuntime* runtime);

// The builder's saved defaults as the start state gives them outside a
// distribution: the stored options, a blank vendor, site or support channel
// filled from its own row, all trimmed.
void readDistributionDefaults(Database& db, BootstrapInputs& in);

class DistributionOperations {
 public:
  explicit DistributionOperations(DistributionDeps deps) : deps_(std::move(deps)) {}
  // The distribution's data root in the file manager.
  Status OpenDistributedDataFolder();
  // The embedded app's backup task page, or the backup's refusal.
  Result<std::string> RunDistributedBackup();

 private:
  DistributionDeps deps_;
};

Module distributionModule(DistributionDeps deps);

}  // namespace quorvel
