#pragma once
// The catalogue operations as App offers them to the front end by name, each
// working on the App's own catalogue, distribution and window.
#include <functional>
#include <span>

#include "core/app_operations.h"
#include "core/catalogue_ops.h"

namespace quorvel {

class App;

// The operations for the App; the seams come from catalogueSeams().
CatalogueOperations catalogueOperationsFor(App& app);
// One line per operation for App's table.
std::span<const AppOperation> catalogueAppOperations();

// Where the operations reach the desktop; tests put fakes here (null: the system's).
struct CatalogueSeams {
  ProcessLauncher* launcher = nullptr;
  DesktopOpener* opener = nullptr;
  DesktopShortcuts* shortcuts = nullptr;
  std::function<Result<std::filesystem::path>()> executablePath;
  std::function<void(std::function<void()>)> startTask;
  SourceDataServerSteps dataServer;
};
CatalogueSeams& catalogueSeams();

}  // namespace quorvel
