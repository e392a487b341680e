#pragma once
// The steps of a general restore, a unit each: the backup's catalogue read
// and checked (general_restore_catalogue), the folder plan and the journal
// that lets a start finish a restore a crash cut short
// (general_restore_journal). general_restore unpacks the archive and applies
// the steps in order. Only these three units include this header.
#include <sqlite3.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/catalogue/database.h"
#include "core/catalogue/sqlite_statement.h"
#include "workspace/general_restore.h"

namespace quorvel::restore_steps {

namespace fs = std::filesystem;

// Tells the step hook (tests stop a restore there) that a step is done.
void step(std::string_view name);

// Reading and checking the backup's catalogue, writing its rows (on the
// catalogue's statement, core/catalogue/sqlite_statement.h).
Status checkSnapshotID(const GeneralBackupAppSnapshot& snap);
// The bounds every writer of the catalogue keeps, checked before the
// transaction: a backup past them is refused whole.
Status checkSnapshotTexts(const GeneralBackupAppSnapshot& snap);
Status insertGeneralBackupSnapshot(sqlite3* db, const GeneralBackupAppSnapshot& snap, const std::string& now);
Status deleteCurrentAppSpecificConfig(sqlite3* db, std::string_view id);

// The folders and the journal.

// One app folder the restore puts in place. The unpacked folder is known by
// its inode, which a rename keeps: a later look at the app's place tells
// whether the swap was done.
struct FolderSwap {
  std::string id;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Everything the folder phase does, worked out before the catalogue changes:
// after the commit only these renames remain.
struct FolderPlan {
  fs::path work;                  // holds "data/apps/<id>", the unpacked folders
  std::vector<FolderSwap> swaps;  // in backup order
  std::vector<std::string> gone;  // entries of the apps folder that "replace" removes
};

Result<FolderPlan> planAppFolders(const fs::path& extracted, const std::vector<const GeneralBackupAppSnapshot*>& apply,
                                  bool replaceAll);
// The renames of a plan; each step looks first whether it was done, so the
// plan can be carried out again after an interruption.
Status carryOutFolderPlan(const FolderPlan& plan);

// The swaps a restore still owes, in "sys" beside the catalogue. Written
// whole before the transaction and locked while its restore runs, so that
// a start finds only the journals of restores that ended without finishing.
class RestoreJournal {
 public:
  static Result<RestoreJournal> write(const FolderPlan& plan);
  // An unlocked journal of `path`, or none while its restore still runs.
  static Result<std::optional<RestoreJournal>> takeOver(const fs::path& path);
  RestoreJournal(RestoreJournal&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  RestoreJournal(const RestoreJournal&) = delete;
  RestoreJournal& operator=(const RestoreJournal&) = delete;
  RestoreJournal& operator=(RestoreJournal&&) = delete;
  ~RestoreJournal();
  Result<FolderPlan> read() const;
  // The journal's restore is over: nothing is owed any more.
  void discard();

 private:
  RestoreJournal(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

Status markPending(sqlite3* db, const fs::path& work);
Result<bool> isPending(Database& db, const fs::path& work);
Status clearPending(Database& db, const fs::path& work);

// The restore's work folder inside the staging folder, on the data root's
// file system so that folders can be renamed into place; named after the
// process, so that one a killed restore left is known for a leftover.
class WorkDir {
 public:
  static Result<WorkDir> make();
  WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir();
  const fs::path& path() const { return path_; }

 private:
  explicit WorkDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// One restore at a time in the process: each swaps folders of the same apps folder.
extern std::mutex restoreMu;

// The journals of restores that ended before their swaps did: one whose
// transaction committed is carried out (every unpacked folder is still in its
// work folder), one whose transaction never committed changed nothing and is
// dropped. Then the work folders nothing needs go. The caller holds restoreMu.
Status finishInterruptedRestoresLocked(Database& db);

}  // namespace quorvel::restore_steps
