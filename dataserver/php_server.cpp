/*
 * Finds and checks a PHP interpreter, picks ports, and starts, watches and stops the PHP server
 * held in the slot. A start runs under startMu_: it reuses a server that already answers for this
 * app, or else stops the tracked one, starts a process, tracks it, posts a watcher and polls until
 * the server answers. The slot's fields sit behind a second lock, held briefly and released before
 * probes, waits and kills. Each party that acts on a process later first compares it with the one
 * in the slot, so a late watcher or failed start cannot disturb a newer server.
 */
#include "dataserver/php_server.h"

#include <netdb.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/http_client.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "dataserver/api_discovery.h"
#include "dataserver/managed_files.h"
#include "dataserver/php_server_access.h"
#include "dataserver/php_supervisor.h"
#include "platform/port_owner.h"
#include "platform/process.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPHPProgram = "php";
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr auto kValidationLimit = std::chrono::seconds(5);
constexpr auto kReadyLimit = std::chrono::seconds(5);
constexpr auto kPortWaitLimit = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kPHPProbeLimit = std::chrono::milliseconds(1500);
// How long a stop lets the requests the server is answering finish.
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// Stands in for a configured port of 0 or less. The search begins one above its start, so the
// first port tried is then 62001.
constexpr int kFirstDataServerPort = 62000;
constexpr int kPortSearchSpan = 2500;

// Both notices take the old port first and the new one second. They reach fmt through
// fmt::runtime, so a placeholder without an argument throws at run time instead of failing the
// build.
constexpr std::string_view kLocalServerHoldsPort =
    "A porta anterior {} já estava ocupada por um servidor local. O Servidor de dados foi ativado na porta {}; copie o "
    "novo endereço para os outros computadores.";
constexpr std::string_view kPortWasUnavailable =
    "A porta anterior {} estava indisponível. O Servidor de dados foi ativado na porta {}; copie o novo endereço para "
    "os outros computadores.";
constexpr std::string_view kNoLANAddress = "não foi possível identificar um endereço IPv4 da rede local neste computador";

std::string localAddress(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// "php", or a versioned build of it such as "php8.2".
bool isPHPProgramName(std::string_view name) {
  // "php8.2" leaves "8.2" and passes, plain "php" leaves nothing and passes, while "php-fpm"
  // leaves "-fpm" and is turned down.
  if (!name.starts_with(kPHPProgram)) return false;
  name.remove_prefix(kPHPProgram.size());
  return name.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Ended, reaped or not, without reaping it: the watcher does that.
bool childEnded(const ChildProcess& child) {
  // Zeroed on purpose: with WNOHANG, waitid also returns 0 for a child that still runs, and only
  // si_pid staying 0 tells the two apart. A failed call, as for a child already reaped, counts as
  // ended. WNOWAIT leaves the exit status for the watcher's wait.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

// A long request (a long poll, a slow write) finishes before its server goes,
// within a bound that keeps app switches, saves and the shutdown moving.
void endAfterOpenRequests(const std::shared_ptr<ChildProcess>& child, int port) {
  // The wait stops at the first of four things: no known port, an ended child, no open connection,
  // or ten seconds gone. The kill follows in each case, so callers may be held here that long and
  // must not hold the slot's lock.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (port > 0 && !childEnded(*child) && openServerConnections(port) > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kStopPoll);
  child->kill();
}

}  // namespace

// --- the interpreter

bool executableFileExists(const fs::path& path) {
  struct stat st {};
  // Links are followed and anything but a folder counts. Whether the file really runs is left to
  // validateDataServerPHP.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Runs the interpreter once with "-v", and a second time for the driver list when SQLite is
// required. Each run has its own five-second limit, so a full check can take about ten seconds.
Status validateDataServerPHP(const fs::path& php, bool requireSQLite) {
  auto& launcher = systemProcessLauncher();
  auto run = [&](std::vector<std::string> args) -> Result<std::string> {
    auto outcome = launcher.runWithDeadline(
        {.exe = php, .args = std::move(args), .workdir = {}, .deadline = kValidationLimit, .mergeOutput = true});
    if (!outcome) return fail(Error::withCause("PHP inválido: " + outcome.error().text(), outcome.error()));
    if (outcome->timedOut) return fail("validação do PHP expirou");
    if (auto s = outcome->status(); !s)
      return fail(Error::withCause(trimmed("PHP inválido: " + s.error().text() + " " + trimmed(outcome->out)), s.error()));
    return trimmed(outcome->out);
  };
  if (auto version = run({"-v"}); !version) return fail(version.error());
  if (!requireSQLite) return ok();
  // Prints exactly "sqlite" or nothing, and the comparison below accepts only that word. The
  // class_exists test comes first so that a PHP without PDO gives an empty answer instead of a
  // fatal error.
  auto drivers = run({"-r", "echo class_exists('PDO') && in_array('sqlite', PDO::getAvailableDrivers(), true) ? 'sqlite' : '';"});
  if (!drivers) return fail(drivers.error());
  // Without the driver the data API cannot open its database.
  if (*drivers != "sqlite")
    return fail("o PHP em " + php.string() +
                " não tem o driver PDO SQLite, de que o Servidor de dados precisa: instale o pacote php-sqlite3");
  return ok();
}

Result<fs::path> ensureDataServerPHPBinary(bool requireSQLite) {
  const fs::path own = dataServerPHPPath();
  if (executableFileExists(own)) {
    // A program-owned interpreter that fails its check ends the search with that error; PATH is
    // tried only when the file is absent.
    if (auto s = validateDataServerPHP(own, requireSQLite); !s) return fail(s.error());
    return own;
  }
  if (auto found = findExecutable(std::string(kPHPProgram))) {
    if (auto s = validateDataServerPHP(*found, requireSQLite); !s) return fail(s.error());
    return *found;
  }
  // Only this case carries NotInstalled, so a caller can tell a missing interpreter from one that
  // was found but failed its check.
  return fail(Error(fmt::format("{} Instale o PHP no PATH ou coloque {} em {}", kPHPNotFoundPrefix, kPHPProgram,
                                dataServerPHPRootDir().string()),
                    ErrorKind::NotInstalled));
}

// --- ports

Status ensurePortAvailable(std::string_view host, int port) {
  auto refuse = [&](const std::string& cause) {
    return fail(fmt::format("porta {} indisponível para o servidor de dados: {}", port, cause));
  };
  if (port < 1 || port > 65535) return refuse("porta inválida");
  std::string h(trimSpace(host));
  // getaddrinfo wants an IPv6 address without brackets, so "[::1]" becomes "::1". The brackets
  // return only in the error text.
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // An empty host is passed as null, which together with AI_PASSIVE yields the wildcard address.
  // Only the first address of the resulting list is tested below.
  if (int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &found); rc != 0)
    return refuse(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const std::string where = "listen tcp " + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + service;
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return refuse(where + ": socket: " + std::strerror(errno));
  // As a server would bind it: a port only in TIME_WAIT counts as free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The text is built before close, which could overwrite errno.
  std::string failure;
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) failure = where + ": bind: " + std::strerror(errno);
  else if (::listen(fd, 1) != 0) failure = where + ": listen: " + std::strerror(errno);
  ::close(fd);
  if (!failure.empty()) return refuse(failure);
  return ok();
}

Status waitPortAvailable(std::string_view host, int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = ensurePortAvailable(host, port);
    // The port is tested before the deadline is looked at, so even a zero limit gives one real
    // test, and the last refusal is what the caller gets.
    if (s || std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(kPoll);
  }
}

// Tests up to 2500 ports above the given one, never the given one itself, and returns the first
// that can be listened on. Nothing reserves it: the test socket is already closed, so another
// process may still take it before the server binds.
Result<int> findAvailableDataServerPort(std::string_view host, int port) {
  const int start = port > 0 ? port : kFirstDataServerPort;
  Status last = ok();
  for (int step = 1; step <= kPortSearchSpan; ++step) {
    int candidate = start + step;
    // 65536 becomes 1024, skipping the privileged ports. From 65000 the search covers 65001 to
    // 65535 and then 1024 to 2988.
    if (candidate > 65535) candidate -= 64512;
    last = ensurePortAvailable(host, candidate);
    if (last) return candidate;
  }
  return fail(Error::withCause(fmt::format("porta {} indisponível para o servidor de dados e nenhuma porta livre foi "
                                           "encontrada: {}",
                                           start, last.error().text()),
                               last.error()));
}

// --- which app a server serves

std::string dataServerAppRootIdentity(std::string_view appID) {
  std::error_code ec;
  fs::path folder = appDir(normalizeIdentifier(appID));
  // Resolving links gives two spellings of the same folder one identity. If the folder cannot be
  // resolved, for instance because it does not exist yet, the unresolved path is hashed.
  fs::path real = fs::canonical(folder, ec);
  const std::string text = (ec ? folder : real).string();
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two lower-case digits per byte, 40 characters in all. The result is compared as plain text
  // with the router's header, so letter case and padding matter.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

bool probePHPAppBaseURL(std::string_view address, std::string_view appRoot) {
  auto base = trimSpace(address);
  if (base.empty()) return false;
  HttpClient client(kPHPProbeLimit);
  // An app's page may send the browser elsewhere; the probe asks this server only.
  client.setFollowRedirects(false);
  auto answer = client.get(base, 1);
  // The status code plays no part: an error page with the right header counts, and a good page
  // with another app's header does not.
  return answer && answer->header(kAppRootHeader) == appRoot;
}

// --- stray servers

std::vector<std::string> phpServerArgs(std::string_view host, int port, std::string_view appID) {
  // managedPHPServerPIDs and runningPHPServerPorts recognise servers by these arguments, so a
  // change of options, folder or router path here must be matched there.
  const std::string id = normalizeIdentifier(appID);
  return {"-S", std::string(host) + ":" + std::to_string(port), "-t", appDir(id).string(),
          dataServerRouterPath(id).string()};
}

std::vector<int> managedPHPServerPIDs(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  const std::string router = dataServerRouterPath(id).string();
  const std::string folder = appDir(id).string();
  std::vector<int> out;
  for (const auto& p : listProcesses()) {
    if (p.pid <= 0 || p.args.empty()) continue;
    // Either the process name or the file name of its first argument may identify PHP.
    if (!isPHPProgramName(p.name) && !isPHPProgramName(fs::path(p.args.front()).filename().string())) continue;
    // The arguments are joined so that the router and the folder are found wherever they stand on
    // the command line.
    std::string line;
    for (const auto& a : p.args) line += a + " ";
    if (line.find(router) != std::string::npos && line.find(folder) != std::string::npos) out.push_back(p.pid);
  }
  return out;
}

std::vector<int> runningPHPServerPorts(const fs::path& procRoot) {
  // The closing slash keeps a sibling such as "apps-old" from passing as a folder inside "apps".
  const std::string apps = productAppsDir().string() + "/";
  std::vector<int> out;
  for (const auto& p : listProcesses(procRoot)) {
    if (p.args.empty()) continue;
    if (!isPHPProgramName(p.name) && !isPHPProgramName(fs::path(p.args.front()).filename().string())) continue;
    // Gives the argument right after the option, or an empty view when the option is absent or
    // last. An empty folder then fails the prefix test, and an empty address has no colon.
    auto after = [&](std::string_view option) -> std::string_view {
      auto it = std::find(p.args.begin(), p.args.end(), option);
      return it == p.args.end() || it + 1 == p.args.end() ? std::string_view() : std::string_view(*(it + 1));
    };
    const std::string_view listen = after("-S"), folder = after("-t");
    if (!folder.starts_with(apps)) continue;
    // The last colon is the one before the port, also in an IPv6 address such as "[::1]:62000".
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) continue;
    int port = 0;
    auto [end, ec] = std::from_chars(listen.data() + colon + 1, listen.data() + listen.size(), port);
    // The number must reach the end of the argument, so "62000x" is dropped instead of being read
    // as 62000.
    if (ec == std::errc() && end == listen.data() + listen.size() && port > 0 && port < 65536) out.push_back(port);
  }
  return out;
}

void stopManagedPHPServerProcesses(std::string_view appID, std::span<const int> spare) {
  // Zero and negative ids are left out, so a caller may pass the 0 that endTracked returns when it
  // ended nothing.
  std::set<int> kept;
  for (int pid : spare)
    if (pid > 0) kept.insert(pid);
  const int self = static_cast<int>(::getpid());
  for (int pid : managedPHPServerPIDs(appID))
    if (pid > 0 && pid != self && !kept.contains(pid)) (void)terminateProcessByPID(pid);
}

// --- the slot

struct PHPServerSlot::Shared {
  // Guards every field below. liveFor and clearTarget do not lock, so their callers must already
  // hold it.
  std::mutex mu;
  // Null when nothing is tracked. The watcher empties only this and `ready` when the process ends,
  // so the app, host and port of the last server remain readable.
  std::shared_ptr<ChildProcess> process;
  std::string appID, host;
  int port = 0;
  std::string error, warning;
  // The local-network part at the end of the warning, which the next check replaces.
  std::string lanWarning;
  // The tracked process has passed its ready wait.
  bool ready = false;

  // The tracked process serves the app on host and port, answered once and
  // has not ended: requests use it without asking it again.
  bool liveFor(const std::string& id, const std::string& h, int p) const {
    return process && ready && appID == id && host == h && port == p && !childEnded(*process);
  }

  // Leaves the error and warnings alone: endTracked clears them itself, while dropFailedStart puts
  // its own failure there.
  void clearTarget() {
    ready = false;
    process.reset();
    appID.clear();
    host.clear();
    port = 0;
  }
};

PHPServerSlot::PHPServerSlot(PHPServerDeps deps) : deps_(std::move(deps)), shared_(std::make_shared<Shared>()) {}

PHPServerSlot::~PHPServerSlot() {
  std::shared_ptr<ChildProcess> left;
  {
    // Once the process is moved out, a watcher that wakes later finds the slot changed and writes
    // nothing. The kill happens outside the lock and, unlike the other stops, without waiting for
    // open requests.
    std::lock_guard lock(shared_->mu);
    left = std::move(shared_->process);
  }
  if (left) left->kill();
}

Result<Database*> PHPServerSlot::catalogue() const {
  Database* d = deps_.db ? deps_.db() : nullptr;
  if (!d) return fail(databaseClosedError());
  return d;
}

DataServerStatus PHPServerSlot::statusOf(const DataServerConfig& c) const {
  return dataServerStatusFromConfig(c.app_id, c.mode, c.server_url, c.port, c.network_access, deps_.lanAddress);
}

PHPServerSlotState PHPServerSlot::state() {
  std::lock_guard lock(shared_->mu);
  const auto& s = *shared_;
  return {static_cast<bool>(s.process), s.process ? s.process->pid() : 0, s.appID, s.host, s.port, s.error, s.warning};
}

bool PHPServerSlot::trackedFor(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  std::lock_guard lock(shared_->mu);
  return shared_->process && shared_->appID == id;
}

std::optional<int> PHPServerSlot::livePortFor(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  std::lock_guard lock(shared_->mu);
  const auto& s = *shared_;
  // The slot's own host and port are handed back to it, so only the app, the ready mark and the
  // process being alive decide.
  if (!s.liveFor(id, s.host, s.port)) return std::nullopt;
  return s.port;
}

bool PHPServerSlot::dataServerRunningForConfig(std::string_view appID, const DataServerConfig& config) {
  const std::string id = normalizeIdentifier(appID);
  const std::string host = dataServerBindAddress(config.network_access);
  std::lock_guard lock(shared_->mu);
  // Neither the ready mark nor the process's life is tested, so this is already true while a
  // server is still starting.
  return shared_->process && shared_->appID == id && shared_->host == host && shared_->port == config.port;
}

void PHPServerSlot::stopDataServer(std::string_view appID) {
  std::string id = trimmed(appID);
  if (!id.empty()) id = normalizeIdentifier(id);
  std::string slotApp;
  {
    std::lock_guard lock(shared_->mu);
    // The app id outlives its process in the slot, so a stop without an id still finds the strays
    // of an app whose server has just ended.
    if (!trimSpace(shared_->appID).empty()) slotApp = normalizeIdentifier(shared_->appID);
  }
  // A stop for another app leaves the tracked process alone and goes on to that app's strays. The
  // slot may change hands after the look above, which is why endTracked compares the app again
  // under the lock.
  const int killed = (id.empty() || slotApp == id) ? endTracked(slotApp) : 0;
  const std::string target = id.empty() ? slotApp : id;
  // The process just ended may still be listed until it is reaped, so its id is spared from a
  // second termination.
  if (!target.empty()) stopManagedPHPServerProcesses(target, std::span<const int>(&killed, 1));
}

void PHPServerSlot::stopOwnServer() { (void)endTracked(std::nullopt); }

int PHPServerSlot::endTracked(const std::optional<std::string>& appID) {
  std::shared_ptr<ChildProcess> taken;
  int port = 0;
  {
    std::lock_guard lock(shared_->mu);
    auto& s = *shared_;
    // Another start may have taken the slot since the caller looked.
    if (!s.process || (appID && normalizeIdentifier(s.appID) != *appID)) return 0;
    // The slot is emptied before the process is killed. The watcher then no longer recognises its
    // child, and a deliberate stop leaves no error behind. Waiting for open requests happens after
    // the lock is released, so the state stays readable meanwhile.
    taken = std::move(s.process);
    port = s.port;
    s.clearTarget();
    s.error.clear();
    s.warning.clear();
    s.lanWarning.clear();
  }
  endAfterOpenRequests(taken, port);
  return taken->pid();
}

bool PHPServerSlot::servesLive(const std::string& appID, const std::string& host, int port) {
  std::lock_guard lock(shared_->mu);
  return shared_->liveFor(appID, host, port);
}

Result<std::string> PHPServerSlot::moveToAvailablePort(const std::string& appID, DataServerConfig& config,
                                                       std::string_view host, std::string_view noticeFormat) {
  const int old = config.port > 0 ? config.port : kFirstDataServerPort;
  auto found = findAvailableDataServerPort(host, config.port);
  if (!found) return fail(found.error());
  auto db = catalogue();
  if (!db) return fail(db.error());
  // The port is saved before the caller's config changes, so a failed save leaves `config` at the
  // old port.
  if (auto s = (*db)->setConfig("data_server." + appID, "port", std::to_string(*found)); !s) return fail(s.error());
  config.port = *found;
  return fmt::format(fmt::runtime(noticeFormat), old, *found);
}

Result<std::shared_ptr<ChildProcess>> PHPServerSlot::startProcess(const fs::path& php, const std::string& host,
                                                                  int port, const std::string& appID,
                                                                  bool networkAccess) {
  std::vector<std::string> origins;
  if (deps_.localServerOrigin)
    if (auto origin = deps_.localServerOrigin(); !trimSpace(origin).empty()) origins.push_back(origin);
  // The network address is looked up only for a server with network access; otherwise the
  // environment gets an empty one.
  const std::string lan = networkAccess ? (deps_.lanAddress ? deps_.lanAddress() : std::string()) : std::string();
  auto start = supervisedPHPStart({.exe = php,
                                   .args = phpServerArgs(host, port, appID),
                                   .workdir = appDir(appID),
                                   .env = dataServerPHPEnvironment(networkAccess, lan, origins)});
  if (!start) return fail(start.error());
  auto child = ChildProcess::start(*start);
  if (!child) return fail(child.error().wrap("falha ao iniciar PHP"));
  return child;
}

void PHPServerSlot::track(const std::shared_ptr<ChildProcess>& child, const std::string& appID,
                          const std::string& host, int port, const std::string* warning) {
  // Expects a slot emptied by stopDataServer. `ready` is not set here: requests may use the server
  // only after waitReady has seen it answer.
  std::lock_guard lock(shared_->mu);
  auto& s = *shared_;
  s.process = child;
  s.appID = appID;
  s.host = host;
  s.port = port;
  s.error.clear();
  if (warning) s.warning = *warning;
}

void PHPServerSlot::watch(const std::shared_ptr<ChildProcess>& child, Kind kind) {
  // Without an executor nobody notices the exit, and waitReady then ends only by an answer or its
  // time limit.
  if (!deps_.executor) return;
  // Captures the shared state and the child but not `this`, because the wait lasts as long as the
  // process and may outlast the slot object.
  deps_.executor->post([shared = shared_, child, kind] {
    auto end = child->wait();
    std::lock_guard lock(shared->mu);
    // A later start or a stop has already taken the slot.
    if (shared->process != child) return;
    shared->process.reset();
    shared->ready = false;
    if (!end) shared->error = end.error().text();
    if (kind == Kind::DataServer) {
      shared->warning.clear();
      shared->lanWarning.clear();
    }
  });
}

Status PHPServerSlot::waitReady(const std::function<bool()>& answers, const std::shared_ptr<ChildProcess>& child,
                                Kind kind) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    // Asked without the lock, since a probe can block on the network and the watcher needs the
    // lock to report an exit.
    if (answers()) {
      std::lock_guard lock(shared_->mu);
      // A stop may have emptied the slot while the probe was under way; the mark must not land on
      // another process.
      if (shared_->process == child) shared_->ready = true;
      return ok();
    }
    bool exited = false;
    std::string error;
    {
      std::lock_guard lock(shared_->mu);
      // An exit shows as the slot no longer holding this child, whether the watcher cleared it or
      // a stop took it. A stop also clears the error, and the general message is used then.
      exited = shared_->process != child;
      if (exited) error = trimmed(shared_->error);
    }
    if (exited) {
      if (kind == Kind::PlainPHP) return fail(error.empty() ? "o servidor PHP foi encerrado antes de responder" : error);
      return fail("falha ao iniciar o servidor de dados: " +
                  (error.empty() ? std::string("o processo foi encerrado antes de responder") : error));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(kind == Kind::PlainPHP ? "o servidor PHP não respondeu em tempo hábil"
                                         : "o servidor de dados não respondeu após iniciar");
    std::this_thread::sleep_for(kPoll);
  }
}

void PHPServerSlot::dropFailedStart(const std::shared_ptr<ChildProcess>& child, const Error& failure, Kind kind) {
  bool held = false;
  {
    std::lock_guard lock(shared_->mu);
    // The child leaves the slot before it is killed, so its watcher cannot replace the failure
    // text with the exit error. If the slot holds something else, whoever changed it has already
    // dealt with this child.
    if (shared_->process == child) {
      held = true;
      shared_->clearTarget();
      shared_->error = failure.text();
      if (kind == Kind::DataServer) {
        shared_->warning.clear();
        shared_->lanWarning.clear();
      }
    }
  }
  if (held) child->kill();
}

Status PHPServerSlot::ensureDataServerRunningWithLAN(std::string_view appID, bool ask) {
  const std::string id = normalizeIdentifier(appID);
  auto db = catalogue();
  if (!db) return fail(db.error());
  // A request's own road: the server this slot started and saw answer is
  // used as it is, with no probe and no start check.
  if (!ask) {
    // This path does not take startMu_, so requests to a running server are not held up by a
    // start. A failed read of the settings falls through and is reported by the second read.
    auto config = loadDataServerConfig(**db, id);
    if (config && config->mode == kDataServerModeServer &&
        servesLive(id, dataServerBindAddress(config->network_access), config->port))
      return ok();
  }
  std::lock_guard starting(startMu_);
  // Read again under the lock: a start that finished meanwhile may have moved the port.
  auto config = loadDataServerConfig(**db, id);
  if (!config) return fail(config.error());
  if (config->mode != kDataServerModeServer) {
    stopDataServer(id);
    return ok();
  }
  if (auto s = ensureDataServerSkillAvailable(**db, deps_.distribution, id); !s) return s;
  const std::string host = dataServerBindAddress(config->network_access);

  bool reuse = false;
  bool live = false;
  std::string previousWarning;
  {
    std::lock_guard lock(shared_->mu);
    const auto& s = *shared_;
    if (s.process && s.appID == id && s.host == host && s.port == config->port) {
      // `reuse` means the slot's target matches the settings; `live` also needs an earlier answer
      // and a running process. A matching process that is not live gets a probe below before it is
      // replaced.
      reuse = true;
      live = s.liveFor(id, host, config->port);
      previousWarning = trimmed(s.warning);
      // A repeated check brings its own network warning; the earlier one goes.
      const std::string lan = trimmed(s.lanWarning);
      if (!lan.empty() && previousWarning.ends_with(lan))
        previousWarning = trimmed(previousWarning.substr(0, previousWarning.size() - lan.size()));
    }
  }
  // Ends the tracked server, be it another app's or this app's under other settings, together with
  // that app's strays.
  if (!reuse) stopDataServer("");

  // The interpreter is looked for and checked only when it is needed: for a
  // start, and for the network preparation of a start that may ask.
  std::optional<fs::path> php;
  auto interpreter = [&]() -> Status {
    // A successful check is remembered, so one start does not run PHP's checks twice.
    if (php) return ok();
    auto found = ensureDataServerPHPBinary(true);
    if (!found) return fail(found.error());
    php = *found;
    return ok();
  };
  auto status = statusOf(*config);
  const std::string identity = dataServerAppRootIdentity(id);

  // The local-network step: with questions allowed, a start with network
  // access needs the computer's address on the local network.
  std::string prepared;
  auto lanStep = [&](const std::string& notice) -> Result<std::string> {
    prepared.clear();
    if (ask && config->network_access) {
      // A failed preparation becomes a warning and the start goes on, but a missing network
      // address stops it. `config` and `status` are captured by reference, so a run after a port
      // change sees the new values.
      if (deps_.lanAccess) {
        if (auto s = interpreter(); !s) return fail(s.error());
        if (auto s = deps_.lanAccess(config->port, *php); !s) prepared = trimmed(s.error().text());
      }
      if (trimSpace(status.network_url).empty()) return fail(std::string(kNoLANAddress));
    }
    const std::string parts[] = {notice, prepared};
    return joinDataServerWarnings(parts);
  };

  // Already served: by this slot's own live process, or by a server of
  // another process of the program that answers as required.
  const bool answers =
      live || (config->network_access ? !trimSpace(status.network_url).empty() &&
                                            resolveDataServerAPIBaseURL(status.network_url, identity).found
                                      : resolveDataServerAPIBaseURL(status.local_url, identity).found);
  if (answers && config->network_access) {
    auto warning = lanStep(previousWarning);
    if (!warning) return fail(warning.error());
    std::lock_guard lock(shared_->mu);
    // A recorded error keeps the warnings as they are; they are replaced only while the slot has
    // none.
    if (trimSpace(shared_->error).empty()) {
      shared_->warning = *warning;
      shared_->lanWarning = prepared;
    }
    return ok();
  }
  if (answers) {
    std::lock_guard lock(shared_->mu);
    if (trimSpace(shared_->error).empty()) {
      shared_->warning.clear();
      shared_->lanWarning.clear();
    }
    return ok();
  }
  // The matching process did not answer, and it has to release its port before the port test
  // below.
  if (reuse) stopDataServer(id);

  if (auto s = ensureDataServerAPIFiles(**db, id); !s) return s;
  if (auto s = interpreter(); !s) return s;

  std::string notice;
  bool moved = false;
  // Asked without this app's identity, unlike the probe above, since the question here is whether
  // a data server holds the port at all. It comes before the listen test so that the user gets the
  // more exact notice.
  if (config->network_access && resolveDataServerAPIBaseURL(status.local_url).found) {
    auto m = moveToAvailablePort(id, *config, host, kLocalServerHoldsPort);
    if (!m) return fail(m.error());
    notice = *m;
    moved = true;
  } else if (auto free = ensurePortAvailable(host, config->port); !free) {
    auto m = moveToAvailablePort(id, *config, host, kPortWasUnavailable);
    // The original refusal is returned, not the reason the move failed, so the message names the
    // port the user configured.
    if (!m) return free;
    notice = *m;
    moved = true;
  }
  // The addresses in `status` contain the port and are stale after a move; both the network step
  // and the ready probe use them.
  if (moved) status = statusOf(*config);
  // Must follow the port choice, because the preparation is given the final port. A failure here
  // leaves a moved port saved in the settings.
  auto warning = lanStep(notice);
  if (!warning) return fail(warning.error());

  auto child = startProcess(*php, host, config->port, id, config->network_access);
  if (!child) return fail(child.error());
  // Tracking comes before watching. A process that ends at once would otherwise be found missing
  // from the slot, its exit ignored, and the dead process tracked afterwards.
  track(*child, id, host, config->port, &*warning);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->process == *child) shared_->lanWarning = prepared;
  }
  watch(*child, Kind::DataServer);
  const std::string local = status.local_url;
  // The local address is probed even with network access, and the identity keeps another app's
  // server on that port from passing as this one.
  auto ready = waitReady([&] { return resolveDataServerAPIBaseURL(local, identity).found; }, *child, Kind::DataServer);
  if (!ready) dropFailedStart(*child, ready.error(), Kind::DataServer);
  return ready;
}

Status PHPServerSlot::ensureStandalonePHPAppRunning(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  // A closed catalogue, unreadable settings or a port of 0 all lead to the app's default port, so
  // a plain PHP app can start without the database.
  auto portOf = [&] {
    int port = 0;
    if (auto db = catalogue())
      if (auto config = loadDataServerConfig(**db, id)) port = config->port;
    return port > 0 ? port : dataServerDefaultPort(id);
  };
  if (servesLive(id, std::string(kLoopback), portOf())) return ok();
  std::lock_guard starting(startMu_);
  // Worked out and checked again because another caller may have started this very server while
  // this one waited for the lock.
  const int port = portOf();
  {
    std::lock_guard lock(shared_->mu);
    const auto& s = *shared_;
    if (s.liveFor(id, std::string(kLoopback), port)) return ok();
  }
  // Whatever the slot tracks goes first, also when another process turns out to serve this app
  // already.
  stopDataServer("");
  const std::string base = localAddress(port);
  const std::string identity = dataServerAppRootIdentity(id);
  // Another process of the program may already serve this app.
  if (probePHPAppBaseURL(base, identity)) return ok();
  if (auto made = makeDirs(appDir(id)); !made) return made;
  // The start arguments name this script, and the ready probe depends on the header it sends.
  if (auto s = writeDataServerManagedFile(dataServerRouterPath(id), dataServerRouterScript()); !s) return s;
  auto php = ensureDataServerPHPBinary(false);
  if (!php) return fail(php.error());
  // A plain app is not moved to another port. It waits up to five seconds for this one, which
  // gives a server that was just stopped time to let go.
  if (auto free = waitPortAvailable(kLoopback, port, kPortWaitLimit); !free) return free;

  auto child = startProcess(*php, std::string(kLoopback), port, id, false);
  if (!child) return fail(child.error());
  // The null leaves the slot's warning as it stands; a plain PHP server brings none of its own.
  track(*child, id, std::string(kLoopback), port, nullptr);
  watch(*child, Kind::PlainPHP);
  auto ready = waitReady([&] { return probePHPAppBaseURL(base, identity); }, *child, Kind::PlainPHP);
  if (!ready) dropFailedStart(*child, ready.error(), Kind::PlainPHP);
  return ready;
}

}  // namespace quorvel
