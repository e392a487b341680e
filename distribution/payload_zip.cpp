/*
 * Writes the listed entries into the payload archive, replacing each SQLite database by a
 * consistent copy. writePayloadZip goes through the entries in order and tells databases from
 * other files by their first bytes. For a database, snapshotDatabase makes a copy in a scratch
 * folder, and that copy is what gets packed. The scratch folder must outlast the writer, and it is
 * removed when the function ends.
 */
#include "distribution/payload_zip.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/zip_writer.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// The length is given because the header ends in a zero byte: 15 characters plus that byte. Built
// from the literal alone, the view would stop before it.
constexpr std::string_view kSQLiteHeader{"SQLite format 3\0", 16};

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, CloseDatabase>;

Error databaseCopyError(const fs::path& from, std::string_view why) {
  return Error("falha ao copiar o banco de dados " + from.string() + ": " + std::string(why));
}

// A folder of our own (0700) under $TMPDIR, removed with its content.
class PrivateScratch {
 public:
  static Result<PrivateScratch> make() {
    const char* base = std::getenv("TMPDIR");
    auto dir = makeOwnedTempDir(base && *base ? base : "/tmp", "quorvel-payload-");
    if (!dir) return std::unexpected(dir.error());
    return PrivateScratch(*dir);
  }
  // The source's path is emptied so that its destructor removes nothing; otherwise the folder
  // would vanish while the new owner still uses it.
  PrivateScratch(PrivateScratch&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateScratch(const PrivateScratch&) = delete;
  PrivateScratch& operator=(const PrivateScratch&) = delete;
  ~PrivateScratch() {
    // The error code overload keeps a failed removal from throwing out of the destructor; the
    // failure is ignored.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateScratch(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

// Judges by content, not by extension. A file that cannot be opened or has fewer than 16 bytes, an
// empty one included, is not taken for a database.
bool isSQLiteDatabaseFile(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW makes it fail on a
  // link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char head[16];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof head && std::string_view(head, sizeof head) == kSQLiteHeader;
}

// Uses SQLite's backup interface rather than copying bytes, because committed changes may still
// lie in the "-wal" file, which payloadEntries leaves out.
Status snapshotDatabase(const fs::path& from, const fs::path& to) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before the result is checked: a failed open usually still gives a handle, which carries
  // the message and has to be closed.
  DatabaseHandle source(raw);
  if (rc != SQLITE_OK) return fail(databaseCopyError(from, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(source.get(), 2000);

  raw = nullptr;
  rc = sqlite3_open_v2(to.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  DatabaseHandle target(raw);
  if (rc != SQLITE_OK) return fail(databaseCopyError(from, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (!backup) return fail(databaseCopyError(from, sqlite3_errmsg(target.get())));
  // All pages in one step, so the copy is of a single moment. A writer holding
  // the database locked gets a few seconds before the build gives up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs at least once. Only a busy or locked database is tried again, after 50 ms; any other
  // result, success included, ends the loop. The deadline is looked at between tries, so a step
  // already waiting can go past the 10 seconds.
  do {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  // Must come before the close below, since sqlite3_close refuses a connection with an unfinished
  // backup. The step's result in rc is what tells whether the copy is complete.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(databaseCopyError(from, sqlite3_errstr(rc)));
  // Closing moves anything still in the copy's own log into its file.
  if (sqlite3_close(target.release()) != SQLITE_OK) return fail(databaseCopyError(from, "close"));
  return ok();
}

Status writePayloadZip(const fs::path& zipPath, const std::vector<PayloadEntry>& entries,
                       std::string_view manifestJson) {
  // Declared before the writer: snapshots are read when the archive is closed.
  std::optional<PrivateScratch> scratch;
  auto writer = ParallelZipWriter::create(zipPath);
  if (!writer) return fail(writer.error());
  const ZipEntryAttributes undated{.mtime = std::nullopt, .zeroTime = true, .unixMode = std::nullopt};
  std::size_t snapshots = 0;

  auto add = [&](const PayloadEntry& entry) -> Status {
    switch (entry.kind) {
      case PayloadEntry::Kind::Manifest:
        return (*writer)->addBytes(entry.name, std::string(manifestJson), undated);
      case PayloadEntry::Kind::Folder:
        return (*writer)->addFolder(entry.name, undated);
      case PayloadEntry::Kind::File:
        break;
    }
    struct stat st {};
    if (::lstat(entry.source.c_str(), &st) != 0) return fail(systemError(errno).wrap("stat " + entry.source.string()));
    // Taken from the original, also for a database, so the archive shows its time and mode and not
    // those of the fresh copy.
    const ZipEntryAttributes attributes{.mtime = st.st_mtime, .zeroTime = false, .unixMode = st.st_mode};
    if (!isSQLiteDatabaseFile(entry.source)) return (*writer)->addFile(entry.name, entry.source, attributes);
    // Made at the first database, so a payload without one creates no scratch folder.
    if (!scratch) {
      auto made = PrivateScratch::make();
      if (!made) return fail(made.error());
      scratch.emplace(std::move(*made));
    }
    // Numbered "1.sqlite", "2.sqlite" and so on, as databases from different folders may share a
    // name.
    const fs::path copy = scratch->path() / (std::to_string(++snapshots) + ".sqlite");
    if (Status s = snapshotDatabase(entry.source, copy); !s) return s;
    return (*writer)->addFile(entry.name, copy, attributes);
  };

  for (const PayloadEntry& entry : entries) {
    // The first entry that fails ends the build of the archive: the writer is told to discard it,
    // and the caller gets that entry's error.
    if (Status s = add(entry); !s) {
      (*writer)->discard();
      return s;
    }
  }
  return (*writer)->close();
}

}  // namespace quorvel
