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
#include "base/zip_failure.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppPrefix = "app/";
// The data server's database and its journals: kept together, since a
// journal beside another copy of the database would damage it.
constexpr std::array<std::string_view, 4> kDatabaseFiles = {"api/data.sqlite", "api/data.sqlite-wal",
                                                            "api/data.sqlite-shm", "api/data.sqlite-journal"};

struct PlannedEntry {
  std::uint64_t index = 0;
  std::string rel;  // relative path, "/" separated, no trailing "/"
  bool folder = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool hasCrc = false;
  bool unchanged = false;  // the app folder already holds this very file
};

Error invalid(std::string_view why) { return Error(std::string(kInvalidBundleText) + ": " + std::string(why)); }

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

bool isLinkOrDevice(zip_t* zip, std::uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// Whether the lexically joined path stays below the folder.
bool staysInside(const fs::path& folder, const fs::path& joined) {
  const fs::path base = folder.lexically_normal();
  const fs::path full = joined.lexically_normal();
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  return (b == base.end() || (b->empty() && std::next(b) == base.end())) && f != full.end();
}

Result<std::vector<PlannedEntry>> plan(const PayloadArchive& archive, const fs::path& appFolder,
                                       const UnpackLimits& limits) {
  zip_t* zip = archive.zip();
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return fail(zipFailureText(zip));
  if (static_cast<std::uint64_t>(count) > limits.maxEntries)
    return fail(invalid("mais de " + std::to_string(limits.maxEntries) + " entradas"));
  std::vector<PlannedEntry> out;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<std::uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string_view name = st.name;
    if (!name.starts_with(kAppPrefix) || name.size() <= kAppPrefix.size()) continue;
    std::string_view rel = name.substr(kAppPrefix.size());
    const bool folder = rel.ends_with('/');
    if (folder) rel.remove_suffix(1);
    if (!safeZipPath(rel) || rel.find('\0') != std::string_view::npos) continue;
    if (!staysInside(appFolder, appFolder / rel)) continue;
    if (isLinkOrDevice(zip, index)) continue;
    PlannedEntry e{index, fs::path(rel).lexically_normal().generic_string(), folder, 0};
    if (e.rel.ends_with('/')) e.rel.pop_back();
    if (!folder) {
      e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      e.crc = st.crc;
      e.hasCrc = (st.valid & ZIP_STAT_CRC) != 0;
      const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
      if (e.size > limits.ratioFloor && (packed == 0 || e.size / packed > limits.maxRatio))
        return fail(invalid("taxa de compressão suspeita em " + std::string(name)));
      total += e.size;
      if (total > limits.maxTotalSize)
        return fail(invalid("conteúdo descompactado acima de " + std::to_string(limits.maxTotalSize) + " bytes"));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Whether the file (itself, not through a link) has the entry's size and CRC:
// reading it costs far less than inflating and writing the entry again.
bool sameAsEntry(const fs::path& appFolder, const PlannedEntry& e) {
  if (!e.hasCrc) return false;
  // Every folder on the way is a real one: a file reached through a link is not the app's.
  fs::path at = appFolder;
  for (const auto& part : fs::path(e.rel).parent_path()) {
    at /= part;
    struct stat dir{};
    if (::lstat(at.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  }
  const fs::path file = appFolder / e.rel;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == e.size;
  uLong crc = crc32(0L, Z_NULL, 0);
  char buffer[65536];
  while (same) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) same = false;
    if (n <= 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
  }
  ::close(fd);
  return same && crc == e.crc;
}

// Copies one entry into a fresh file, never past the size its header gives.
Status writeEntry(const PayloadArchive& archive, const PlannedEntry& e, const fs::path& target,
                  std::uint64_t& written, const UnpackLimits& limits) {
  zip_file_t* in = zip_fopen_index(archive.zip(), e.index, 0);
  if (!in) return fail(zipFailureText(archive.zip()));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(in, zip_fclose);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open", target));
  std::uint64_t done = 0;
  char buffer[65536];
  Status status = ok();
  while (status) {
    const zip_int64_t n = zip_fread(in, buffer, sizeof buffer);
    if (n < 0) {
      status = fail(zipFailureText(in));
      break;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    written += static_cast<std::uint64_t>(n);
    if (done > e.size) status = fail(invalid(e.rel + " maior que o declarado"));
    else if (written > limits.maxTotalSize)
      status = fail(invalid("conteúdo descompactado acima de " + std::to_string(limits.maxTotalSize) + " bytes"));
    for (zip_int64_t off = 0; status && off < n;) {
      const ssize_t w = ::write(fd, buffer + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) status = fail(systemError("write", target));
      else off += w;
    }
  }
  if (::close(fd) != 0 && status) status = fail(systemError("close", target));
  return status;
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
    if (!done.insert(e.rel).second || e.unchanged) continue;
    const fs::path target = appFolder / e.rel;
    const bool database = std::find(kDatabaseFiles.begin(), kDatabaseFiles.end(), e.rel) != kDatabaseFiles.end();
    if (userOwned(e.rel) && (present(target) || (database && databaseKept))) continue;
    const fs::path parent = fs::path(e.rel).parent_path();
    if (userOwned(e.rel) && !parent.empty()) {
      std::error_code ec;
      // A link the end user made stays, and nothing is written through it.
      if (!fs::is_directory(fs::symlink_status(appFolder / parent, ec)) && present(appFolder / parent)) continue;
    }
    if (e.folder) {
      if (auto s = ensureRealFolder(appFolder, e.rel); !s) return s;
      continue;
    }
    if (auto s = ensureRealFolder(appFolder, parent.generic_string()); !s) return s;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec))) fs::remove_all(target, ec);
    if (::rename((staging / e.rel).c_str(), target.c_str()) != 0) return fail(systemError("rename", target));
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
  auto entries = plan(archive, appFolder, limits);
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

  std::uint64_t written = 0;
  std::set<std::string> files, folders;
  for (auto& e : *entries) {
    const fs::path target = staging.path / e.rel;
    if (e.folder) {
      if (auto s = makeDirs(target); !s) return s;
    } else if (!(e.unchanged = sameAsEntry(appFolder, e))) {
      if (auto s = makeDirs(target.parent_path()); !s) return s;
      if (auto s = writeEntry(archive, e, target, written, limits); !s) return s;
    }
    (e.folder ? folders : files).insert(e.rel);
    for (fs::path p = fs::path(e.rel).parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p.generic_string());
  }
  // The entry file as the folder will hold it: staged now or already in place.
  if (!files.count("index.html") && !files.count("index.php")) return fail(std::string(kNoEntryFileText));

  if (auto s = install(*entries, staging.path, appFolder); !s) return s;
  return prune(appFolder, "", files, folders);
}

}  // namespace quorvel
