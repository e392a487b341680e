/*
 * Starts the program: a web host invocation is handed to runWebHost, and otherwise one window
 * shell runs with the product's title and minimum size. If the shell reports an error, a message
 * box shows it and the exit code is 1.
 */
#include <cstdio>

#include <fmt/format.h>

#include "core/build_settings.h"
#include "shell/web_host.h"
#include "shell/window_client.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  // Checked before makeWindowShell, so a web host process never creates this window.
  if (isWebHostInvocation(argc, argv)) return runWebHost(argc, argv);

  // Until the application object takes over: one window with the front end.
  auto shell = makeWindowShell();
  WindowOptions options;
  options.title = fmt::format("{} - v{}", settings::kProductName, settings::kProductVersion);
  options.minWidth = 880;
  options.minHeight = 560;
  WindowCallbacks callbacks;
  callbacks.domReady = [&] { shell->center(); };
  if (auto s = shell->run(options, callbacks); !s) {
    showStandaloneMessageBox({.title = "Quorvel - erro de inicializacao",
                              .message = s.error().text(),
                              .kind = MessageBoxKind::error,
                              .buttons = {},
                              .alwaysOnTop = true});
    return 1;
  }
  return 0;
}
