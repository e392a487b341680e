#pragma once
// The one application object of a window process: its launch values, the
// catalogue, the local server, the window, and the state that the other
// subsystems keep on it. Built before the window opens, kept until the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/in_flight_gate.h"
#include "core/catalogue/catalogue_hooks.h"
#include "core/catalogue/database.h"
#include "core/launch/bootstrap_state.h"
#include "core/launch/distribution_runtime.h"
#include "core/launch/product_update.h"
#include "core/launch/window_size.h"
#include "core/module.h"
#include "core/server/app_secrets.h"
#include "core/server/local_app_server.h"
#include "platform/hidden_views.h"
#include "platform/global_hotkey_grabber.h"
#include "platform/window_shell.h"
#include "skills/global_hotkeys/hotkey_manager.h"

namespace quorvel {

// The answers a window's front end needs before its first screen, each under
// its call written as JSON, [name, ...arguments]; calls this build does not
// bind are left out (the front end reads those as empty).
struct StartAnswers {
  OrderedJson calls = OrderedJson::object();
};
OrderedJson toJson(const StartAnswers& answers);
OrderedJson toJson(StartAnswers&& answers);

class App;
class Executor;

struct AppOptions {
  // The distribution carried by the running executable; unset: none.
  std::function<Result<std::optional<DistributionRuntime>>()> loadDistribution;
  // The subsystems' modules, made once the App exists; unset: the program's own.
  std::function<std::vector<Module>(App&)> modules;
  // The web host's views the user never sees (rendered web captures); unset: none.
  std::shared_ptr<HiddenViews> hiddenViews;
  // Where the system-wide hotkeys are grabbed; unset: the X display.
  GlobalHotkeyGrabberFactory hotkeyGrabber = {};
};

class App {
 public:
  // Reads the distribution, parses the command line (the arguments after the
  // program name) and creates the unopened catalogue and the server. Never fails.
  static std::unique_ptr<App> NewApp(std::span<const std::string> args, AppOptions options = {});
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
  // What the front end reads before its first screen, in one call: the answer of
  // each of those calls under the call itself (see StartAnswers).
  Result<StartAnswers> StartState();
  // Works out the start state while the window's page is still loading; the
  // front end's first StartState call takes it, a later one works it out again.
  void prepareStartState();
  Result<DatabaseRepairReport> RepairMainDatabase();
  ProductUpdateStatus CheckProductUpdate();
  Status LaunchProductUpdater(std::string version);
  // The launched app's secret, for the front end's skill calls in an app or
  // distributed window (the bridge lets only the front end's top document ask).
  Result<std::string> LaunchAppSecret();

  // Makes every module's operation callable by name in the window: each call
  // holds the calls gate, refuses first where the management rule applies,
  // and turns an exception into its error.
  void bindOperations(WindowShell& shell);
  // One operation by name, as the window calls it.
  Result<OrderedJson> callOperation(std::string_view name, const Json& args);
  // The steps every module adds to the catalogue operations.
  const CatalogueHooks& catalogueHooks() const { return catalogueHooks_; }

  // Window size, title and icon.
  const WindowSizeProfile& sizeProfile() const;
  // Through the App's own catalogue once it is open (under its guard), read
  // only from the file before that.
  WindowSize loadSavedWindowSize();
  void restoreWindowSizeForCurrentScreen();
  void persistCurrentWindowSize();
  Status persistMainWindowSize(int width, int height);
  std::string windowTitle() const;
  void applyMainRuntimeIcon();

  std::string launchURLForApp(std::string_view appID);
  AppMenu addressWindowMenu();

  // A termination signal asked for the window to close; start-up repeats the
  // request in case it came before the window was up to take it.
  void requestQuit();

  // The page origins every module offers (see Module::pageOrigins).
  std::vector<PageOrigin> pageOrigins() const;

  // State shared with the other subsystems.
  WindowShell* ctx() const { return ctx_.load(); }
  Database& db() { return db_; }
  LocalAppServer& server() { return *server_; }
  // The apps' secrets, which every route that acts for an app takes the app from.
  const std::shared_ptr<const AppSecrets>& appSecrets() const { return appSecrets_; }
  // The program's background work (skill jobs, downloads, watchers); stopped at the end.
  const std::shared_ptr<Executor>& executor() const { return executor_; }
  const DistributionRuntime* distribution() const { return distribution_ ? &*distribution_ : nullptr; }
  bool dbReady() const { return dbReady_.load(); }
  HiddenViews* hiddenViews() const { return hiddenViews_.get(); }
  // The launch fields, read together so that they are never seen half written.
  LaunchState launchState() const;
  LaunchMode launchMode() const;
  std::string launchAppID() const;
  void setLaunchError(std::string text);
  // A browser window whose host could not start: its error, and the
  // process ends with it instead of lingering without a window.
  std::optional<std::string> addressStartFailure() const;
  void setLaunchAppName(std::string name);
  // Blocks until start-up (or a repair finishing it) has ended.
  void waitForStartup();
  bool waitForStartup(std::chrono::milliseconds limit);
  // This process's id, as written into state files.
  long long pid() const { return pid_; }
  // The command line after the program name, as the process got it.
  const std::vector<std::string>& arguments() const { return arguments_; }

  // The process's system-wide hotkeys, made at the first call (its thread
  // starts with its first command); a press restores or minimises this
  // window and tells its front end. The stop ends it.
  HotkeyManager& globalHotkeyManager();
  // Only a distribution started as itself, for its embedded app.
  bool globalHotkeysSupportedForApp(std::string_view appID) const;

  // Entered by every front-end call while it runs; the stop closes it and waits
  // for those inside before it closes the catalogue.
  InFlightGate& callsGate() { return calls_; }

 private:
  App();
  const Operation* findOperation(std::string_view name) const;
  // Hands the window the launched app's secret for that app's own page.
  void giveAppSecretToWindow(const std::string& appID);
  // The local server's routes and hooks from the modules; fails when two
  // modules offer the same operation, skill, route word or hook, or a skill
  // route is not the catalogue's.
  void composePageScripts(AppServingHooks& serving);
  static Result<LocalServerDeps> composeServer(const std::vector<Module>& modules, std::span<const SkillRoute> skills);

  void setStartupFailure(const std::string& text, bool alsoLaunchError);
  void logf(std::string_view line) const;
  void markStartupDone();
  Result<StartAnswers> startStateNow();

  std::vector<Module> modules_;
  std::shared_ptr<HiddenViews> hiddenViews_;
  // Every module's skill routes, served by the module that serves skills.
  std::vector<SkillRoute> skillRoutes_;
  std::string compositionError_;  // empty: the modules fit together
  CatalogueHooks catalogueHooks_;
  InFlightGate calls_;
  std::atomic<WindowShell*> ctx_{nullptr};
  Database db_;
  std::atomic<bool> dbReady_{false};
  std::atomic<bool> dbClosed_{false};
  std::atomic<bool> quitRequested_{false};
  std::shared_ptr<Executor> executor_;
  std::unique_ptr<LocalAppServer> server_;
  std::shared_ptr<const AppSecrets> appSecrets_ = std::make_shared<const AppSecrets>();

  mutable std::mutex launchMu_;

  std::optional<std::string> addressStartFailure_;  // under launchMu_
  LaunchState launch_;
  std::condition_variable startupCv_;
  int startupRunning_ = 1;  // start-up counts from NewApp until it has ended
  bool stopping_ = false;   // set by the stop; no repair starts anything after it

  std::mutex startAheadMu_;
  std::optional<std::shared_future<Result<StartAnswers>>> startAhead_;
  bool startStateAsked_ = false;

  std::optional<DistributionRuntime> distribution_;
  GlobalHotkeyGrabberFactory hotkeyGrabber_;
  std::mutex hotkeysMu_;  // hotkeys_ only
  std::unique_ptr<HotkeyManager> hotkeys_;
  long long pid_ = 0;
  std::vector<std::string> arguments_;
};

}  // namespace quorvel
