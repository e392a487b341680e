#pragma once
// The per-app backup archive in the app folder's "backup" folder: the app's
// files under "app/", "quorvel-backup.json" and the IndexedDB export that the
// backup page posted, kept byte for byte for the restore page.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/zip_reader.h"

namespace quorvel {

// One backup as the front end lists it.
struct BackupInfo {
  std::string name;
  std::string created_at;  // day/month/year hours:minutes
  std::int64_t size_bytes = 0;
};
void to_json(OrderedJson& j, const BackupInfo& b);
void to_json(Json& j, const BackupInfo& b);

inline constexpr std::string_view kBackupExportEntry = "indexeddb-export.json";
inline constexpr std::string_view kBackupMetaEntry = "quorvel-backup.json";

std::filesystem::path backupDirPath(std::string_view appID);

// Adds one Deflate entry holding a copy of the bytes.
Status addBytesToZip(zip_t* archive, std::string_view name, std::string_view bytes);

// Creates, empty, the first of candidate(0), candidate(1)... (up to 1000) that
// does not exist yet in the folder, and gives its name.
Result<std::string> claimFreshFileName(const std::filesystem::path& dir,
                                       const std::function<std::string(int attempt)>& candidate);

// Creates the next free backup file of the app: "<id>_<stamp>.zip", then
// "<id>_<stamp>_extra.zip", then "_extra2", "_extra3"...; never replaces one.
// Gives its name; the file exists (empty) when this returns.
Result<std::string> claimBackupFileName(const std::filesystem::path& backupDir, std::string_view appID,
                                        std::string_view stamp);

// The whole uncompressed entry, refused past `limit` bytes with a clear text:
// the stored size is not trusted, the bytes read are counted.
inline constexpr std::uint64_t kZipTextLimit = std::uint64_t{64} << 20;
Result<std::string> readZipEntry(zip_t* z, zip_uint64_t index, std::string_view name,
                                 std::uint64_t limit = kZipTextLimit);

// The stored IndexedDB export is read whole to be handed to the restore page:
// no larger than the backup page may post.
inline constexpr std::uint64_t kBackupExportLimit = std::uint64_t{200} << 20;

// Every regular file below the root (links and special files passed over)
// with its "/"-separated relative path, in the order of a walk by name;
// top-level names in `skipTopLevel` are left out with all below them.
Status forEachTreeFilePath(const std::filesystem::path& root, const std::set<std::string>& skipTopLevel,
                           const std::function<Status(const std::string& rel, const std::filesystem::path& path)>& visit,
                           const std::string& rel = {});


// What one extraction may write, counted from the bytes written, never from
// the sizes the archive states: at most `sizeFactor` times the archive's size
// (but never less than `floorBytes`, as a small archive of a sparse database
// legitimately grows a lot), and never so much that less than `keepFree`
// bytes stay free on the target's disk.
struct ExtractionLimits {
  std::uint64_t sizeFactor = 20;
  std::uint64_t floorBytes = std::uint64_t{64} << 20;
  std::uint64_t keepFree = std::uint64_t{1} << 30;
};
ExtractionLimits extractionLimits();
// The limits every later extraction applies (tests lower them).
void setExtractionLimits(const ExtractionLimits& limits);

class ExtractionBudget final : public ZipBudget {
 public:
  // The budget of one extraction of the archive into the target folder.
  static ExtractionBudget forArchive(const std::filesystem::path& archive, const std::filesystem::path& target);
  // Counts bytes about to be written; refuses with a clear text past a bound.
  Status take(std::uint64_t bytes) override;
  std::uint64_t limit() const { return limit_; }

 private:
  ExtractionBudget(std::uint64_t limit, std::filesystem::path target, std::uint64_t keepFree)
      : limit_(limit), target_(std::move(target)), keepFree_(keepFree) {}
  Status checkFreeSpace(std::uint64_t more) const;
  std::uint64_t limit_;
  std::filesystem::path target_;
  std::uint64_t keepFree_;
  std::uint64_t written_ = 0;
  std::uint64_t sinceCheck_ = 0;
  bool checked_ = false;
};

// Puts the app folder back as the saved version holds it, after a restore
// that could not finish (no version: the folder is only cleared).
Status putBackVersion(std::string_view appID, std::string_view versionName);

// Writes a new archive of the app folder with the export (the app must exist
// in the catalogue; the caller checks). A failed archive is removed.
Result<BackupInfo> writeBackupArchive(std::string_view appID, std::string_view exportBytes);

// The stored export of the named archive in the app's backup folder, or
// {"databases":[]} when it has none.
Result<std::string> readBackupExport(std::string_view appID, std::string_view fileName);

// The app folder's files from the archive: the folder is cleared first
// (keeping its reserved folders and "api"); only entries under "app/" whose
// path stays inside the app folder and out of its reserved folders are written.
// Gives the relative paths written, in archive order. Each entry is streamed
// to its file; the budget bounds the whole.
Result<std::vector<std::string>> restoreBackupFiles(const std::filesystem::path& appFolder, zip_t* archive,
                                                    ExtractionBudget budget);

// The ".zip" files of the app's backup folder, greatest name first.
Result<std::vector<BackupInfo>> listLocalBackups(std::string_view appID);
// "backup inválido" unless the reduced name ends in ".zip".
Status deleteLocalBackup(std::string_view appID, std::string_view fileName);


}  // namespace quorvel
