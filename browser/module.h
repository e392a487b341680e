#pragma once
// The internal browser: the control host of a browser window process and the
// client other processes use to reach it.
#include <cstdint>
#include <functional>
#include <memory>

#include "browser/browser_client.h"
#include "core/launch/launch_mode.h"
#include "core/module.h"
#include "platform/window_shell.h"

namespace quorvel {

struct BrowserDeps {
  // The window; null until the window framework is up.
  std::function<WindowShell*()> shell;
  std::function<LaunchMode()> launchMode;
  std::int64_t pid = 0;
  // Runs a task of its own on the program's background work.
  std::function<void(std::function<void()>)> startTask;
  // This process's client of the browser process; null: the window cannot be opened from here.
  std::shared_ptr<const InternalBrowserClient> client = nullptr;
};

Module browserModule(BrowserDeps deps);

// The manager's "Navegador Interno" entry: the window opened (a browser
// process started when none answers) on whatever it shows, at its normal size.
Status openInternalBrowserWindow(const InternalBrowserClient* client);

}  // namespace quorvel
