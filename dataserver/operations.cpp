/*
 * Carries out the operations on an app's PHP server by changing its stored settings and the shared
 * server slot. An operation that changes the settings does so before it stops or starts the
 * process, and the status it returns is read back afterwards. An app that has the skill and whose
 * stored mode is server runs as a data server; another app with an index.php gets a standalone PHP
 * server on loopback. Launch, proxy and source save reach the same slot, so the server they stop
 * or reuse may have been started by another of them.
 */
#include "dataserver/operations.h"

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/catalogue/skill_catalogue.h"
#include "dataserver/api_discovery.h"
#include "dataserver/managed_files.h"
#include "dataserver/php_server_access.h"

namespace quorvel {

namespace {

// The longest wait for a stopped server to give its port back. The launches ignore a timeout and
// try the start anyway; a refresh returns it as its error.
constexpr auto kRestartPortWait = std::chrono::seconds(5);
constexpr std::string_view kLaunchFailurePrefix = "Não foi possível iniciar o servidor PHP do app: ";

constexpr std::string_view kInactiveMessage = "Servidor de dados desativado.";
constexpr std::string_view kNotPreparedMessage =
    "Servidor de dados ainda não foi preparado. Use Ativar para criar os arquivos de suporte e publicar este app na "
    "rede.";
constexpr std::string_view kActiveMessage = "Servidor ativado.";
constexpr std::string_view kStartingMessage = "Servidor de dados iniciando.";
constexpr std::string_view kIdleMessage = "Servidor de dados inativo.";

// The stored settings, or the app's default port and nothing else when they cannot be read.
DataServerConfig configOrDefault(PHPServerSlot& slot, const std::string& appID) {
  // A closed catalogue and a failed read both fall through to the defaults, so the callers need no
  // error road. The default mode is inactive, which makes a refresh start the standalone server.
  if (auto db = slot.catalogue())
    if (auto c = loadDataServerConfig(**db, appID)) return *c;
  return {.app_id = appID, .mode = std::string(kDataServerModeInactive), .server_url = {},
          .port = dataServerDefaultPort(appID), .network_access = false};
}

// A port of 0 or less counts as unset: 8090 stays 8090, 0 becomes the app's default.
int portOrDefault(const DataServerConfig& c) { return c.port > 0 ? c.port : dataServerDefaultPort(c.app_id); }

}  // namespace

// The slot is shared with its other holders. The opener is only borrowed and must outlive this
// object; both callbacks may be empty and are tested before they are called.
DataServerOperations::DataServerOperations(std::shared_ptr<PHPServerSlot> slot, DesktopOpener* opener,
                                           std::function<void(std::string)> setLaunchError,
                                           std::function<void(std::string_view)> log)
    : slot_(std::move(slot)), opener_(opener), setLaunchError_(std::move(setLaunchError)), log_(std::move(log)) {}

// Callers run this before they read or write settings, so a refusal ends the operation with the
// stored mode and port untouched by it.
Result<Database*> DataServerOperations::catalogueWithSkill(const std::string& appID) {
  auto db = slot_->catalogue();
  if (!db) return fail(db.error());
  if (auto s = ensureDataServerSkillAvailable(**db, slot_->deps().distribution, appID); !s) return fail(s.error());
  return db;
}

// A failed read counts as no, so the caller takes the plain PHP road or does nothing. Both
// conditions are needed: an app that lost the skill while its stored mode is still server is not
// treated as a data server.
bool DataServerOperations::dataServerMode(Database& db, const std::string& appID) {
  auto has = AppHasSkill(db, slot_->deps().distribution, appID, kDataServerSkill.key);
  if (!has || !*has) return false;
  auto c = loadDataServerConfig(db, appID);
  return c && c->mode == kDataServerModeServer;
}

Result<DataServerStatus> DataServerOperations::GetDataServerStatus(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto db = catalogueWithSkill(id);
  if (!db) return fail(db.error());
  auto config = loadDataServerConfig(**db, id);
  if (!config) return fail(config.error());
  auto status = slot_->statusOf(*config);
  const bool prepared = dataServerAPIFilesPrepared(id);
  // The slot's state names one app, so "running" alone proves nothing: while it runs app "b", app
  // "a" is untracked and must not show b's warning.
  const auto slot = slot_->state();
  const bool tracked = slot.running && slot.appID == id;
  const std::string warning = tracked ? std::string(trimSpace(slot.warning)) : std::string();

  if (config->mode != kDataServerModeServer) {
    status.message = kInactiveMessage;
    return status;
  }
  if (!prepared) {
    status.message = kNotPreparedMessage;
    return status;
  }
  // Only this app's own server counts as its data server.
  auto found = resolveDataServerAPIBaseURL(status.api_url, dataServerAppRootIdentity(id));
  // The address found replaces the one made from the settings, as the two may differ. If none is
  // found, a tracked process means the server is still starting; otherwise it is idle.
  if (found.found) {
    status.active = true;
    status.api_url = found.url;
    status.message = warning.empty() ? std::string(kActiveMessage) : warning;
  } else {
    status.message = tracked ? kStartingMessage : kIdleMessage;
  }
  return status;
}

// By the time a start fails the settings are already stored, so the failure travels inside a
// normal status instead of replacing it. If the status cannot be read either, an empty one carries
// the text.
Result<DataServerStatus> DataServerOperations::statusWithStartFailure(const std::string& appID,
                                                                      const Error& failure) {
  auto status = GetDataServerStatus(appID);
  DataServerStatus out = status ? *status : DataServerStatus{};
  out.error = failure.text();
  return out;
}

Result<DataServerStatus> DataServerOperations::SaveDataServerConfig(DataServerConfig request) {
  const std::string id = normalizeIdentifier(request.app_id);
  auto db = catalogueWithSkill(id);
  if (!db) return fail(db.error());
  auto stored = loadDataServerConfig(**db, id);
  if (!stored) return fail(stored.error());
  const std::string mode = normalizeDataServerMode(request.mode);
  // The request's port wins, then the stored one, then the default: a request of 0 with 8090
  // stored gives 8090. The range check follows, so 80 or 70000 is refused before anything is
  // written, even when the request turns the server off.
  int port = request.port > 0 ? request.port : stored->port;
  if (port < 1) port = dataServerDefaultPort(id);
  if (port < 1024 || port > 65535) return fail("porta do servidor de dados inválida");
  const std::string serverURL(trimSpace(request.server_url));

  if (mode != kDataServerModeServer) {
    // Settings before process: an entry page asked for in between then finds the mode inactive and
    // does not start the server again. The port, URL and network access of the request are not
    // stored on this road.
    if (auto s = deactivateDataServerConfig(**db, id); !s) return fail(s.error());
    slot_->stopDataServer(id);
    return GetDataServerStatus(id);
  }
  // Each app has its own category: "notes" with port 8090 and network access stores "8090" and "1"
  // under "data_server.notes".
  const std::string category = "data_server." + id;
  const std::pair<std::string_view, std::string> rows[] = {{"mode", std::string(kDataServerModeServer)},
                                                           {"server_url", serverURL},
                                                           {"port", std::to_string(port)},
                                                           {"network_access", request.network_access ? "1" : "0"}};
  for (const auto& [item, value] : rows)
    if (auto s = (*db)->setConfig(category, item, value); !s) return fail(s.error());

  DataServerConfig requested = *stored;
  requested.port = request.port;
  requested.network_access = request.network_access;
  // The stored settings were read before the rows above were written, so this compares the request
  // with the former ones. Equal settings are not enough: the slot must also confirm that the
  // server runs with them, otherwise it is restarted.
  const bool keep = slot_->dataServerRunningForConfig(id, requested) && stored->mode == kDataServerModeServer &&
                    port == stored->port && request.network_access == stored->network_access;
  if (keep) return GetDataServerStatus(id);
  slot_->stopDataServer(id);
  if (auto s = slot_->ensureDataServerRunningWithLAN(id, true); !s) return statusWithStartFailure(id, s.error());
  return GetDataServerStatus(id);
}

Result<DataServerStatus> DataServerOperations::OpenDataServerConfig(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto db = catalogueWithSkill(id);
  if (!db) return fail(db.error());
  return GetDataServerStatus(id);
}

Result<DataServerStatus> DataServerOperations::StartDataServer(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto db = catalogueWithSkill(id);
  if (!db) return fail(db.error());
  // The activation is not undone when the start below fails; the caller then gets the status with
  // the error in it.
  if (auto s = activateDataServerConfig(**db, id); !s) return fail(s.error());
  if (auto s = slot_->ensureDataServerRunningWithLAN(id, true); !s) return statusWithStartFailure(id, s.error());
  return GetDataServerStatus(id);
}

// Does not go through GetDataServerStatus, whose skill check would turn the stop of an app without
// the skill into a failure.
Result<DataServerStatus> DataServerOperations::dataServerStoppedStatus(const std::string& appID) {
  auto db = slot_->catalogue();
  if (!db) return fail(db.error());
  auto config = loadDataServerConfig(**db, appID);
  if (!config) return fail(config.error());
  auto status = slot_->statusOf(*config);
  status.active = false;
  status.error.clear();
  status.message = kInactiveMessage;
  return status;
}

Result<DataServerStatus> DataServerOperations::StopDataServer(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto db = slot_->catalogue();
  if (!db) return fail(db.error());
  // No skill check: an app that lost the skill can still be stopped.
  if (auto s = deactivateDataServerConfig(**db, id); !s) return fail(s.error());
  slot_->stopDataServer(id);
  return dataServerStoppedStatus(id);
}

Status DataServerOperations::OpenDataServerAPIFolder(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto db = catalogueWithSkill(id);
  if (!db) return fail(db.error());
  // The support files are made first, so the user finds them in the folder even if the server
  // never ran.
  if (auto s = ensureDataServerAPIFiles(**db, id); !s) return s;
  DesktopOpener& opener = opener_ ? *opener_ : systemDesktopOpener();
  return opener.openPath(appDir(id));
}

// An error from the handler is shown alone, without the usual prefix and without a log line. Its
// success shows nothing, because the program is about to quit.
void DataServerOperations::reportLaunchFailure(const Error& failure, std::string_view logPrefix) {
  if (launchFailureHandler_) {
    if (auto handled = launchFailureHandler_(failure)) {
      if (!*handled && setLaunchError_) setLaunchError_(handled->error().text());
      return;
    }
  }
  if (setLaunchError_) setLaunchError_(std::string(kLaunchFailurePrefix) + failure.text());
  if (log_) log_(std::string(logPrefix) + failure.text());
}

// Shares the launch with maybeStartLaunchDataServer: both ask dataServerMode, and its answer lets
// one of them go on while the other returns.
void DataServerOperations::maybeStartLaunchPHPServer(std::string_view launchAppID) {
  const std::string id = normalizeIdentifier(launchAppID);
  if (trimSpace(launchAppID).empty() || !dirHasPHPAppEntry(appDir(id))) return;
  auto db = slot_->catalogue();
  if (db && dataServerMode(**db, id)) return;  // the data-server path takes over
  const auto config = configOrDefault(*slot_, id);
  // The window starts the app's server afresh, whoever ran it before.
  slot_->stopDataServer(id);
  (void)waitPortAvailable("127.0.0.1", portOrDefault(config), kRestartPortWait);
  if (auto s = slot_->ensureStandalonePHPAppRunning(id); !s) reportLaunchFailure(s.error(), "launch php: ");
}

void DataServerOperations::maybeStartLaunchDataServer(std::string_view launchAppID) {
  if (trimSpace(launchAppID).empty()) return;
  const std::string id = normalizeIdentifier(launchAppID);
  auto db = slot_->catalogue();
  if (!db || !dataServerMode(**db, id)) return;
  auto config = loadDataServerConfig(**db, id);
  if (!config) return reportLaunchFailure(config.error(), "data server: ");
  // The old process must be gone before its port can come free. The wait uses the address the new
  // server will bind, which depends on network access, and its outcome is dropped because the
  // start reports its own failure.
  slot_->stopDataServer(id);
  (void)waitPortAvailable(dataServerBindAddress(config->network_access), portOrDefault(*config), kRestartPortWait);
  if (auto s = slot_->ensureDataServerRunningWithLAN(id, true); !s) reportLaunchFailure(s.error(), "data server: ");
}

// Gives the loopback address even for a server open to the network, as the proxy runs on the same
// machine. Unlike the launches, it reuses a running server instead of restarting it.
Result<std::string> DataServerOperations::localPHPAppBaseURL(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  if (!dirHasPHPAppEntry(appDir(id))) return fail("este app não tem index.php");
  // The app's own running server: no settings read, no probe.
  if (auto port = slot_->livePortFor(id)) return "http://127.0.0.1:" + std::to_string(*port);
  auto config = configOrDefault(*slot_, id);
  auto db = slot_->catalogue();
  if (db && dataServerMode(**db, id)) {
    if (auto s = slot_->ensureDataServerRunningWithLAN(id, false); !s) return fail(s.error());
    // A start may have moved the server to another port.
    if (auto again = loadDataServerConfig(**db, id)) config = *again;
  } else if (auto s = slot_->ensureStandalonePHPAppRunning(id); !s) {
    return fail(s.error());
  }
  return "http://127.0.0.1:" + std::to_string(portOrDefault(config));
}

bool DataServerOperations::shouldEnsureServedAppDataServer(std::string_view appID, std::string_view rest) {
  if (!validateAppID(normalizeIdentifier(appID))) return false;
  std::string_view path = trimSpace(rest);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Slashes at both ends and letter case do not matter: "/Index.PHP/" becomes "index.php" and
  // counts as the entry page, as does an empty path, while "/css/site.css" does not.
  const std::string lower = lowerASCII(path);
  return lower.empty() || lower == "index.html" || lower == "index.php";
}

// The live port is asked for before the catalogue, so pages of an app whose server already runs
// cost no settings read.
void DataServerOperations::maybeEnsureServedAppDataServer(std::string_view appID, std::string_view rest) {
  const std::string id = normalizeIdentifier(appID);
  if (!shouldEnsureServedAppDataServer(id, rest) || slot_->livePortFor(id)) return;
  auto db = slot_->catalogue();
  if (!db || !dataServerMode(**db, id)) return;
  // A server that failed to start shows in the proxy's answer.
  (void)slot_->ensureDataServerRunningWithLAN(id, false);
}

// Besides the slot's own server, processes found by their PID count as running, so a server this
// slot does not track is restarted too.
Status DataServerOperations::refreshDataServerRuntimeAfterSourceUpdate(std::string_view appID) {
  if (trimSpace(appID).empty()) return ok();
  const std::string id = normalizeIdentifier(appID);
  // A save never starts a server that was not running.
  if (!slot_->trackedFor(id) && managedPHPServerPIDs(id).empty()) return ok();
  const auto config = configOrDefault(*slot_, id);
  const bool dataServer = config.mode == kDataServerModeServer;
  const std::string host = dataServer ? dataServerBindAddress(config.network_access) : "127.0.0.1";
  slot_->stopDataServer(id);
  // A port still taken ends the refresh here, with the old server already stopped and no new one
  // started.
  if (auto free = waitPortAvailable(host, portOrDefault(config), kRestartPortWait); !free) return free;
  return dataServer ? slot_->ensureDataServerRunningWithLAN(id, false) : slot_->ensureStandalonePHPAppRunning(id);
}

// PHP reads disable_functions only at its start, so a running server keeps its old right until it
// is restarted. Servers that already fit the skills are left alone.
Status DataServerOperations::refreshPHPConfinementAfterSkillsSaved(std::string_view appID) {
  if (trimSpace(appID).empty()) return ok();
  const std::string id = normalizeIdentifier(appID);
  if (phpServersConfinedAs(id, slot_->appMayStartPrograms(id))) return ok();
  return refreshDataServerRuntimeAfterSourceUpdate(id);
}

}  // namespace quorvel
