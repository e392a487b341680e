#include "app/app_window.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <stop_token>

#include "app/app.h"
#include "base/executor.h"

namespace quorvel {

WindowOptions appWindowOptions(App& app) {
  const auto& profile = app.sizeProfile();
  auto saved = app.loadSavedWindowSize();
  auto mode = app.launchMode();
  WindowOptions o;
  o.title = app.windowTitle();
  o.width = saved.width;
  o.height = saved.height;
  o.minWidth = profile.minWidth;
  o.minHeight = profile.minHeight;
  o.startHidden = isAddressMode(mode);
  o.background = {236, 243, 249, 1.0};
  o.lightTheme = true;
  o.menu = app.addressWindowMenu();
  // The manager's own screens are plain boxes and text; an app's page may not be.
  o.acceleratedCompositing = mode != LaunchMode::Manage;
  return o;
}

Status runAppWindow(App& app, WindowShell& shell) {
  app.bindOperations(shell);
  WindowCallbacks callbacks;
  callbacks.startup = [&app, &shell] {
    app.startup(&shell);
    // The page is still loading: its first call finds its answer ready.
    app.prepareStartState();
  };
  callbacks.domReady = [&app] { app.domReady(); };
  callbacks.beforeClose = [&app] { return app.beforeClose(); };
  callbacks.shutdown = [&app] { app.shutdown(); };
  auto ran = shell.run(appWindowOptions(app), callbacks);
  // The error is in the log already; no window is left to tell it.
  if (ran)
    if (auto failed = app.addressStartFailure()) return fail(*failed, ErrorKind::Closed);
  return ran;
}

void closeWindowOnTerminationSignals(App& app, WindowShell& shell) {
  // A handler, not a blocked mask: a mask would be inherited by every program
  // this process starts (the web host, PHP servers, other windows).
  static int wake[2] = {-1, -1};
  if (wake[0] >= 0 || ::pipe2(wake, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    char b = 1;
    ssize_t n = ::write(wake[1], &b, 1);
    (void)n;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // The watcher runs on the program's executor; the executor's stop wakes it with a 0 byte.
  auto& executor = *app.executor();
  executor.post([&app, &shell, stop = executor.stopToken()] {
    std::stop_callback atStop(stop, [] {
      char b = 0;
      ssize_t n = ::write(wake[1], &b, 1);
      (void)n;
    });
    char b;
    for (;;) {
      ssize_t n = ::read(wake[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      app.requestQuit();
      shell.quit();
    }
  });
}

}  // namespace quorvel
