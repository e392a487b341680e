#include "distribution/extraction.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/descriptor.h"
#include "base/zip_reader.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppPrefix = "app/";
// The data server's database and its journals: kept together, since a
// journal beside another copy of the database would damage it.
constexpr std::array<std::string_view, 4> kDatabaseFiles = {"api/data.sqlite", "api/data.sqlite-wal",
                                                            "api/data.sqlite-shm", "api/data.sqlite-journal"};

struct PlannedEntry {
  ZipEntry entry;  // its path: relative to the app folder, "/" separated
  bool unchanged = false;  // the app folder already holds this very file
  const std::string& rel() const { return entry.path; }
  bool folder() const { return entry.folder; }
};

Error systemError(std::string_view op, const fs::path& path) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(errno));
}

std::string_view topFolder(std::string_view rel) { return rel.substr(0, rel.find('/')); }

// Kept as the end user left them: written only where nothing is yet.
bool userOwned(std::string_view rel) {
  if (isReservedAppFolder(topFolder(rel))) return true;
  if (rel == "api/backup" || rel.starts_with("api/backup/")) return true;
  return std::find(kDatabaseFiles.begin(), kDatabaseFiles.end(), rel) != kDatabaseFiles.end();
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// What the reader refused in the payload itself is told as a bad payload.
std::unexpected<Error> refused(const Error& e) {
  return fail(e.kind() == ErrorKind::Invalid ? e.wrap(kInvalidBundleText) : e);
}

// The payload's entries below "app/" under the start's limits, checked before anything is written.
Result<std::vector<PlannedEntry>> plan(const PayloadArchive& archive, const UnpackLimits& limits) {
  // Backslashes stay in the name, as the builder never writes one as a separator.
  ZipEntryRules rules;
  rules.prefix = kAppPrefix;
  rules.paths = ZipPathRules{.backslashSeparates = false};
  rules.limits = {.maxEntries = limits.maxEntries,
                  .maxDeclaredTotal = limits.maxTotalSize,
                  .maxRatio = limits.maxRatio,
                  .ratioFloor = limits.ratioFloor};
  auto entries = listZipEntries(archive.zip(), rules);
  if (!entries) return refused(entries.error());
  std::vector<PlannedEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(PlannedEntry{.entry = std::move(e)});
  return out;
}

// Whether the file (itself, not through a link) has the entry's size and CRC:
// reading it costs far less than inflating and writing the entry again.
bool sameAsEntry(const fs::path& appFolder, const PlannedEntry& e) {
  if (!e.entry.crc || !e.entry.size) return false;
  // Every folder on the way is a real one: a file reached through a link is not the app's.
  fs::path at = appFolder;
  for (const auto& part : fs::path(e.rel()).parent_path()) {
    at /= part;
    struct stat dir{};
    if (::lstat(at.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  }
  const fs::path file = appFolder / e.rel();
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == *e.entry.size;
  uLong crc = crc32(0L, Z_NULL, 0);
  char buffer[65536];
  while (same) {
    const ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) same = false;
    if (n <= 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
  }
  ::close(fd);
  return same && crc == *e.entry.crc;
}

// A real folder at every step from the app folder down to `rel`: a link or a
// file in the way is removed (the link itself, never what it points to).
Status ensureRealFolder(const fs::path& appFolder, std::string_view rel) {
  fs::path at = appFolder;
  for (const auto& part : fs::path(rel)) {
    at /= part;
    std::error_code ec;
    const auto st = fs::symlink_status(at, ec);
    if (fs::is_directory(st)) continue;
    if (fs::exists(st) && !fs::remove_all(at, ec) && ec) return fail("remove " + at.string() + ": " + ec.message());
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(systemError("mkdir", at));
  }
  return ok();
}

// Puts every staged file in place, each by one rename.
Status install(const std::vector<PlannedEntry>& entries, const fs::path& staging, const fs::path& appFolder) {
  bool databaseKept = false;
  for (auto name : kDatabaseFiles) databaseKept = databaseKept || present(appFolder / name);
  std::set<std::string> done;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const auto& e = *it;
    // The last entry of a name is the one that was staged.
    if (!done.insert(e.rel()).second || e.unchanged) continue;
    const fs::path target = appFolder / e.rel();
    const bool database = std::find(kDatabaseFiles.begin(), kDatabaseFiles.end(), e.rel()) != kDatabaseFiles.end();
    if (userOwned(e.rel()) && (present(target) || (database && databaseKept))) continue;
    const fs::path parent = fs::path(e.rel()).parent_path();
    if (userOwned(e.rel()) && !parent.empty()) {
      std::error_code ec;
      // A link the end user made stays, and nothing is written through it.
      if (!fs::is_directory(fs::symlink_status(appFolder / parent, ec)) && present(appFolder / parent)) continue;
    }
    if (e.folder()) {
      if (auto s = ensureRealFolder(appFolder, e.rel()); !s) return s;
      continue;
    }
    if (auto s = ensureRealFolder(appFolder, parent.generic_string()); !s) return s;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec))) fs::remove_all(target, ec);
    if (::rename((staging / e.rel()).c_str(), target.c_str()) != 0) return fail(systemError("rename", target));
  }
  return ok();
}

// Removes below `dir` what the payload does not hold.
Status prune(const fs::path& dir, const std::string& prefix, const std::set<std::string>& files,
             const std::set<std::string>& folders) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (prefix.empty() && isReservedAppEntry(name)) continue;
    const auto st = it->symlink_status(ec);
    if (fs::is_directory(st) && folders.count(rel)) {
      if (auto s = prune(it->path(), rel, files, folders); !s) return s;
      continue;
    }
    if (fs::is_regular_file(st) && files.count(rel)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) return fail("remove " + it->path().string() + ": " + rm.message());
  }
  if (ec) return fail("read " + dir.string() + ": " + ec.message());
  return ok();
}

// Staging folders of starts that died midway; a start still running (the
// same distribution opened twice at once) keeps its own.
void removeStaleStaging(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

Status extractDistributionApp(const PayloadArchive& archive, const fs::path& appFolder,
                              const UnpackLimits& limits) {
  auto entries = plan(archive, limits);
  if (!entries) return fail(entries.error());
  {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(appFolder, ec))) fs::remove(appFolder, ec);
  }
  if (auto s = makeDirs(appFolder); !s) return s;

  // The staging folder sits beside the app folder, on the same file system,
  // with a leading dot no app id can have; one a killed start left goes first.
  const std::string prefix = "." + appFolder.filename().string() + ".unpack-";
  removeStaleStaging(appFolder.parent_path(), prefix);
  std::string templ = (appFolder.parent_path() / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return fail(systemError("mkdtemp", templ));
  StagingFolder staging{templ};

  ZipByteBudget written(limits.maxTotalSize,
                        "conteúdo descompactado acima de " + std::to_string(limits.maxTotalSize) + " bytes");
  std::set<std::string> files, folders;
  for (auto& e : *entries) {
    const fs::path target = staging.path / e.rel();
    if (e.folder()) {
      if (auto s = makeDirs(target); !s) return s;
    } else if (!(e.unchanged = sameAsEntry(appFolder, e))) {
      if (auto s = makeDirs(target.parent_path()); !s) return s;
      if (auto s = writeZipEntryFile(archive.zip(), e.entry, target, 0644, &written); !s) return refused(s.error());
    }
    (e.folder() ? folders : files).insert(e.rel());
    for (fs::path p = fs::path(e.rel()).parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p.generic_string());
  }
  // The entry file as the folder will hold it: staged now or already in place.
  if (!files.count("index.html") && !files.count("index.php")) return fail(std::string(kNoEntryFileText));

  if (auto s = install(*entries, staging.path, appFolder); !s) return s;
  return prune(appFolder, "", files, folders);
}

}  // namespace quorvel
