/*
 * Turns the App's launch state into window options, ties the window's life-cycle callbacks to the
 * App, and lets termination signals close the window. The signal function has to be called before
 * other threads start, since a thread that already runs keeps its own mask. The App and the shell
 * are captured by reference throughout.
 */
#include "core/app_window.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "core/app.h"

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
  o.startHidden = mode == "internal-browser" || mode == "remote-app";
  o.background = {236, 243, 249, 1.0};
  o.lightTheme = true;
  o.menu = app.internalBrowserAppMenu();
  return o;
}

Status runAppWindow(App& app, WindowShell& shell) {
  app.bindOperations(shell);
  WindowCallbacks callbacks;
  callbacks.startup = [&app, &shell] { app.startup(&shell); };
  callbacks.domReady = [&app] { app.domReady(); };
  callbacks.beforeClose = [&app] { return app.beforeClose(); };
  callbacks.shutdown = [&app] { app.shutdown(); };
  return shell.run(appWindowOptions(app), callbacks);
}

void closeWindowOnTerminationSignals(App& app, WindowShell& shell) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked here, every thread started later inherits the mask and only the
  // waiter below ever sees these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached and endless, so both references must stay valid as long as the process runs.
  std::thread([set, &app, &shell] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Noted in the App first, so start-up can repeat a quit the window was not ready for.
      app.requestQuit();
      shell.quit();
    }
  }).detach();
}

}  // namespace quorvel
