#include "app/app.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "app/modules.h"
#include "base/build_settings.h"
#include "base/executor.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/catalogue/external_links.h"
#include "core/catalogue/remote_apps.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/launch/ai_window_state.h"
#include "core/launch/launch_args.h"
#include "core/server/server_addresses.h"
#include "platform/window_shell.h"
#include "skills/global_hotkeys/global_hotkeys_skill.h"
#include "x11/xcb_hotkey_grabber.h"

namespace quorvel {

namespace {

constexpr std::string_view kServerCategory = "server";
constexpr std::string_view kPreferredPortItem = "preferred_port";
// How long the stop waits for front-end calls still running before it closes
// the catalogue; each statement is still guarded by the catalogue itself.
constexpr auto kCallsDrainLimit = std::chrono::seconds(5);
constexpr std::string_view kStopping = "o programa está sendo encerrado";
// Start-up is bounded by its own steps (the port hand-over waits at most 4 s).
constexpr auto kStartupWaitAtStop = std::chrono::seconds(15);
// Running skill jobs end with the process; the stop gives them this long.
constexpr auto kBackgroundWaitAtStop = std::chrono::seconds(2);
// Room for every skill route's jobs at their bound, the lookups they wait on
// and the program's own background tasks.
constexpr size_t kBackgroundThreads = 128;

constexpr std::string_view kNoInternalBrowser = "o navegador interno não está disponível nesta versão do Quorvel";


// server/preferred_port as a decimal integer; the fixed default when it does not parse or is not positive.
int preferredPort(Database& db) {
  auto text = db.getConfig(kServerCategory, kPreferredPortItem);
  if (!text) return settings::kDefaultPort;
  std::string_view digits = trimSpace(*text);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return settings::kDefaultPort;
  return value;
}

}  // namespace

App::App()
    : executor_(std::make_shared<Executor>("quorvel-work", kBackgroundThreads)),
      pid_(static_cast<long long>(::getpid())) {}

App::~App() = default;

std::unique_ptr<App> App::NewApp(std::span<const std::string> args, AppOptions options) {
  std::optional<DistributionRuntime> dist;
  std::string distError;
  if (options.loadDistribution) {
    auto loaded = options.loadDistribution();
    if (loaded) dist = std::move(*loaded);
    else distError = loaded.error().text();
  }
  auto parsed = parseLaunchArgs(args);

  std::unique_ptr<App> app(new App());
  app->arguments_.assign(args.begin(), args.end());
  LaunchState& l = app->launch_;
  if (dist) {
    setDataRootOverride(dist->rootDir);
    // Of the command line a distribution honours the page suffix and the start
    // of its app's browser window, which the app's internal_browser skill asks
    // for from this same executable.
    if (parsed.mode == LaunchMode::InternalBrowser) {
      l.mode = LaunchMode::InternalBrowser;
      l.url = parsed.url;
    } else {
      l.mode = LaunchMode::Distributed;
      l.appID = dist->manifest.app_id;
    }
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
  app->distribution_ = std::move(dist);

  app->hiddenViews_ = std::move(options.hiddenViews);
  app->hotkeyGrabber_ = options.hotkeyGrabber ? std::move(options.hotkeyGrabber) : GlobalHotkeyGrabberFactory(openXcbHotkeyGrabber);
  app->modules_ = options.modules ? options.modules(*app) : programModules(*app);
  for (const auto& m : app->modules_) app->skillRoutes_.insert(app->skillRoutes_.end(), m.skills.begin(), m.skills.end());
  auto composed = composeServer(app->modules_, app->skillRoutes_);
  if (!composed) {
    // Nothing of the modules runs: the window shows why.
    app->compositionError_ = composed.error().text();
    l.startupError = l.launchError = app->compositionError_;
    composed = LocalServerDeps{};
  }
  for (const auto& m : app->modules_) app->catalogueHooks_.append(m.catalogue);
  app->composePageScripts(composed->serving);
  app->server_ = std::make_unique<LocalAppServer>(std::move(*composed));
  return app;
}

HotkeyManager& App::globalHotkeyManager() {
  std::lock_guard lock(hotkeysMu_);
  if (!hotkeys_)
    hotkeys_ = std::make_unique<HotkeyManager>(hotkeyGrabber_, [this](const HotkeyRegistration& fired) {
      dispatchGlobalHotkey(ctx(), fired);
    });
  return *hotkeys_;
}

bool App::globalHotkeysSupportedForApp(std::string_view appID) const {
  return quorvel::globalHotkeysSupportedForApp(distribution(), launchMode(), appID);
}

// The modules' page scripts go to the pages of the apps that have their skill.
void App::composePageScripts(AppServingHooks& serving) {
  std::vector<PageScript> scripts;
  for (const auto& m : modules_) scripts.insert(scripts.end(), m.pageScripts.begin(), m.pageScripts.end());
  if (scripts.empty()) return;
  serving.pageScripts = [this, scripts = std::move(scripts), own = std::move(serving.pageScripts)](std::string_view appID) {
    std::string out = own ? own(appID) : std::string();
    if (!dbReady()) return out;
    for (const auto& s : scripts)
      if (auto has = AppHasSkill(db_, distribution(), appID, s.skillKey); has && *has) out += s.script(appID);
    return out;
  };
}

// Each name and hook comes from one module: two offering the same would leave
// one of them silently unused.
Result<LocalServerDeps> App::composeServer(const std::vector<Module>& modules, std::span<const SkillRoute> skills) {
  std::map<std::string, std::string, std::less<>> owners;
  auto claim = [&](std::string_view what, std::string_view name, const std::string& module) -> Status {
    auto [at, fresh] = owners.try_emplace(std::string(what) + " " + std::string(name), module);
    if (fresh) return ok();
    return fail(fmt::format("os módulos {} e {} oferecem {} {}", at->second, module, what, name));
  };
  // A path ending in "/" answers everything below it: a route of another
  // module there would never be reached.
  std::vector<std::pair<std::string, std::string>> routeOwners;
  auto claimRoute = [&](const std::string& path, const std::string& module) -> Status {
    for (const auto& [taken, owner] : routeOwners) {
      if (owner == module) continue;
      if (taken == path) return fail(fmt::format("os módulos {} e {} oferecem a rota {}", owner, module, path));
      const bool covered = taken.ends_with('/') && path.starts_with(taken);
      const bool covers = path.ends_with('/') && taken.starts_with(path);
      if (covered || covers)
        return fail(fmt::format("a rota {} do módulo {} encobre a rota {} do módulo {}", covered ? taken : path,
                                covered ? owner : module, covered ? path : taken, covered ? module : owner));
    }
    routeOwners.emplace_back(path, module);
    return ok();
  };
  LocalServerDeps deps;
  for (const auto& m : modules) {
    for (const auto& o : m.operations)
      if (auto s = claim("a operação", o.name, m.name); !s) return fail(s.error());
    for (const auto& r : m.skills) {
      if (auto s = claim("a habilidade", r.key, m.name); !s) return fail(s.error());
      if (auto s = claim("a rota de habilidade", r.route, m.name); !s) return fail(s.error());
      // The submission finds a route through the catalogue's route word.
      const SkillDefinition* def = findSkillByKey(r.key);
      if (!def || def->route != r.route)
        return fail(fmt::format("a habilidade {} do módulo {} não está no catálogo com a rota {}", r.key, m.name, r.route));
    }
    for (const auto& r : m.routes)
      if (auto s = claimRoute(r.path, m.name); !s) return fail(s.error());
    deps.routes.insert(deps.routes.end(), m.routes.begin(), m.routes.end());
    for (const auto& e : m.appEntries) {
      if (auto s = claim("a entrada de app", e.file, m.name); !s) return fail(s.error());
      deps.appEntries.push_back(e);
    }
    if (m.serveSkills) {
      if (auto s = claim("o gancho", "serveSkills", m.name); !s) return fail(s.error());
      deps.routes.push_back(m.serveSkills(skills));
      if (auto s = claimRoute(deps.routes.back().path, m.name); !s) return fail(s.error());
    }
    auto take = [&](std::string_view hook, auto& slot, const auto& offered) -> Status {
      if (!offered) return ok();
      if (auto s = claim("o gancho", hook, m.name); !s) return s;
      slot = offered;
      return ok();
    };
    for (auto s : {take("appPageRequested", deps.serving.appPageRequested, m.serving.appPageRequested),
                   take("pageScripts", deps.serving.pageScripts, m.serving.pageScripts)})
      if (!s) return fail(s.error());
    if (m.addressWindow.open || m.addressWindow.menu)
      if (auto s = claim("o gancho", "addressWindow", m.name); !s) return fail(s.error());
  }
  return deps;
}

// --- launch fields

LaunchState App::launchState() const {
  std::lock_guard lock(launchMu_);
  return launch_;
}

LaunchMode App::launchMode() const {
  std::lock_guard lock(launchMu_);
  return launch_.mode;
}

std::string App::launchAppID() const {
  std::lock_guard lock(launchMu_);
  return launch_.appID;
}

std::optional<std::string> App::addressStartFailure() const {
  std::lock_guard lock(launchMu_);
  return addressStartFailure_;
}

void App::setLaunchError(std::string text) {
  std::lock_guard lock(launchMu_);
  launch_.launchError = std::move(text);
}

void App::setLaunchAppName(std::string name) {
  std::lock_guard lock(launchMu_);
  launch_.appName = std::move(name);
}

void App::setStartupFailure(const std::string& text, bool alsoLaunchError) {
  std::lock_guard lock(launchMu_);
  launch_.startupError = text;
  if (alsoLaunchError) launch_.launchError = text;
}

void App::markStartupDone() {
  {
    std::lock_guard lock(launchMu_);
    if (startupRunning_ > 0) --startupRunning_;
  }
  startupCv_.notify_all();
}

void App::waitForStartup() {
  std::unique_lock lock(launchMu_);
  startupCv_.wait(lock, [&] { return startupRunning_ == 0; });
}

bool App::waitForStartup(std::chrono::milliseconds limit) {
  std::unique_lock lock(launchMu_);
  return startupCv_.wait_for(lock, limit, [&] { return startupRunning_ == 0; });
}

void App::requestQuit() { quitRequested_.store(true); }

AppMenu App::addressWindowMenu() {
  // Both browser windows carry it from their start: nothing sets it later.
  if (!isAddressMode(launchMode())) return {};
  for (const auto& m : modules_)
    if (m.addressWindow.menu) return m.addressWindow.menu();
  return {};
}

std::vector<PageOrigin> App::pageOrigins() const {
  std::vector<PageOrigin> out;
  for (const auto& m : modules_)
    if (m.pageOrigins)
      for (auto& origin : m.pageOrigins()) out.push_back(std::move(origin));
  return out;
}

void App::logf(std::string_view line) const {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// --- lifecycle

void App::startup(WindowShell* ctx) {
  ctx_.store(ctx);
  if (quitRequested_.load() && ctx) ctx->quit();
  if (!compositionError_.empty()) {
    logf("modules: " + compositionError_);
    if (ctx) ctx->show();
    markStartupDone();
    return;
  }
  for (const auto& line : tightenDataRoot()) logf("data root: " + line);
  // The page loads of these windows are foreign pages, left alone: the icon comes now.
  if (isAddressMode(launchMode())) applyMainRuntimeIcon();
  if (auto s = db_.init(); !s) {
    setStartupFailure(s.error().text(), true);
    logf("database init: " + s.error().text());
    markStartupDone();
    return;
  }
  // A repair that came first has already finished start-up.
  bool expected = false;
  if (dbReady_.compare_exchange_strong(expected, true)) finishStartupAfterDatabaseReady();
  markStartupDone();
}

void App::finishStartupAfterDatabaseReady() {
  (void)productAppsDir();
  const auto mode = launchMode();
  const auto* dist = distribution();

  for (const auto& m : modules_) {
    if (!m.catalogueReady) continue;
    if (auto s = m.catalogueReady(); !s) {
      setStartupFailure(s.error().text(), true);
      logf(m.name + ": " + s.error().text());
      return;
    }
  }

  std::filesystem::path folder;
  int port = 0;
  if (dist) {
    folder = dist->appsRoot;
    port = dist->manifest.local_server_port;
    if (port <= 0)
      port = distributionPortCandidateAt(dist->manifest.app_id, dist->manifest.distribution_id, 0);
  } else {
    folder = productAppsDir();
    port = preferredPort(db_);
  }

  if (mode != LaunchMode::InternalBrowser) {
    if (auto s = server_->Start(folder, port); !s) {
      setStartupFailure(s.error().text(), showsAPage(mode));
      logf("local server: " + s.error().text());
    }
  }

  const auto url = launchState().url;
  if (mode == LaunchMode::AI && !trimSpace(url).empty()) {
    auto parsedURL = normalizeExternalURL(url);
    if (!parsedURL) {
      setLaunchError(parsedURL.error().text());
      return;
    }
    const std::string normalised = parsedURL->toString();
    {
      std::lock_guard lock(launchMu_);
      launch_.url = normalised;
    }
    if (auto s = writeAIWindowState(pid_, normalised); !s) logf("ai window state: " + s.error().text());
  }

  if (isAddressMode(mode)) {
    const Module* host = nullptr;
    for (const auto& m : modules_)
      if (m.addressWindow.open && !host) host = &m;
    if (!host) {
      // Nothing would ever show the hidden window: show its page with the reason.
      {
        std::lock_guard lock(launchMu_);
        launch_.url = trimmed(launch_.url);
      }
      setLaunchError(std::string(kNoInternalBrowser));
      if (auto* shell = ctx()) shell->show();
      return;
    }
    auto shown = host->addressWindow.open(url);
    if (!shown) {
      setLaunchError(shown.error().text());
      logf(host->name + ": " + shown.error().text());
      {
        std::lock_guard lock(launchMu_);
        addressStartFailure_ = shown.error().text();
      }
      // Nothing would ever drive or show this hidden window.
      if (auto* shell = ctx()) shell->quit();
      return;
    }
    std::lock_guard lock(launchMu_);
    launch_.url = *shown;
    return;
  }

  if (mode == LaunchMode::Distributed && dist) {
    auto name = trimmed(dist->manifest.name);
    setLaunchAppName(name.empty() ? dist->manifest.app_id : name);
  } else if (mode == LaunchMode::App) {
    auto id = launchAppID();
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

  const std::string launched = launchAppID();
  giveAppSecretToWindow(launched);
  for (const auto& m : modules_)
    if (m.appLaunched) m.appLaunched(launched);
}

void App::giveAppSecretToWindow(const std::string& appID) {
  WindowShell* shell = ctx();
  const std::string base = server_->BaseURL();
  if (!shell || base.empty() || appID.empty()) return;
  // A remote app's page is no page of the local server: its site is bound to it instead.
  if (dbReady())
    if (auto remote = remoteAppURL(&db_, appID); remote && !trimSpace(*remote).empty()) return;
  auto secret = appSecrets_->secretOf(appID);
  if (!secret) return logf("app secret: " + secret.error().text());
  // Before the start state is answered, so the app's page loads with it.
  if (auto s = shell->giveAppPageSecret({.serverOrigin = base, .appID = appID, .secret = *secret}); !s)
    logf("app secret: " + s.error().text());
}

void App::domReady() {
  if (!ctx() || isAddressMode(launchMode())) return;
  applyMainRuntimeIcon();
  restoreWindowSizeForCurrentScreen();
  ctx()->center();
}

bool App::beforeClose() {
  persistCurrentWindowSize();
  return false;
}

void App::shutdown() {
  {
    std::lock_guard lock(launchMu_);
    stopping_ = true;
  }
  // A window closed at once must not stop what start-up (or a repair finishing it) is still starting.
  (void)waitForStartup(kStartupWaitAtStop);
  const auto launch = launchState();
  const std::string launched(trimSpace(launch.appID));
  if (compositionError_.empty())
    for (auto m = modules_.rbegin(); m != modules_.rend(); ++m)
      if (m->stop) m->stop(launched);
  if (launch.mode == LaunchMode::AI) (void)clearAIWindowState(pid_);
  // Jobs waiting for the hotkey thread get their answer before the executor stops.
  {
    std::lock_guard lock(hotkeysMu_);
    if (hotkeys_) hotkeys_->stop();
  }
  server_->Close();
  executor_->stop(kBackgroundWaitAtStop);

  // Calls still running keep the catalogue until they end (or the limit passes).
  (void)calls_.closeAndWait(kCallsDrainLimit);
  dbClosed_.store(true);
  db_.close();
}

// --- start state and repair

OrderedJson toJson(const StartAnswers& answers) { return answers.calls; }
OrderedJson toJson(StartAnswers&& answers) { return std::move(answers.calls); }

Result<StartAnswers> App::StartState() {
  std::optional<std::shared_future<Result<StartAnswers>>> ahead;
  {
    std::lock_guard lock(startAheadMu_);
    startStateAsked_ = true;
    ahead = std::exchange(startAhead_, std::nullopt);
  }
  if (ahead) return ahead->get();
  return startStateNow();
}

void App::prepareStartState() {
  std::promise<Result<StartAnswers>> answers;
  {
    std::lock_guard lock(startAheadMu_);
    if (startStateAsked_ || startAhead_) return;
    startAhead_ = answers.get_future().share();
  }
  // A front-end call like any other: the stop waits for it.
  InFlightGate::Pass running(calls_);
  if (!running.entered()) return answers.set_value(fail(std::string(kStopping)));
  try {
    answers.set_value(startStateNow());
  } catch (const std::exception& e) {
    answers.set_value(fail(std::string("StartState: ") + e.what()));
  }
}

// The calls the front end's start makes, for its launch mode, answered here in
// one round trip through the web host instead of three. The first failure
// fails it all, as it would have failed the front end's start.
Result<StartAnswers> App::startStateNow() {
  StartAnswers out;
  auto answer = [&](std::string_view name, Json args) -> Status {
    const Operation* o = findOperation(name);
    if (!o) return ok();
    // Already inside this call's gate: the inner calls do not take it again.
    auto r = invokeOperation(*o, args, distribution());
    if (!r) return fail(r.error());
    Json key = Json::array({std::string(name)});
    for (auto& a : args) key.push_back(a);
    out.calls[key.dump()] = std::move(*r);
    return ok();
  };
  if (auto s = answer("Bootstrap", Json::array()); !s) return fail(s.error());
  const auto& boot = out.calls[R"(["Bootstrap"])"];
  const std::string mode = trimmed(boot.value("launch_mode", std::string()));
  const std::string appID = trimmed(boot.value("launch_app_id", std::string()));
  if (!trimmed(boot.value("startup_error", std::string())).empty() || mode == "internal-browser" ||
      mode == "remote-app")
    return out;
  // `boot` goes stale as answers are added.
  for (auto [name, args] : {std::pair{"GetRecentAIProvider", Json::array()},
                            std::pair{"ListSkills", Json::array({""})},
                            std::pair{"CheckProductUpdate", Json::array()}})
    if (auto s = answer(name, args); !s) return fail(s.error());
  Status last = ok();
  if (mode == "app" || mode == "distributed")
    last = answer("ListSkills", Json::array({appID}));
  else if (mode != "ai")
    last = answer("ListApps", Json::array());
  if (!last) return fail(last.error());
  return out;
}

BootstrapState App::Bootstrap() {
  waitForStartup();
  BootstrapInputs in;
  in.launch = launchState();
  in.serverURL = server_->BaseURL();
  in.distribution = distribution();
  if (const auto* dist = distribution()) {
    in.distributionSkills = normalizeSkillKeys(dist->manifest.skills);
  } else {
    for (const auto& m : modules_)
      if (m.bootstrap) m.bootstrap(in);
  }
  return makeBootstrapState(in, [this](std::string_view id) { return launchURLForApp(id); });
}

std::string App::launchURLForApp(std::string_view appID) {
  auto id = normalizeIdentifier(appID);
  auto suffix = launchState().urlSuffix;
  if (dbReady()) {
    auto remote = remoteAppURL(&db_, id);
    if (remote && !trimSpace(*remote).empty()) return appendLaunchURLSuffix(*remote, suffix);
  }
  return appendLaunchURLSuffix(urlForApp(server_->BaseURL(), id), suffix);
}

Result<DatabaseRepairReport> App::RepairMainDatabase() {
  // The whole repair counts as start-up, so that the stop waits for it and the
  // start state is never read half finished; once the stop has begun a late
  // call would reopen the closed catalogue and start servers nobody stops.
  {
    std::lock_guard lock(launchMu_);
    if (stopping_) return fail(databaseClosedError());
    ++startupRunning_;
  }
  auto report = db_.repairSchema();
  if (!report) {
    if (ctx()) logf("database repair: " + report.error().text());
    markStartupDone();
    return fail(report.error());
  }
  bool expected = false;
  if (dbReady_.compare_exchange_strong(expected, true)) {
    {
      std::lock_guard lock(launchMu_);
      launch_.launchError.clear();
      launch_.startupError.clear();
    }
    finishStartupAfterDatabaseReady();
    markStartupDone();
    auto startupError = launchState().startupError;
    if (!trimSpace(startupError).empty()) return fail(startupError);
    return report;
  }
  markStartupDone();
  return report;
}

const Operation* App::findOperation(std::string_view name) const {
  for (const auto& m : modules_)
    for (const auto& o : m.operations)
      if (o.name == name) return &o;
  return nullptr;
}

Result<OrderedJson> App::callOperation(std::string_view name, const Json& args) {
  const Operation* o = findOperation(name);
  if (!o) return fail("operação desconhecida: " + std::string(name));
  InFlightGate::Pass running(calls_);
  if (!running.entered()) return fail(std::string(kStopping));
  return invokeOperation(*o, args, distribution());
}

void App::bindOperations(WindowShell& shell) {
  // A browser window shows outside pages: its front end's placeholder needs
  // only its start and the browser's own messages, and nothing of the
  // manager is bound where a page or a caller's script could reach it.
  static constexpr std::string_view kAddressWindowOperations[] = {
      "StartState", "Bootstrap", "InternalBrowserFrontendReady", "InternalBrowserBridgeEvent", "CopyText"};
  const bool addressWindow = isAddressMode(launchMode());
  for (const auto& m : modules_)
    for (const auto& o : m.operations) {
      if (addressWindow && std::ranges::find(kAddressWindowOperations, std::string_view(o.name)) ==
                               std::end(kAddressWindowOperations))
        continue;
      shell.bind(o.name, [this, name = o.name](const Json& args) { return callOperation(name, args); });
    }
}

Result<std::string> App::LaunchAppSecret() {
  const auto mode = launchMode();
  const std::string id = launchAppID();
  if ((mode != LaunchMode::App && mode != LaunchMode::Distributed) || id.empty())
    return fail("Aplicativo sem servidor local ou id_app disponível para usar esta habilidade.");
  return appSecrets_->secretOf(id);
}

ProductUpdateStatus App::CheckProductUpdate() {
  const auto mode = launchMode();
  ProductUpdateContext context;
  context.distribution = distribution();
  context.launchMode = mode;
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

}  // namespace quorvel
