#pragma once
// The catalogue: one SQLite file per data root holding the apps, their
// requirement notes, their enabled skills and every subsystem's settings.
// Several processes open the same file; inside a process all SQL runs on one
// connection, one statement or transaction at a time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

struct sqlite3;

namespace quorvel {

struct ManagedApp {
  std::string id;
  std::string name;
  std::string description;
  std::string created_at;
  std::string updated_at;
  bool is_remote = false;  // never stored; the catalogue operations set it
  // Never stored either: whether the app folder holds a "logo.png", and a text
  // that changes whenever that file does, so the list asks only for logos that
  // exist and asks again for one that changed.
  bool has_logo = false;
  std::string logo_nonce = {};
};

struct Requirement {
  std::int64_t id = 0;
  std::string app_id;
  std::string content;
  std::string created_at;
  std::string updated_at;
};

struct DatabaseRepairReport {
  bool success = false;
  std::string message;
  std::vector<std::string> steps;
  int tables_created = 0;
  int columns_added = 0;
  int indexes_created = 0;
};

OrderedJson toJson(const ManagedApp& app);
OrderedJson toJson(const Requirement& requirement);
OrderedJson toJson(const DatabaseRepairReport& report);

// The store's own text for a missing row, which callers show unchanged.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";
inline constexpr std::string_view kDatabaseClosedText = "sql: database is closed";
inline Error databaseClosedError() { return Error(std::string(kDatabaseClosedText), ErrorKind::Closed); }

class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the file in the data root's "sys" folder and repairs the schema.
  Status init();
  // Creates "sys" and opens the connection when none is open.
  Status ensureOpen();
  // Closes the connection; a later ensureOpen opens a new one.
  void close();
  Result<DatabaseRepairReport> repairSchema();
  std::filesystem::path path() const;

  // Held by the general backup from closing the file until init has reopened
  // it: every other caller waits meanwhile. The holding thread may still call
  // close(), init() and any other operation without blocking itself.
  class ExclusiveLock {
   public:
    explicit ExclusiveLock(Database& db);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

   private:
    Database& db_;
  };
  ExclusiveLock lockExclusive() { return ExclusiveLock(*this); }

  // Configuration rows (category, item) -> value.
  Status ensureConfig(std::string_view category, std::string_view item, std::string_view value);
  Result<std::string> getConfig(std::string_view category, std::string_view item);
  Status setConfig(std::string_view category, std::string_view item, std::string_view value);
  // Every row of one category as (item, value), in the order stored.
  Result<std::vector<std::pair<std::string, std::string>>> listConfig(std::string_view category);

  Result<std::vector<ManagedApp>> listApps();
  // The same list, each app with the value of its configuration row
  // (categoryPrefix + id, item), "" without one: one query however long the list.
  Result<std::vector<std::pair<ManagedApp, std::string>>> listAppsWithConfig(std::string_view categoryPrefix,
                                                                             std::string_view item);
  Result<ManagedApp> getApp(std::string_view id);
  Result<bool> appExists(std::string_view id);
  Status createApp(const ManagedApp& app);
  Status updateApp(std::string_view id, std::string_view name, std::string_view description);
  Status deleteApp(std::string_view id);

  Result<std::vector<std::string>> listAppSkills(std::string_view appID);
  Status replaceAppSkills(std::string_view appID, const std::vector<std::string>& keys);
  Result<bool> appSkillEnabled(std::string_view appID, std::string_view key);

  Result<std::vector<Requirement>> listRequirements(std::string_view appID);
  Result<Requirement> addRequirement(std::string_view appID, std::string_view content);
  Status updateRequirement(std::int64_t id, std::string_view content);
  Status deleteRequirement(std::int64_t id);
  Result<std::optional<Requirement>> lastRequirement(std::string_view appID);

  // Differs after every change committed to the file, through this connection
  // or any other (another process's included), so a reader can keep what it
  // built from the catalogue until then.
  Result<std::uint64_t> changeStamp();

  // Runs work on the open connection under the same guard as every other
  // operation, for subsystems with queries of their own.
  Status withConnection(const std::function<Status(sqlite3*)>& work);

 private:
  class Access;
  friend class Access;

  Status ensureOpenLocked();
  void closeLocked();
  Result<DatabaseRepairReport> repairLocked();
  bool heldExclusivelyHere() const;
  // Runs work(sqlite3*) on the open connection under the guard; a closed
  // catalogue gives its error instead.
  template <class Work>
  auto run(Work&& work);

  std::shared_mutex guard_;
  std::atomic<std::thread::id> exclusiveOwner_{};
  mutable std::mutex connMu_;
  sqlite3* db_ = nullptr;
  // The last app list read and the change stamp it was read at: an unchanged
  // catalogue lists from memory. Under connMu_; dropped with the connection.
  struct Listing;
  std::unique_ptr<Listing> listing_;
  std::filesystem::path dbPath_;
};

// One configuration value read from the catalogue file read-only: no
// connection kept, no schema repair, nothing written. For what a window reads
// before start-up opens the catalogue; a missing file or row reads as "".
Result<std::string> readConfigReadOnly(std::string_view category, std::string_view item);

// The tables, columns and indexes an older catalogue lacks, added on an open
// connection to a file of the caller's (the copy of a backup's catalogue);
// no configuration row is written.
Status repairCatalogueTables(sqlite3* db);

}  // namespace quorvel
