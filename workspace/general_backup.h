#pragma once
// The general backup: one ZIP archive of the whole data root (the catalogue
// and every app folder) in the user's Downloads folder.
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "core/catalogue/database.h"

namespace quorvel {

inline constexpr std::string_view kGeneralBackupMetaEntry = "quorvel-general-backup.json";
inline constexpr std::string_view kGeneralBackupDataPrefix = "appdata";

// "sys/general-backup-stage" of the data root, made when asked for: the staged
// archives and the restore's work folders, never part of a general backup.
std::filesystem::path generalBackupStageDir();

// Whether a "/"-separated path relative to the data root stays out of the archive.
bool shouldSkipGeneralBackupPath(std::string_view rel);

// Streams each file (entry name, mode, modification time) into the archive.
// The catalogue goes in as an online copy taken on the live connection (or on
// a read-only one of its own when the process has none open), never as the
// bytes of a file other processes write; its -wal, -shm and -journal stay out.
// The archive is written beside its name and renamed into place when complete,
// and a file at the archive's own path is never read into it.
Status createGeneralBackupZIP(const std::filesystem::path& archive, const OrderedJson& meta,
                              const std::filesystem::path& dataRoot, Database* db);

// "<op> <path>: <the system's text for the code>".
std::string systemErrorText(std::string_view op, const std::filesystem::path& path, int code = errno);

// A fresh private folder ("<pattern>XXXXXX") in the system's temporary
// folder, removed with everything in it when the object goes.
class ScratchDir {
 public:
  static Result<ScratchDir> make(std::string_view pattern);
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// "quorvel_backup_geral_<stamp>.zip" in the folder, or the "_extra" name when
// that one exists (the "_extra" one is then replaced).
std::filesystem::path chooseGeneralBackupPath(const std::filesystem::path& dir);

// Writes a general backup of the data root into downloadsDir(); its full path.
Result<std::string> CreateGeneralBackup(Database* db);

// Copies the bytes, making the destination's folder (0755); the destination is
// created or truncated. A failed copy leaves what it wrote.
Status copyFileContents(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvel
