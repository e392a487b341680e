#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_window.h"
#include "core/launch/webview_prerequisite.h"
#include "shell/web_host.h"
#include "shell/webkit_version.h"
#include "shell/window_client.h"

namespace {

void showStartupError(std::string_view caption, const quorvel::Error& error) {
  quorvel::showStandaloneMessageBox({.title = std::string(caption),
                                     .message = error.text(),
                                     .kind = quorvel::MessageBoxKind::error,
                                     .buttons = {},
                                     .alwaysOnTop = true});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  if (isWebHostInvocation(argc, argv)) return runWebHost(argc, argv);

  if (auto s = ensureWebKitPrerequisite(loadedWebKitVersion()); !s) {
    showStartupError(kPrerequisiteCaption, s.error());
    return 1;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto app = App::NewApp(args);
  auto shell = makeWindowShell();
  closeWindowOnTerminationSignals(*app, *shell);
  int status = 0;
  if (auto s = runAppWindow(*app, *shell); !s) {
    showStartupError(kStartupErrorCaption, s.error());
    status = 1;
  }
  // The App and its window live as long as the process: a front-end call that
  // outlived the stop's wait may still be using them, so nothing is destroyed.
  std::fflush(nullptr);
  std::_Exit(status);
}
