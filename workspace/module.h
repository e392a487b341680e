#pragma once
// The app workspace's share of the program: the version operations and the
// snapshot taken before a saved source replaces an app's page.
#include <functional>

#include "core/module.h"
#include "platform/desktop_opener.h"
#include "platform/window_shell.h"

namespace quorvel {

struct WorkspaceDeps {
  // The window once start-up reached it; null before.
  std::function<WindowShell*()> shell = [] { return static_cast<WindowShell*>(nullptr); };
  DesktopOpener* opener = nullptr;  // null: the system's
};

Module workspaceModule(WorkspaceDeps deps);

}  // namespace quorvel
