/*
 * Runs the application's life from launch arguments to shutdown. NewApp settles the launch state
 * and builds the local server; startup then opens the database and starts what the launch mode
 * needs. If the database cannot be opened, a later repair can finish start-up instead, and the
 * dbReady_ flag lets just one of the two do so. launchMu_ guards the launch state and the count of
 * running start-ups, on which Bootstrap and shutdown wait. Front-end calls hold callsMu shared, so
 * that shutdown can wait for them before it closes the database.
 */
#include "core/app.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/ai_window_state.h"
#include "core/app_operations.h"
#include "core/remote_apps.h"
#include "platform/desktop_opener.h"
#include "core/build_settings.h"
#include "core/file_io.h"
#include "core/identifier.h"
#include "core/launch_args.h"
#include "core/paths.h"
#include "core/server_addresses.h"
#include "distribution/build_options.h"
#include "platform/window_shell.h"

namespace quorvel {

namespace {

constexpr std::string_view kServerCategory = "server";
constexpr std::string_view kPreferredPortItem = "preferred_port";
// How long the stop waits for front-end calls still running before it closes
// the catalogue; each statement is still guarded by the catalogue itself.
constexpr auto kCallsDrainLimit = std::chrono::seconds(5);
// Start-up is bounded by its own steps (the port hand-over waits at most 4 s).
constexpr auto kStartupWaitAtStop = std::chrono::seconds(15);

constexpr std::string_view kNoInternalBrowser = "o navegador interno não está disponível nesta versão do Quorvel";

// In these modes the page is shown by the internal browser host: start-up ends once that host has
// been started, and domReady leaves the window alone.
bool isAddressMode(std::string_view mode) { return mode == "internal-browser" || mode == "remote-app"; }

// server/preferred_port as a decimal integer; the fixed default when it does not parse or is not positive.
int preferredPort(Database& db) {
  auto text = db.getConfig(kServerCategory, kPreferredPortItem);
  if (!text) return settings::kDefaultPort;
  std::string_view digits = trimSpace(*text);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing stops at the first character that is not a digit, so the end must also be reached:
  // "8080x" gives the default, and so does a number too large for an int.
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return settings::kDefaultPort;
  return value;
}

std::string trimmed(std::string_view text) { return std::string(trimSpace(text)); }

}  // namespace

// The process id is kept because the AI window state is written at start-up and cleared at
// shutdown under the same id.
App::App(AppHooks hooks) : hooks_(std::move(hooks)), pid_(static_cast<long long>(::getpid())) {}

App::~App() = default;

std::unique_ptr<App> App::NewApp(std::span<const std::string> args, AppHooks hooks) {
  std::optional<DistributionRuntime> dist;
  std::string distError;
  if (hooks.loadEmbeddedDistribution) {
    // Must run before the hooks are moved into the App below. A failed load does not stop the
    // launch: the arguments decide the mode, and the error is stored in the launch state.
    auto loaded = hooks.loadEmbeddedDistribution();
    if (loaded) dist = std::move(*loaded);
    else distError = loaded.error().text();
  }
  auto parsed = parseLaunchArgs(args);

  std::unique_ptr<App> app(new App(std::move(hooks)));
  // No lock is taken for these writes, since nothing else can reach the App until it is returned.
  LaunchState& l = app->launch_;
  // An embedded distribution overrides the mode and app id from the command line and leaves the
  // URL unset; just the URL suffix is still taken from the arguments.
  if (dist) {
    setDataRootOverride(dist->RootDir);
    l.mode = "distributed";
    l.appID = dist->Manifest.app_id;
  } else {
    l.mode = parsed.mode;
    l.appID = parsed.appID;
    l.url = parsed.url;
  }
  l.urlSuffix = parsed.urlSuffix;
  if (!distError.empty()) {
    l.startupError = distError;
    l.launchError = distError;
  }
  // Must come before the server's dependencies are filled, because they ask the App for its
  // distribution.
  app->distribution_ = std::move(dist);

  LocalServerDeps deps;
  deps.distribution = app->distribution();
  // The callbacks hold a plain pointer to the App. The App owns the server that keeps them, and
  // its address does not change when the unique_ptr is returned.
  deps.appHasSkill = [raw = app.get()](std::string_view appID, std::string_view key) {
    return quorvel::AppHasSkill(raw->db(), raw->distribution(), appID, key);
  };
  // Pages of the configured remote apps may submit skill jobs for their own app.
  deps.remoteApps = [raw = app.get()] {
    std::vector<RemoteAppOrigin> out;
    // Before the database is ready, or when the apps cannot be listed, no remote origin is
    // reported. An app whose URL fails or is empty is left out while the others stay.
    if (!raw->dbReady()) return out;
    auto apps = raw->db().listApps();
    if (!apps) return out;
    for (const auto& managed : *apps)
      if (auto url = remoteAppURL(&raw->db(), managed.id); url && !url->empty())
        out.push_back({managed.id, *url});
    return out;
  };
  app->server_ = std::make_unique<LocalAppServer>(std::move(deps));
  return app;
}

// --- launch fields

LaunchState App::launchState() const {
  // Returns a copy, so callers can read the fields together without holding the lock.
  std::lock_guard lock(launchMu_);
  return launch_;
}

std::string App::launchMode() const {
  std::lock_guard lock(launchMu_);
  return launch_.mode;
}

std::string App::launchAppID() const {
  std::lock_guard lock(launchMu_);
  return launch_.appID;
}

void App::setLaunchError(std::string text) {
  std::lock_guard lock(launchMu_);
  launch_.launchError = std::move(text);
}

void App::setLaunchAppName(std::string name) {
  std::lock_guard lock(launchMu_);
  launch_.appName = std::move(name);
}

// The launch error is replaced only on request, so a failure that does not concern the current
// mode leaves it as it was.
void App::setStartupFailure(const std::string& text, bool alsoLaunchError) {
  std::lock_guard lock(launchMu_);
  launch_.startupError = text;
  if (alsoLaunchError) launch_.launchError = text;
}

void App::markStartupDone() {
  {
    std::lock_guard lock(launchMu_);
    // The count stops at zero, so a surplus call cannot make it negative and leave the waiters
    // stuck.
    if (startupRunning_ > 0) --startupRunning_;
  }
  // Wakes all waiters, since Bootstrap and shutdown may be waiting at the same time.
  startupCv_.notify_all();
}

// Has no time limit: it returns only when the count is zero, so a repair that raises the count
// prolongs the wait.
void App::waitForStartup() {
  std::unique_lock lock(launchMu_);
  startupCv_.wait(lock, [&] { return startupRunning_ == 0; });
}

bool App::waitForStartup(std::chrono::milliseconds limit) {
  std::unique_lock lock(launchMu_);
  // False means the limit passed with start-up still running.
  return startupCv_.wait_for(lock, limit, [&] { return startupRunning_ == 0; });
}

// Only sets a flag. startup checks it once it has stored the window, so a request made before the
// window existed still takes effect.
void App::requestQuit() { quitRequested_.store(true); }

AppMenu App::internalBrowserAppMenu() {
  if (launchMode() != "internal-browser" || !hooks_.internalBrowserAppMenu) return {};
  return hooks_.internalBrowserAppMenu(*this);
}

void App::logf(std::string_view line) const {
  // A string_view need not end in a null character, so its length is passed along.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// --- lifecycle

void App::startup(WindowShell* ctx) {
  ctx_.store(ctx);
  if (quitRequested_.load() && ctx) ctx->quit();
  // On failure dbReady_ stays false, which is what lets RepairMainDatabase finish start-up later.
  if (auto s = db_.init(); !s) {
    setStartupFailure(s.error().text(), true);
    logf("database init: " + s.error().text());
    markStartupDone();
    return;
  }
  // A repair that came first has already finished start-up.
  bool expected = false;
  // The exchange succeeds for one caller only, so the servers and the browser host are not started
  // a second time by a repair.
  if (dbReady_.compare_exchange_strong(expected, true)) finishStartupAfterDatabaseReady();
  // Comes after the finishing steps, so that Bootstrap does not read the launch state while they
  // still change it.
  markStartupDone();
}

// Prepares the distribution, starts the local server, normalises the launch URL and then does what
// the mode needs. The order matters: a distribution whose state cannot be prepared gets no server,
// and a refused URL stops before any host is started. The caller must not hold launchMu_, which
// the helpers used here lock themselves.
void App::finishStartupAfterDatabaseReady() {
  (void)productAppsDir();
  const auto mode = launchMode();
  const auto* dist = distribution();

  if (dist && hooks_.ensureDistributionDatabaseState) {
    if (auto s = hooks_.ensureDistributionDatabaseState(*this); !s) {
      setStartupFailure(s.error().text(), true);
      logf("distribution state: " + s.error().text());
      return;
    }
  }

  std::filesystem::path folder;
  int port = 0;
  if (dist) {
    folder = dist->AppsRoot;
    port = dist->Manifest.local_server_port;
    // A manifest without a positive port takes candidate 0 from the hook; without the hook the
    // value goes to the server unchanged.
    if (port <= 0 && hooks_.distributionPortCandidateAt)
      port = hooks_.distributionPortCandidateAt(dist->Manifest.app_id, dist->Manifest.distribution_id, 0);
  } else {
    folder = productAppsDir();
    port = preferredPort(db_);
  }

  if (mode != "internal-browser") {
    if (auto s = server_->Start(folder, port); !s) {
      // A server failure does not end start-up. It becomes a launch error only in the modes listed
      // here; in the others it is kept as the start-up error and logged.
      setStartupFailure(s.error().text(), mode == "app" || mode == "ai" || mode == "distributed");
      logf("local server: " + s.error().text());
    }
  }

  const auto url = launchState().url;
  if (mode == "ai" && !trimSpace(url).empty()) {
    // Without the hook the URL is used as given, apart from trimming.
    auto normalised = hooks_.normalizeExternalURL ? hooks_.normalizeExternalURL(url) : Result<std::string>(trimmed(url));
    if (!normalised) {
      setLaunchError(normalised.error().text());
      return;
    }
    {
      // The lock covers just the assignment, so the state below is written without holding it.
      std::lock_guard lock(launchMu_);
      launch_.url = *normalised;
    }
    // A failed write is only logged; the window still opens with its URL.
    if (auto s = writeAIWindowState(pid_, *normalised); !s) logf("ai window state: " + s.error().text());
  } else if (isAddressMode(mode) && !trimSpace(url).empty()) {
    auto normalised = hooks_.normalizeInternalBrowserURL ? hooks_.normalizeInternalBrowserURL(url, true)
                                                         : Result<std::string>(trimmed(url));
    if (!normalised) {
      setLaunchError(normalised.error().text());
      return;
    }
    std::lock_guard lock(launchMu_);
    launch_.url = *normalised;
  }

  if (isAddressMode(mode)) {
    if (!hooks_.startInternalBrowserHost) {
      // Nothing would ever show the hidden window: show its page with the reason.
      setLaunchError(std::string(kNoInternalBrowser));
      if (auto* shell = ctx()) shell->show();
      return;
    }
    // A failure is shown as the launch error, and the function returns either way: the launch
    // servers at the end belong to the other modes.
    if (auto s = hooks_.startInternalBrowserHost(*this); !s) {
      setLaunchError(s.error().text());
      logf("internal browser host: " + s.error().text());
    }
    return;
  }

  if (mode == "distributed" && dist) {
    auto name = trimmed(dist->Manifest.name);
    // A blank name falls back to the app id, so the window has something to show.
    setLaunchAppName(name.empty() ? dist->Manifest.app_id : name);
    if (hooks_.applyDistributionRuntimeIcon) hooks_.applyDistributionRuntimeIcon(*this);
  } else if (mode == "app") {
    auto id = launchAppID();
    // App mode without an id is no error; there is just nothing to start.
    if (id.empty()) return;
    auto app = db_.getApp(id);
    if (!app) {
      setLaunchError(app.error().text());
      return;
    }
    auto name = trimmed(app->name);
    setLaunchAppName(name.empty() ? id : name);
  } else {
    return;
  }

  // Reached only for a distribution, or for app mode once the app was found in the database.
  if (hooks_.maybeStartLaunchPHPServer) hooks_.maybeStartLaunchPHPServer(*this);
  if (hooks_.maybeStartLaunchDataServer) hooks_.maybeStartLaunchDataServer(*this);
}

void App::domReady() {
  if (!ctx() || isAddressMode(launchMode())) return;
  applyMainRuntimeIcon();
  // The size is restored before centring, because the centred position depends on it.
  restoreWindowSizeForCurrentScreen();
  ctx()->center();
}

bool App::beforeClose() {
  // Saved at this point because shutdown closes the database. The result is false whether or not
  // the size could be stored.
  persistCurrentWindowSize();
  return false;
}

// Stops things in the reverse sense of their use: late repairs are refused, start-up is waited
// for, the browser and servers are stopped, and the database is closed last because the calls
// still running use it.
void App::shutdown() {
  {
    std::lock_guard lock(launchMu_);
    // From here RepairMainDatabase refuses new repairs. One that got in earlier has already raised
    // the start-up count, so the wait below covers it.
    stopping_ = true;
  }
  // A window closed at once must not stop what start-up (or a repair finishing it) is still starting.
  (void)waitForStartup(kStartupWaitAtStop);
  std::shared_ptr<InternalBrowserRuntimeHost> host;
  {
    std::lock_guard lock(internalBrowserMu);
    // The host is taken out under the lock but stopped after its release, so the stop hook can
    // lock internalBrowserMu itself.
    host = std::move(internalBrowserHost);
    internalBrowserHost.reset();
  }
  if (host && hooks_.stopInternalBrowserHost) hooks_.stopInternalBrowserHost(*this, host);
  if (hooks_.stopInternalBrowserController) {
    hooks_.stopInternalBrowserController(*this);
  } else {
    std::lock_guard lock(internalBrowserMu);
    internalBrowser.reset();
  }

  const auto launch = launchState();
  if (hooks_.stopDataServer) hooks_.stopDataServer(*this, trimSpace(launch.appID));
  // Only AI mode writes this state, so only that mode clears it.
  if (launch.mode == "ai") (void)clearAIWindowState(pid_);
  server_->Close();

  // Calls still running keep the catalogue until they end (or the limit passes).
  std::unique_lock calls(callsMu, std::defer_lock);
  // The exclusive lock succeeds once no bound operation holds callsMu shared. It is tried every 10
  // ms, and after 5 seconds the database is closed anyway. A lock that was obtained is held to the
  // end of this function, so new calls wait meanwhile.
  auto deadline = std::chrono::steady_clock::now() + kCallsDrainLimit;
  while (!calls.try_lock() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Set before closing, so that persistMainWindowSize returns without touching the database from
  // then on.
  dbClosed_.store(true);
  db_.close();
}

// --- start state and repair

BootstrapState App::Bootstrap() {
  // Without this wait the front end could receive a state with no server address or app name yet.
  waitForStartup();
  BootstrapInputs in;
  in.launch = launchState();
  in.serverURL = server_->BaseURL();
  in.distribution = distribution();
  // A distribution brings its skills in the manifest. Otherwise the build defaults come from the
  // database, and stay unset if it is not ready.
  if (const auto* dist = distribution()) {
    if (hooks_.normalizeSkillKeys) in.distributionSkills = hooks_.normalizeSkillKeys(dist->Manifest.skills);
    else in.distributionSkills = dist->Manifest.skills;
  } else if (dbReady()) {
    auto config = [&](std::string_view item) {
      auto v = db_.getConfig("distribution", item);
      return v ? trimmed(*v) : std::string();
    };
    in.defaultVendorName = config("default_vendor_name");
    in.defaultVendorSiteURL = config("default_vendor_site_url");
    in.defaultSupport = config("default_support_channel");
    auto stored = db_.getConfig("distribution", "default_options");
    // Options that were never stored are parsed from an empty string, so the fields below still
    // get their fallbacks.
    in.defaults = parseDistributionBuildOptions(stored ? *stored : std::string());
    // A stored option wins over the separate default: "  Acme " becomes "Acme", while a blank
    // field takes the fallback.
    auto fill = [](std::string& field, const std::string& fallback) {
      field = trimmed(field);
      if (field.empty()) field = fallback;
    };
    fill(in.defaults.vendor_name, in.defaultVendorName);
    fill(in.defaults.vendor_site_url, in.defaultVendorSiteURL);
    fill(in.defaults.support_channel, in.defaultSupport);
  }
  return makeBootstrapState(in, [this](std::string_view id) { return launchURLForApp(id); });
}

std::string App::launchURLForApp(std::string_view appID) {
  auto id = normalizeIdentifier(appID);
  auto suffix = launchState().urlSuffix;
  // A remote address is preferred. If the hook fails or gives a blank one, the app is addressed on
  // the local server; the launch suffix is added in both cases.
  if (hooks_.remoteAppURL) {
    auto remote = hooks_.remoteAppURL(*this, id);
    if (remote && !trimSpace(*remote).empty()) return appendLaunchURLSuffix(*remote, suffix);
  }
  return appendLaunchURLSuffix(urlForApp(server_->BaseURL(), id), suffix);
}

// Repairs the database and, if start-up had failed on it, finishes start-up as well. Each return
// after the count is raised must be paired with markStartupDone, or Bootstrap would wait forever.
Result<DatabaseRepairReport> App::RepairMainDatabase() {
  // The whole repair counts as start-up, so that the stop waits for it and the
  // start state is never read half finished; once the stop has begun a late
  // call would reopen the closed catalogue and start servers nobody stops.
  {
    std::lock_guard lock(launchMu_);
    if (stopping_) return fail(std::string(kDatabaseClosedText));
    ++startupRunning_;
  }
  auto report = db_.repairSchema();
  if (!report) {
    if (ctx()) logf("database repair: " + report.error().text());
    markStartupDone();
    return fail(report.error());
  }
  bool expected = false;
  // Fails when start-up was already finished; then the repair only returns its report and starts
  // nothing again.
  if (dbReady_.compare_exchange_strong(expected, true)) {
    {
      std::lock_guard lock(launchMu_);
      // The old errors go first, so whatever is found after the finishing steps comes from this
      // run.
      launch_.launchError.clear();
      launch_.startupError.clear();
    }
    finishStartupAfterDatabaseReady();
    markStartupDone();
    // A good repair is still returned as a failure if finishing start-up left an error, for
    // example when the local server did not start.
    auto startupError = launchState().startupError;
    if (!trimSpace(startupError).empty()) return fail(startupError);
    return report;
  }
  markStartupDone();
  return report;
}

// Gives the shell one handler per operation. The handlers keep a pointer to this App, so it must
// outlive their use.
void App::bindOperations(WindowShell& shell) {
  for (const auto& op : appOperations()) {
    shell.bind(std::string(op.name), [this, call = op.call, name = op.name](const Json& args) -> Result<Json> {
      // Shared, so operations can run side by side while shutdown, which wants the lock
      // exclusively, waits for them.
      std::shared_lock running(callsMu);
      try {
        return call(*this, args);
      } catch (const std::exception& e) {
        // The exception becomes an ordinary error carrying the operation's name, so it does not
        // escape into the shell.
        return fail(std::string(name) + ": " + e.what());
      }
    });
  }
}

// The namespace is needed here and in the methods below: an unqualified name would find the member
// itself and not the free function.
Result<std::vector<SkillInfo>> App::ListSkills(std::string appID) { return quorvel::ListSkills(db_, appID); }

Status App::SetAppSkills(std::string appID, std::vector<std::string> keys) {
  return quorvel::SetAppSkills(db_, distribution(), dataServerHooks, appID, keys);
}

Result<bool> App::AppHasSkill(std::string appID, std::string key) {
  return quorvel::AppHasSkill(db_, distribution(), appID, key);
}

Result<std::vector<VersionInfo>> App::ListVersions(std::string appID) {
  return quorvel::ListVersions(distribution(), appID);
}

Status App::RestoreVersion(std::string appID, std::string versionName) {
  return quorvel::RestoreVersion(distribution(), appID, versionName);
}

Status App::DeleteVersion(std::string appID, std::string versionName) {
  return quorvel::DeleteVersion(distribution(), appID, versionName);
}

Status App::SetVersionObservation(std::string appID, std::string versionName, std::string observation) {
  return quorvel::SetVersionObservation(distribution(), appID, versionName, observation);
}

Result<std::string> App::GetVersionSource(std::string appID, std::string versionName) {
  return quorvel::GetVersionSource(distribution(), appID, versionName);
}

Result<std::string> App::SaveVersionSourceAs(std::string appID, std::string versionName) {
  auto* window = ctx();
  // The save needs a window, and there is none before startup has stored it.
  if (!window) return fail("janela indisponível");
  return quorvel::SaveVersionSourceAs(distribution(), *window, appID, versionName);
}

Status App::OpenVersionsFolder(std::string appID) {
  return quorvel::OpenVersionsFolder(distribution(), systemDesktopOpener(), appID);
}

ProductUpdateStatus App::CheckProductUpdate() {
  const auto mode = launchMode();
  ProductUpdateContext context;
  context.distribution = distribution();
  context.launchMode = mode;
  // The callback uses this App and is handed over in a local context for this one check.
  context.log = [this](std::string_view line) { logf(line); };
  return checkProductUpdate(context);
}

Status App::LaunchProductUpdater(std::string version) {
  const auto mode = launchMode();
  ProductUpdateContext context;
  context.distribution = distribution();
  context.launchMode = mode;
  context.log = [this](std::string_view line) { logf(line); };
  return launchProductUpdater(context, version);
}

// --- window size, title, icon

const WindowSizeProfile& App::sizeProfile() const { return windowSizeProfileForMode(launchMode()); }

WindowSize App::loadSavedWindowSize() const {
  const auto& profile = sizeProfile();
  // Opens a database object of its own, so the size can be read whether or not db_ has been
  // opened.
  Database own;
  if (!own.init()) return {kMainWindowProfile.defaultWidth, kMainWindowProfile.defaultHeight};
  auto size = savedWindowSizeFrom(
      [&](std::string_view category, std::string_view item) { return own.getConfig(category, item); }, profile);
  own.close();
  return size;
}

void App::restoreWindowSizeForCurrentScreen() {
  auto* shell = ctx();
  if (!shell || launchMode() == "internal-browser") return;
  const auto& profile = sizeProfile();
  auto saved = loadSavedWindowSize();
  auto current = shell->getSize();
  auto screens = shell->screens();
  WindowSize target = saved;
  // The saved size is fitted to the current screen; if the screens cannot be read it is used as
  // stored.
  if (screens) target = normalizeWindowSizeForScreen(saved, currentScreenSize(*screens), profile);
  // The window is resized only if its size differs or could not be read.
  if (!current || current->width != target.width || current->height != target.height)
    shell->setSize(target.width, target.height);
}

void App::persistCurrentWindowSize() {
  auto* shell = ctx();
  if (!shell || launchMode() == "internal-browser") return;
  // A maximised or minimised window does not show the size the user chose.
  if (auto maximised = shell->isMaximised(); !maximised || *maximised) return;
  // As with the maximised check, a failed query counts as yes, so a doubtful size is not stored.
  if (auto minimised = shell->isMinimised(); !minimised || *minimised) return;
  auto size = shell->getSize();
  if (!size) return;
  if (auto s = persistMainWindowSize(size->width, size->height); !s) logf("window state: " + s.error().text());
}

Status App::persistMainWindowSize(int width, int height) {
  // Nothing to write to is not an error: a window closed before the database opened, or after it
  // was closed, logs no failure.
  if (!dbReady() || dbClosed_.load()) return ok();
  const auto& profile = sizeProfile();
  width = normalizedWindowDimension(width, profile.defaultWidth, profile.minWidth);
  height = normalizedWindowDimension(height, profile.defaultHeight, profile.minHeight);
  // If the width cannot be stored the height is not tried, and the first error is returned.
  if (auto s = db_.setConfig(kWindowConfigCategory, profile.widthItem, std::to_string(width)); !s) return s;
  return db_.setConfig(kWindowConfigCategory, profile.heightItem, std::to_string(height));
}

std::string App::windowTitle() const { return windowTitleFor(launchMode(), distribution()); }

void App::applyMainRuntimeIcon() {
  auto* shell = ctx();
  // A distribution gets its icon through its own hook during start-up, so it is left alone here.
  if (!shell || distribution()) return;
  auto exe = currentExecutablePath();
  if (!exe) return;
  auto icon = resolveMainRuntimeIconPathFromDir(exe->parent_path());
  // With no icon beside the executable, or one that cannot be read, the window keeps the icon it
  // has.
  if (icon.empty()) return;
  if (auto bytes = readFile(icon)) (void)shell->setIcon(*bytes);
}

}  // namespace quorvel
