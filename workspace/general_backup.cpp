/*
 * Packs the whole data root into one ZIP archive. CreateGeneralBackup picks a name in Downloads
 * and hands it to createGeneralBackupZIP, which first copies the catalogue into a scratch folder,
 * then adds the metadata entry, and last lets ArchiveWalk add folders and files by relative path,
 * with the copy standing in for the live catalogue. The scratch folder has to outlive the writer's
 * close, as the copy is read from there. copyFileContents and the stage folder helper serve the
 * restore.
 */
#include "workspace/general_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "base/zip_writer.h"
#include "workspace/backup_archive.h"
#include "workspace/folder_copy.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Both are relative to the data root and "/"-separated, so they compare directly with the paths
// ArchiveWalk builds.
constexpr std::string_view kStageRel = "sys/general-backup-stage";
constexpr std::string_view kCatalogueRel = "sys/quorvel.db";

}  // namespace

std::string systemErrorText(std::string_view op, const fs::path& path, int code) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(code);
}

Result<ScratchDir> ScratchDir::make(std::string_view pattern) {
  const char* base = std::getenv("TMPDIR");
  auto dir = makeOwnedTempDir(base && *base ? base : "/tmp", pattern);
  if (!dir) return std::unexpected(dir.error());
  return ScratchDir(*dir);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A moved-from object has an empty path and removes nothing; the error_code form keeps file
  // system errors from being thrown inside a destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

namespace {

// VACUUM INTO writes a compact copy from one read view of the database, and refuses a target file
// that exists and is not empty, so `out` has to be a fresh name.
Status vacuumInto(sqlite3* db, const fs::path& out) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &stmt, nullptr) != SQLITE_OK) {
    Error e(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return fail(std::move(e));
  }
  sqlite3_bind_text(stmt, 1, out.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  Error e(rc == SQLITE_DONE ? "" : sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail(std::move(e));
  return ok();
}

// A consistent copy of the catalogue at `out`: through the process's own
// connection under its guard, else through a read-only one of its own.
Result<bool> snapshotCatalogue(Database* db, const fs::path& file, const fs::path& out) {
  if (db) {
    auto copied = db->withConnection([&](sqlite3* conn) { return vacuumInto(conn, out); });
    if (copied) return true;
    // Only a closed connection leads on to the second way; another error ends the backup, so a
    // failing live catalogue is not hidden by a second try.
    if (copied.error().kind() != ErrorKind::Closed) return fail(copied.error().wrap("falha ao copiar o banco de dados"));
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // No catalogue file is no failure: false tells the caller there is no copy, and the archive is
    // then made without one.
    if (errno == ENOENT) return false;
    return fail(systemErrorText("stat", file));
  }
  sqlite3* conn = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which carries the message and has to be closed;
    // with none, the text comes from the code, and closing null does nothing.
    Error e(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
    sqlite3_close_v2(conn);
    return fail(std::move(e));
  }
  // Another process may hold a lock on the file, so SQLite waits up to 5 seconds before it reports
  // busy.
  sqlite3_busy_timeout(conn, 5000);
  auto copied = vacuumInto(conn, out);
  sqlite3_close_v2(conn);
  if (!copied) return fail(copied.error().wrap("falha ao copiar o banco de dados"));
  return true;
}

class ArchiveWalk {
 public:
  ArchiveWalk(ParallelZipWriter& z, std::string prefix, const fs::path& archive, fs::path catalogueCopy)
      : z_(z), prefix_(std::move(prefix)), catalogueCopy_(std::move(catalogueCopy)) {
    struct stat st {};
    // The file is known by device and inode, not by name, so it is recognised however the walk
    // reaches it. With no file there yet, archive_ stays empty and nothing is compared.
    if (::stat(archive.c_str(), &st) == 0) archive_ = {st.st_dev, st.st_ino};
  }

  // Goes depth first, adding a folder's entry before its contents, so empty folders are kept too.
  // In "sys" the name "quorvel.db" gives "sys/quorvel.db". The first failure ends the whole walk.
  Status walk(const fs::path& dir, const std::string& rel) {
    auto names = sortedEntryNames(dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (shouldSkipGeneralBackupPath(childRel)) continue;
      const fs::path path = dir / name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return fail(systemErrorText("lstat", path));
      if (S_ISDIR(st.st_mode)) {
        if (auto s = addFolder(childRel); !s) return s;
        if (auto s = walk(path, childRel); !s) return s;
        continue;
      }
      // Links could bring outside content in; special files could block the read.
      if (!S_ISREG(st.st_mode) || (archive_ && archive_->first == st.st_dev && archive_->second == st.st_ino)) continue;
      // The entry takes its bytes from the copy but its time and mode from the live file's `st`.
      // An empty catalogueCopy_ means that no copy was made, and the entry is left out.
      if (childRel == kCatalogueRel) {
        if (catalogueCopy_.empty()) continue;
        if (auto s = addFile(catalogueCopy_, childRel, st); !s) return s;
        continue;
      }
      // These belong to the live file's state; restored beside the finished copy,
      // "sys/quorvel.db-wal" would hold pages that don't match it.
      if (childRel.starts_with(kCatalogueRel) && (childRel.ends_with("-wal") || childRel.ends_with("-shm") ||
                                                  childRel.ends_with("-journal")))
        continue;
      // The workers read later, so a file without read permission is reported here, with its path,
      // before it is handed over.
      if (::access(path.c_str(), R_OK) != 0) return fail(systemErrorText("open", path));
      if (auto s = addFile(path, childRel, st); !s) return s;
    }
    return ok();
  }

 private:
  // The writer keeps a name on disk that is not UTF-8 escaped rather than failing the whole backup.
  std::string entryName(const std::string& rel) const { return prefix_.empty() ? rel : prefix_ + "/" + rel; }

  Status addFolder(const std::string& rel) {
    return z_.addFolder(entryName(rel), {.mtime = std::nullopt, .zeroTime = true, .unixMode = S_IFDIR | 0755});
  }

  // The bytes are read and deflated by the writer's workers, in pieces.
  Status addFile(const fs::path& from, const std::string& rel, const struct stat& st) {
    return z_.addFile(entryName(rel), from,
                      {.mtime = st.st_mtime,
                       .zeroTime = false,
                       .unixMode = static_cast<std::uint32_t>(S_IFREG | (st.st_mode & 07777))});
  }

  ParallelZipWriter& z_;
  std::string prefix_;
  std::optional<std::pair<dev_t, ino_t>> archive_;  // an archive of that name being replaced
  fs::path catalogueCopy_;
};

std::string normalizePrefix(std::string_view prefix) {
  std::string p(trimSpace(prefix));
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

fs::path generalBackupStageDir() {
  auto dir = productRootDir() / "sys" / "general-backup-stage";
  (void)makeDirs(dir);
  return dir;
}

bool shouldSkipGeneralBackupPath(std::string_view rel) {
  std::string p(trimSpace(rel));
  std::replace(p.begin(), p.end(), '\\', '/');
  // The "/" in the second test keeps a neighbour such as "sys/general-backup-stage2" in the
  // archive.
  return p == kStageRel || p.starts_with(std::string(kStageRel) + "/");
}

Status createGeneralBackupZIP(const fs::path& archive, const OrderedJson& meta, const fs::path& dataRoot, Database* db) {
  auto scratch = ScratchDir::make("quorvel-general-backup-");
  if (!scratch) return std::unexpected(scratch.error());
  const fs::path root = dataRoot.lexically_normal();
  const fs::path copy = scratch->path() / "quorvel.db";
  // Taken before the archive's writer is created, so a catalogue that can't be copied leaves the
  // archive's path untouched.
  auto copied = snapshotCatalogue(db, root / "sys" / "quorvel.db", copy);
  if (!copied) return std::unexpected(copied.error());

  // libzip writes beside the archive and renames it into place on close: a
  // failed backup leaves no half archive that looks like a good one.
  auto writer = ParallelZipWriter::create(archive);
  if (!writer) return std::unexpected(writer.error());
  auto added = (*writer)->addBytes(kGeneralBackupMetaEntry, dumpJsonIndented(meta),
                                   {.mtime = std::nullopt, .zeroTime = true, .unixMode = std::nullopt});
  if (added) {
    ArchiveWalk walk(**writer, normalizePrefix(kGeneralBackupDataPrefix), archive, *copied ? copy : fs::path());
    added = walk.walk(root, "");
  }
  if (added) added = (*writer)->close();
  if (!added) (*writer)->discard();
  return added;
}

fs::path chooseGeneralBackupPath(const fs::path& dir) {
  fs::path path = dir / ("quorvel_backup_geral_" + fileStamp() + ".zip");
  std::error_code ec;
  // symlink_status looks at the name itself, so a link whose target is gone counts as taken too.
  if (fs::exists(fs::symlink_status(path, ec))) path = dir / ("quorvel_backup_geral_" + fileStamp() + "_extra.zip");
  return path;
}

Result<std::string> CreateGeneralBackup(Database* db) {
  const fs::path path = chooseGeneralBackupPath(downloadsDir());
  const fs::path root = productRootDir();
  OrderedJson meta{{"contents", "app-folders-and-quorvel-database"},
                   {"created_at", nowStamp()},
                   {"data_root", root.string()},
                   {"indexeddb", false},
                   {"scope", "general"},
                   {"source", "quorvel"}};
  if (auto s = createGeneralBackupZIP(path, meta, root, db); !s) return std::unexpected(s.error());
  return path.string();
}

Status copyFileContents(const fs::path& from, const fs::path& to) {
  // The source is opened first, so a missing one neither makes a folder nor truncates the
  // destination.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(systemErrorText("open", from));
  if (auto s = makeDirs(to.parent_path()); !s) {
    ::close(in);
    return s;
  }
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // errno is saved because the close may overwrite it.
    const int code = errno;
    ::close(in);
    return fail(systemErrorText("open", to, code));
  }
  std::vector<char> buf(1 << 16);
  Status result = ok();
  for (;;) {
    const ssize_t n = readSome(in, buf.data(), buf.size());
    if (n < 0) {
      result = fail(systemErrorText("read", from));
      break;
    }
    if (n == 0) break;
    if (const int code = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n))); code != 0) {
      result = fail(systemErrorText("write", to, code));
      break;
    }
  }
  ::close(in);
  ::close(out);
  return result;
}

}  // namespace quorvel
