#pragma once
// The one application object of a window process: its launch values, the
// catalogue, the local server, the window, and the state that the other
// subsystems keep on it. Built before the window opens, kept until the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_hooks.h"
#include "core/bootstrap_state.h"
#include "core/database.h"
#include "core/local_app_server.h"
#include "core/product_update.h"
#include "core/skill_catalogue.h"
#include "core/window_size.h"
#include "distribution/runtime.h"
#include "workspace/versions.h"

namespace quorvel {

class WindowShell;
class InternalBrowserController;
class InternalBrowserRuntimeHost;
class HotkeyManager;
class DataServerProcess;

class App {
 public:
  // Reads the distribution, parses the command line (the arguments after the
  // program name) and creates the unopened catalogue and the server. Never fails.
  static std::unique_ptr<App> NewApp(std::span<const std::string> args, AppHooks hooks = defaultAppHooks());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window lifecycle: startup and domReady run as tasks of their own.
  void startup(WindowShell* ctx);
  void domReady();
  // False: the window may close.
  bool beforeClose();
  void shutdown();
  // The second half of start-up, once the catalogue is open; the repair runs it again.
  void finishStartupAfterDatabaseReady();

  // Front-end operations.
  BootstrapState Bootstrap();
  Result<DatabaseRepairReport> RepairMainDatabase();
  Result<std::vector<SkillInfo>> ListSkills(std::string appID);
  Status SetAppSkills(std::string appID, std::vector<std::string> keys);
  Result<bool> AppHasSkill(std::string appID, std::string key);
  Result<std::vector<VersionInfo>> ListVersions(std::string appID);
  Status RestoreVersion(std::string appID, std::string versionName);
  Status DeleteVersion(std::string appID, std::string versionName);
  Status SetVersionObservation(std::string appID, std::string versionName, std::string observation);
  Result<std::string> GetVersionSource(std::string appID, std::string versionName);
  Result<std::string> SaveVersionSourceAs(std::string appID, std::string versionName);
  Status OpenVersionsFolder(std::string appID);
  ProductUpdateStatus CheckProductUpdate();
  Status LaunchProductUpdater(std::string version);

  // Makes every exported operation callable by name in the window.
  void bindOperations(WindowShell& shell);

  // Window size, title and icon.
  const WindowSizeProfile& sizeProfile() const;
  WindowSize loadSavedWindowSize() const;
  void restoreWindowSizeForCurrentScreen();
  void persistCurrentWindowSize();
  Status persistMainWindowSize(int width, int height);
  std::string windowTitle() const;
  void applyMainRuntimeIcon();

  std::string launchURLForApp(std::string_view appID);
  AppMenu internalBrowserAppMenu();

  // A termination signal asked for the window to close; start-up repeats the
  // request in case it came before the window was up to take it.
  void requestQuit();

  // State shared with the other subsystems.
  WindowShell* ctx() const { return ctx_.load(); }
  Database& db() { return db_; }
  LocalAppServer& server() { return *server_; }
  const DistributionRuntime* distribution() const { return distribution_ ? &*distribution_ : nullptr; }
  bool dbReady() const { return dbReady_.load(); }
  // The launch fields, read together so that they are never seen half written.
  LaunchState launchState() const;
  std::string launchMode() const;
  std::string launchAppID() const;
  void setLaunchError(std::string text);
  void setLaunchAppName(std::string name);
  // Blocks until start-up (or a repair finishing it) has ended.
  void waitForStartup();
  bool waitForStartup(std::chrono::milliseconds limit);
  // This process's id, as written into state files.
  long long pid() const { return pid_; }

  std::mutex internalBrowserMu;
  std::shared_ptr<InternalBrowserController> internalBrowser;
  std::shared_ptr<InternalBrowserRuntimeHost> internalBrowserHost;

  std::mutex dataServerMu;
  std::shared_ptr<DataServerProcess> dataServerCmd;
  std::string dataServerAppID;
  std::string dataServerHost;
  int dataServerPort = 0;
  std::string dataServerError;
  std::string dataServerWarning;

  // What storing an app's skills does to its data server (set by the data server).
  DataServerHooks dataServerHooks;

  std::mutex hotkeysMu;
  std::shared_ptr<HotkeyManager> hotkeys;

  // Held shared by every front-end call while it runs, and exclusively by the
  // stop before it closes the catalogue.
  std::shared_mutex callsMu;

 private:
  explicit App(AppHooks hooks);

  void setStartupFailure(const std::string& text, bool alsoLaunchError);
  void logf(std::string_view line) const;
  void markStartupDone();

  AppHooks hooks_;
  std::atomic<WindowShell*> ctx_{nullptr};
  Database db_;
  std::atomic<bool> dbReady_{false};
  std::atomic<bool> dbClosed_{false};
  std::atomic<bool> quitRequested_{false};
  std::unique_ptr<LocalAppServer> server_;

  mutable std::mutex launchMu_;
  LaunchState launch_;
  std::condition_variable startupCv_;
  int startupRunning_ = 1;  // start-up counts from NewApp until it has ended
  bool stopping_ = false;   // set by the stop; no repair starts anything after it

  std::optional<DistributionRuntime> distribution_;
  long long pid_ = 0;
};

}  // namespace quorvel
