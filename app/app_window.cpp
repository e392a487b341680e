#include "app/app_window.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <stop_token>

#include "app/app.h"
#include "base/descriptor.h"
#include "base/executor.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "core/launch/window_size.h"
#include "distribution/window_icon.h"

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
      const ssize_t n = readSome(wake[0], &b, 1);
      if (n <= 0 || b == 0) return;
      app.requestQuit();
      shell.quit();
    }
  });
}

// The App's window size, title and icon.

const WindowSizeProfile& App::sizeProfile() const { return windowSizeProfileForMode(launchMode()); }

WindowSize App::loadSavedWindowSize() {
  const auto& profile = sizeProfile();
  if (dbReady() && !dbClosed_.load())
    return savedWindowSizeFrom([this](std::string_view c, std::string_view i) { return db_.getConfig(c, i); },
                               profile);
  return savedWindowSizeFrom(readConfigReadOnly, profile);
}

void App::restoreWindowSizeForCurrentScreen() {
  auto* shell = ctx();
  if (!shell || launchMode() == LaunchMode::InternalBrowser) return;
  const auto& profile = sizeProfile();
  auto saved = loadSavedWindowSize();
  auto current = shell->getSize();
  auto screens = shell->screens();
  WindowSize target = saved;
  if (screens) target = normalizeWindowSizeForScreen(saved, currentScreenSize(*screens), profile);
  if (!current || current->width != target.width || current->height != target.height)
    shell->setSize(target.width, target.height);
}

void App::persistCurrentWindowSize() {
  auto* shell = ctx();
  if (!shell || launchMode() == LaunchMode::InternalBrowser) return;
  // A maximised or minimised window does not show the size the user chose.
  if (auto maximised = shell->isMaximised(); !maximised || *maximised) return;
  if (auto minimised = shell->isMinimised(); !minimised || *minimised) return;
  auto size = shell->getSize();
  if (!size) return;
  if (auto s = persistMainWindowSize(size->width, size->height); !s) logf("window state: " + s.error().text());
}

Status App::persistMainWindowSize(int width, int height) {
  if (!dbReady() || dbClosed_.load()) return ok();
  const auto& profile = sizeProfile();
  width = normalizedWindowDimension(width, profile.defaultWidth, profile.minWidth);
  height = normalizedWindowDimension(height, profile.defaultHeight, profile.minHeight);
  if (auto s = db_.setConfig(kWindowConfigCategory, profile.widthItem, std::to_string(width)); !s) return s;
  return db_.setConfig(kWindowConfigCategory, profile.heightItem, std::to_string(height));
}

std::string App::windowTitle() const { return windowTitleFor(launchMode(), distribution()); }

void App::applyMainRuntimeIcon() {
  auto* shell = ctx();
  if (!shell) return;
  // A distribution shows its app's own icon, or the window's default.
  if (const auto* dist = distribution()) {
    const auto icon = dist->appDir / "logo.ico";
    if (!distributionFileExists(icon)) return;
    if (auto bytes = readFile(icon)) (void)shell->setIcon(windowIconImage(*bytes));
    return;
  }
  auto exe = currentExecutablePath();
  const auto exeDir = exe ? exe->parent_path() : std::filesystem::path();
  // An image the window cannot show gives way to the next one.
  for (const auto& image : windowIconImages(launchMode(), launchAppID(), exeDir)) {
    if (shell->setIcon(image)) return;
  }
}

}  // namespace quorvel
