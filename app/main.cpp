#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_window.h"
#include "base/paths.h"
#include "core/launch/webview_prerequisite.h"
#include "distribution/embedded_distribution.h"
#include "distribution/embedded_web_host.h"
#include "shell/hidden_views_client.h"
#include "shell/host_executable.h"
#include "shell/window_client.h"
#include "x11/xcb_clipboard_owner.h"

namespace {

// GTK needs the X or Wayland display of a desktop session; without one (a
// shell over ssh, say) no window and no message box can show, so say it here.
bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

constexpr const char* kNoDisplayText =
    "Quorvel - erro de inicializacao: nenhuma sessão gráfica: DISPLAY e WAYLAND_DISPLAY não estão definidos. "
    "Abra o Quorvel na área de trabalho; por ssh, conecte com ssh -X.\n";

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
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The X clipboard's holder, started by a paste: no App, no window.
  if (args.size() == 1 && args[0] == kClipboardOwnerArgument) return runXcbClipboardOwner(3);
  if (!hasDisplay()) {
    std::fputs(kNoDisplayText, stderr);
    return 1;
  }
  // The App comes first: a distribution sets the data root, and with it the host to reach.
  bool damagedDistribution = false;
  auto app = App::NewApp(args, AppOptions{.loadDistribution =
                                              [&args, &damagedDistribution] {
                                                auto loaded = loadEmbeddedDistribution(distributedProcessOf(args));
                                                damagedDistribution = !loaded;
                                                return loaded;
                                              },
                                          .modules = {},
                                          .hiddenViews = makeHiddenViews()});
  // A distribution runs on machines without the program: it brings its own host.
  // So does one whose payload is damaged, whose window must still say why it
  // cannot open its app (on the normal data root, the only one known then).
  if (const auto* dist = app->distribution())
    webhost::setWebHostExecutableSource(
        [root = dist->rootDir] { return installEmbeddedWebHost(embeddedWebHostBytes(), root); });
  else if (damagedDistribution)
    webhost::setWebHostExecutableSource(
        [root = productRootDir()] { return installEmbeddedWebHost(embeddedWebHostBytes(), root); });
  auto shell = makeWindowShell();
  int status = 1;
  // This process loads no WebKitGTK: the web host, a program of its own, does,
  // and the host of this data root says which one it runs.
  if (auto webKit = hostWebKitVersion(*shell); !webKit) {
    showStartupError(kStartupErrorCaption, webKit.error());
  } else if (auto s = *webKit ? ensureWebKitPrerequisite(**webKit) : ok(); !s) {
    showStartupError(kPrerequisiteCaption, s.error());
  } else {
    closeWindowOnTerminationSignals(*app, *shell);
    auto run = runAppWindow(*app, *shell);
    // Closed: the window, whose host kept dying, has told the user why itself.
    if (!run && run.error().kind() == ErrorKind::Closed) {
      // Not fflush(nullptr): a thread blocked reading stdin holds its lock.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
    if (!run) showStartupError(kStartupErrorCaption, run.error());
    status = run ? 0 : 1;
  }
  // The App and its window live as long as the process: a front-end call that
  // outlived the stop's wait may still be using them, so nothing is destroyed.
  std::fflush(nullptr);
  std::_Exit(status);
}
