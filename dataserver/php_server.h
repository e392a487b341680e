#pragma once
// The one PHP built-in server of a program process: for a data-server app, or
// on loopback for a plain PHP app whose pages the local server proxies to it.
// Starting one for another app or other settings stops the previous one; a
// server that already answers is used only when it serves this app's folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalogue/database.h"
#include "core/launch/distribution_runtime.h"
#include "dataserver/php_server_access.h"
#include "dataserver/settings.h"
#include "platform/child_process.h"

namespace quorvel {

class Executor;

inline constexpr std::string_view kPHPNotFoundPrefix = "PHP não encontrado.";

// The interpreter: the program's own "sys/php" first, then PATH. A data server
// also needs the PDO SQLite driver; a plain PHP app does not.
bool executableFileExists(const std::filesystem::path& path);
Status validateDataServerPHP(const std::filesystem::path& php, bool requireSQLite);
Result<std::filesystem::path> ensureDataServerPHPBinary(bool requireSQLite);

// Ports: a listen test closed at once, its repetition every 100 ms, the search
// for a free one above a taken port (wrapping past 65535 to 1024 upwards).
Status ensurePortAvailable(std::string_view host, int port);
Status waitPortAvailable(std::string_view host, int port, std::chrono::milliseconds limit);
Result<int> findAvailableDataServerPort(std::string_view host, int port);

// What the router names in its header: the app folder's real path, hashed.
std::string dataServerAppRootIdentity(std::string_view appID);
// Any HTTP answer at the address from the router of this app's folder.
bool probePHPAppBaseURL(std::string_view address, std::string_view appRoot);

// "php -S host:port -t <folder> <router>"'s arguments after the program.
std::vector<std::string> phpServerArgs(std::string_view host, int port, std::string_view appID);
// PHP servers of the app from any process (an earlier run's included): a
// "php" process whose command line names both the app's router and its folder.
std::vector<int> managedPHPServerPIDs(std::string_view appID);
void stopManagedPHPServerProcesses(std::string_view appID, std::span<const int> spare);
// The ports every PHP server of this data root's apps listens on, whichever
// process started it ("php -S host:port -t <app folder>"); `procRoot` for tests.
std::vector<int> runningPHPServerPorts(const std::filesystem::path& procRoot = "/proc");

struct PHPServerDeps {
  std::function<Database*()> db;  // null until the catalogue is open
  const DistributionRuntime* distribution = nullptr;
  // The watchers of the started processes run here.
  std::shared_ptr<Executor> executor;
  // The local server's origin, whose pages may call the data API; empty when none.
  std::function<std::string()> localServerOrigin;
  LANAddressFinder lanAddress;
  // The local-network preparation of a start that may ask questions, with
  // the port and the interpreter; its error is a warning. Unset: none.
  std::function<Status(int port, const std::filesystem::path& php)> lanAccess;
};

// What the slot holds, read together.
struct PHPServerSlotState {
  bool running = false;  // a process is tracked
  int pid = 0;
  std::string appID, host;
  int port = 0;
  std::string error, warning;
};

class PHPServerSlot {
 public:
  explicit PHPServerSlot(PHPServerDeps deps);
  ~PHPServerSlot();
  PHPServerSlot(const PHPServerSlot&) = delete;
  PHPServerSlot& operator=(const PHPServerSlot&) = delete;

  // Starts or reuses the app's data server; with `ask` the local-network
  // checks that may stop a start run as well.
  Status ensureDataServerRunningWithLAN(std::string_view appID, bool ask);
  // Starts or reuses the loopback server of a plain PHP app.
  Status ensureStandalonePHPAppRunning(std::string_view appID);
  // The tracked process when it serves the app (any app when empty) and the
  // app's stray servers elsewhere.
  void stopDataServer(std::string_view appID);
  // The tracked process, whichever app it serves, without the strays of
  // other processes (an app window's shutdown).
  void stopOwnServer();
  bool dataServerRunningForConfig(std::string_view appID, const DataServerConfig& config);
  // A server is tracked for the app (normalised id).
  bool trackedFor(std::string_view appID);
  // The port of the tracked server of the app once it has answered and while
  // it runs: every change of its settings stops it, so it needs no re-check.
  std::optional<int> livePortFor(std::string_view appID);
  PHPServerSlotState state();

  DataServerStatus statusOf(const DataServerConfig& config) const;
  Result<Database*> catalogue() const;
  const PHPServerDeps& deps() const { return deps_; }

 private:
  enum class Kind { DataServer, PlainPHP };

  bool servesLive(const std::string& appID, const std::string& host, int port);
  // Ends the tracked process (when it serves the app, if one is named) once
  // its open requests are answered; its id, or 0 when there was none.
  int endTracked(const std::optional<std::string>& appID);

  Result<std::string> moveToAvailablePort(const std::string& appID, DataServerConfig& config, std::string_view host,
                                          std::string_view noticeFormat);
  Result<std::shared_ptr<ChildProcess>> startProcess(const std::filesystem::path& php, const std::string& host,
                                                     int port, const std::string& appID, bool networkAccess);
  // The slot takes the started process; a plain PHP server leaves the warning alone.
  void track(const std::shared_ptr<ChildProcess>& child, const std::string& appID, const std::string& host, int port,
             const std::string* warning);
  void watch(const std::shared_ptr<ChildProcess>& child, Kind kind);
  Status waitReady(const std::function<bool()>& answers, const std::shared_ptr<ChildProcess>& child, Kind kind);
  void dropFailedStart(const std::shared_ptr<ChildProcess>& child, const Error& failure, Kind kind);

  PHPServerDeps deps_;
  std::mutex startMu_;  // one start at a time
  // The slot and its lock, shared with the exit watchers, which may outlive this object.
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel
