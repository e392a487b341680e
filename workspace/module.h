#pragma once
// The app workspace's share of the program: the version and backup
// operations, the backup task pages, the snapshot taken before a saved
// source replaces an app's page, duplication, the app logo, and the AI
// prompt and assistant.
#include <filesystem>
#include <functional>

#include "core/catalogue/catalogue_ops.h"
#include "core/module.h"
#include "platform/desktop_opener.h"
#include "platform/window_shell.h"
#include "workspace/backups.h"

namespace quorvel {

struct WorkspaceDeps {
  // The window once start-up reached it; null before.
  std::function<WindowShell*()> shell = [] { return static_cast<WindowShell*>(nullptr); };
  DesktopOpener* opener = nullptr;  // null: the system's
  // The catalogue, the local server and the data server the backups need.
  BackupDeps backups;
  std::function<CatalogueContext()> catalogue = [] { return CatalogueContext{}; };  // no db: none open
};

Module workspaceModule(WorkspaceDeps deps);

}  // namespace quorvel
