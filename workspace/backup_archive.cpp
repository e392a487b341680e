/*
 * Writes, lists, reads, deletes and restores the ZIP backups of an app. Writing walks the app
 * folder, stores its files under "app/" and adds a metadata entry and the database export;
 * restoring clears the app's content and unpacks the "app/" entries again. An ExtractionBudget
 * limits what a restore may unpack and watches the free disk space. The limits behind it are
 * shared by the whole process under a mutex and copied into each budget made by forArchive, so
 * later changes do not reach that budget.
 */
#include "workspace/backup_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "base/zip_failure.h"
#include "base/zip_names.h"
#include "base/zip_writer.h"
#include "workspace/folder_copy.h"
#include "workspace/versions.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kArchiveSkip(kReservedAppFolders.begin(), kReservedAppFolders.end());

std::string zipError(zip_t* z) { return zipFailureText(z); }

bool endsWithZip(std::string_view name) { return name.size() >= 4 && lowerASCII(name.substr(name.size() - 4)) == ".zip"; }

// Zero also stands for a file that cannot be examined.
std::int64_t fileSize(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

// Calls itself for each folder with rel grown by one element; callers start with rel empty. Paths
// given to visit are relative to root and joined with "/". The first error, from the walk or from
// visit, ends everything.
Status forEachTreeFilePath(const fs::path& root, const std::set<std::string>& skipTopLevel,
                           const std::function<Status(const std::string& rel, const fs::path& path)>& visit,
                           const std::string& rel) {
  const fs::path dir = rel.empty() ? root : root / rel;
  auto names = sortedEntryNames(dir);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    // Applies at the top only: a "backup" folder inside "assets" is still visited.
    if (rel.empty() && skipTopLevel.contains(name)) continue;
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const fs::path path = dir / name;
    struct stat st {};
    // lstat reports a link as a link, so it matches neither branch below and is passed over.
    if (::lstat(path.c_str(), &st) != 0) return fail("lstat " + path.string() + ": " + std::strerror(errno));
    // Links could bring outside content in; special files could block the read.
    if (S_ISDIR(st.st_mode)) {
      if (auto s = forEachTreeFilePath(root, skipTopLevel, visit, childRel); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = visit(childRel, path); !s) return s;
    }
  }
  return ok();
}

void to_json(OrderedJson& j, const BackupInfo& b) {
  j = OrderedJson{{"name", b.name}, {"created_at", b.created_at}, {"size_bytes", b.size_bytes}};
}

void to_json(Json& j, const BackupInfo& b) {
  j = Json{{"name", b.name}, {"created_at", b.created_at}, {"size_bytes", b.size_bytes}};
}

fs::path backupDirPath(std::string_view appID) { return appDir(normalizeIdentifier(appID)) / "backup"; }

Status addBytesToZip(zip_t* archive, std::string_view name, std::string_view bytes) {
  // libzip reads a source only when the archive is closed, so the bytes need a copy that outlives
  // this call. At least one byte is requested because malloc(0) may return null, which would look
  // like a lack of memory.
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!copy) return fail(std::string(name) + ": memória insuficiente");
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  // The final 1 hands the copy to the source, which frees it. Only when no source was made must it
  // be freed by hand.
  zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
  if (!source) {
    std::free(copy);
    return fail(std::string(name) + ": " + zipError(archive));
  }
  // On success the archive owns the source; on failure it is still ours, and freeing it frees the
  // copy too. An entry already stored under the same name is replaced.
  const zip_int64_t index = zip_file_add(archive, zipStorableName(name).c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return fail(std::string(name) + ": " + zipError(archive));
  }
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
    return fail(std::string(name) + ": " + zipError(archive));
  return ok();
}

Result<std::string> readZipEntry(zip_t* z, zip_uint64_t index, std::string_view name, std::uint64_t limit) {
  auto entry = zipEntryAt(z, index);
  if (!entry) return fail(std::string(name) + ": " + entry.error().text());
  return readZipEntryText(z, *entry, limit,
                          std::string(name) + ": arquivo grande demais para ler do ZIP (limite de " +
                              std::to_string(limit >> 20) + " MiB)");
}

// Reserves a name by creating an empty file, which the caller must then fill or remove. The
// candidate has to give a different name for each attempt, or the tries are spent on the same one.
Result<std::string> claimFreshFileName(const fs::path& dir, const std::function<std::string(int attempt)>& candidate) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = candidate(attempt);
    const fs::path path = dir / name;
    // O_EXCL: a file made a moment earlier is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Only a taken name is worth another try; other errors end the search at once.
    if (errno != EEXIST) return fail("open " + path.string() + ": " + std::strerror(errno));
  }
  return fail("não foi possível escolher um nome livre para o backup em " + dir.string());
}

Result<std::string> claimBackupFileName(const fs::path& backupDir, std::string_view appID, std::string_view stamp) {
  const std::string base = normalizeIdentifier(appID) + "_" + std::string(stamp);
  return claimFreshFileName(backupDir, [&](int attempt) {
    // Gives "id_stamp.zip", then "id_stamp_extra.zip", then "id_stamp_extra2.zip".
    return base + (attempt == 0 ? "" : attempt == 1 ? "_extra" : "_extra" + std::to_string(attempt)) + ".zip";
  });
}

Result<BackupInfo> writeBackupArchive(std::string_view appID, std::string_view exportBytes) {
  const std::string id = normalizeIdentifier(appID);
  auto dir = ensureAppDir(id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path backupDir = *dir / "backup";
  if (auto s = makeDirs(backupDir); !s) return std::unexpected(s.error());
  // The file exists in the app folder from here on, but under "backup", which the walk skips, so
  // the archive does not take itself in.
  auto name = claimBackupFileName(backupDir, id, fileStamp());
  if (!name) return std::unexpected(name.error());
  const fs::path path = backupDir / *name;

  // A half-written archive would be listed as a backup: it goes.
  auto discard = [&](Error e) -> Result<BackupInfo> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  auto writer = ParallelZipWriter::create(path);
  if (!writer) return discard(writer.error());
  // The files are read in pieces while the archive is written: memory stays
  // bounded whatever the app's size.
  auto added = forEachTreeFilePath(*dir, kArchiveSkip, [&](const std::string& rel, const fs::path& file) {
    return (*writer)->addFile("app/" + rel, file);
  });
  OrderedJson meta{{"app_id", id}, {"created_at", nowStamp()}, {"source", "quorvel"}};
  // From here each step runs only if the one before succeeded, so added keeps the first error.
  if (added) added = (*writer)->addBytes(kBackupMetaEntry, dumpJsonIndented(meta));
  if (added) {
    // A blank export is replaced by a valid document with no databases, so the entry is present in
    // each finished backup.
    const std::string empty = dumpJson(OrderedJson{{"appID", id}, {"databases", OrderedJson::array()}});
    added = (*writer)->addBytes(kBackupExportEntry,
                                std::string(trimSpace(exportBytes).empty() ? std::string_view(empty) : exportBytes));
  }
  if (added) added = (*writer)->close();
  // The writer gives up before the file is unlinked, and the error reported is that of the step
  // that failed.
  if (!added) {
    (*writer)->discard();
    return discard(added.error());
  }
  // The size is read after the close, when the archive is complete.
  return BackupInfo{.name = *name, .created_at = formatStoredDateTime(nowStamp()), .size_bytes = fileSize(path)};
}

Result<std::string> readBackupExport(std::string_view appID, std::string_view fileName) {
  auto reader = ZipReader::open(backupDirPath(appID) / safeFileName(fileName));
  if (!reader) return std::unexpected(reader.error());
  auto entry = findZipEntry(reader->get(), kBackupExportEntry);
  if (!entry) return std::unexpected(entry.error());
  // Three outcomes are kept apart: a failed lookup is an error, a found entry is read up to its
  // limit, and an absent one counts as an export without databases.
  if (*entry) return readZipEntry(reader->get(), (*entry)->index, kBackupExportEntry, kBackupExportLimit);
  return dumpJson(OrderedJson{{"databases", OrderedJson::array()}});
}

Result<std::vector<std::string>> restoreBackupFiles(const fs::path& appFolder, zip_t* archive,
                                                    ExtractionBudget budget) {
  // The current content goes before the archive's entries are even listed, so a caller that wants
  // to go back after a failure needs a copy made beforehand.
  if (auto s = removeAppContent(appFolder); !s) return std::unexpected(s.error());
  constexpr std::string_view kPrefix = "app/";
  // No "..", no empty or "." element: a name that needs cleaning is not one this program wrote.
  ZipEntryRules rules;
  rules.prefix = kPrefix;
  rules.paths = ZipPathRules{.strictElements = true};
  auto entries = listZipEntries(archive, rules);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> written;
  for (const auto& e : *entries) {
    if (e.folder) continue;
    std::vector<std::string> elements;
    // For "css/site.css" this gives "css" from 0 to 3 and "site.css" from 4 to 12, then start is
    // 13 and the loop ends. The "<=" yields one element even for an empty path, so front() below
    // is valid.
    for (std::size_t start = 0; start <= e.path.size();) {
      const std::size_t end = std::min(e.path.find('/', start), e.path.size());
      elements.push_back(e.path.substr(start, end - start));
      start = end + 1;
    }
    // Entries under the program's own folders are ignored, so a restore does not write over
    // backups or versions.
    if (isReservedAppFolder(elements.front())) continue;
    auto wrote = writeFileBelow(appFolder, elements, [&](const ChunkSink& sink) {
      // One budget serves all entries, so the limit applies to their total and not to each file.
      return streamZipEntry(archive, e, &budget, sink);
    });
    if (!wrote) return std::unexpected(wrote.error());
    written.push_back(e.name.substr(kPrefix.size()));
  }
  return written;
}

namespace {

std::mutex limitsMu;
ExtractionLimits currentLimits;

// Rounded up, so 1 byte shows as 1 MiB and 1048577 bytes as 2.
std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

ExtractionLimits extractionLimits() {
  std::lock_guard lock(limitsMu);
  return currentLimits;
}

void setExtractionLimits(const ExtractionLimits& limits) {
  std::lock_guard lock(limitsMu);
  currentLimits = limits;
}

ExtractionBudget ExtractionBudget::forArchive(const fs::path& archive, const fs::path& target) {
  const ExtractionLimits limits = extractionLimits();
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize(archive), 0));
  // Dividing first detects a product too large for 64 bits, which is then held at the maximum. The
  // divisor is at least 1 to avoid a division by zero; a factor of 0 gives 0, and the floor below
  // takes over.
  const std::uint64_t scaled = size > ~std::uint64_t{0} / std::max<std::uint64_t>(limits.sizeFactor, 1)
                                   ? ~std::uint64_t{0}
                                   : size * limits.sizeFactor;
  return ExtractionBudget(std::max(scaled, limits.floorBytes), target, limits.keepFree);
}

Status ExtractionBudget::checkFreeSpace(std::uint64_t more) const {
  struct statvfs vfs {};
  // The nearest folder that exists: the target may not be made yet.
  fs::path at = target_;
  while (::statvfs(at.c_str(), &vfs) != 0) {
    // When no folder up to the root can be measured, the check is skipped and not counted as a
    // failure.
    if (!at.has_relative_path() || at == at.parent_path()) return ok();
    at = at.parent_path();
  }
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // The first test keeps the subtraction from wrapping below zero. The space must cover both what
  // is about to be written and the margin to keep free.
  if (free < more || free - more < keepFree_)
    return fail("extração interrompida: espaço livre em disco insuficiente (é preciso deixar ao menos " +
                mebibytes(keepFree_) + " MiB livres)");
  return ok();
}

// Counts bytes against the limit; a refused amount is not added to the total.
Status ExtractionBudget::take(std::uint64_t bytes) {
  // Written as a subtraction so the sum cannot overflow: with a limit of 100 and 90 written, 20
  // more is refused because 90 > 80. The first test keeps that subtraction valid.
  if (bytes > limit_ || written_ > limit_ - bytes)
    return fail("extração interrompida: o conteúdo descompactado passa do limite de " + mebibytes(limit_) +
                " MiB para este arquivo ZIP");
  written_ += bytes;
  sinceCheck_ += bytes;
  // The disk is looked at first and then every 16 MiB; what is written
  // until the next look stays below the margin.
  constexpr std::uint64_t kCheckEvery = std::uint64_t{16} << 20;
  if (!checked_ || sinceCheck_ >= kCheckEvery) {
    checked_ = true;
    sinceCheck_ = 0;
    // Asks for room for the whole next stretch, not only for the bytes just counted.
    return checkFreeSpace(kCheckEvery);
  }
  return ok();
}

Status putBackVersion(std::string_view appID, std::string_view versionName) {
  const std::string id = normalizeIdentifier(appID);
  const fs::path dir = appDir(id);
  if (auto s = removeAppContent(dir); !s) return s;
  // An empty version name means there was nothing to return to, so the app is left without
  // content.
  if (versionName.empty()) return ok();
  // The version's own metadata file stays behind, as it describes the version and is not part of
  // the app.
  auto copied = copyDir(versionDirPath(id, versionName), dir, {std::string(kVersionMetaFile)});
  if (!copied) return std::unexpected(copied.error());
  return ok();
}

Result<std::vector<BackupInfo>> listLocalBackups(std::string_view appID) {
  const fs::path dir = backupDirPath(appID);
  std::vector<BackupInfo> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // An app that never had a backup has no folder, which gives an empty list and no error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail("open " + dir.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    // is_regular_file follows links, so links to files need the second test to be left out.
    if (!it->is_regular_file(typeErr) || it->is_symlink(typeErr)) continue;
    std::string name = it->path().filename().string();
    if (!endsWithZip(name)) continue;
    BackupInfo info;
    info.name = std::move(name);
    struct stat st {};
    // A file that cannot be examined is still listed, without its date and size.
    if (::stat(it->path().c_str(), &st) == 0) {
      info.created_at = formatBrazilianDateTime(Clock::from_time_t(st.st_mtim.tv_sec));
      info.size_bytes = static_cast<std::int64_t>(st.st_size);
    }
    out.push_back(std::move(info));
  }
  // A failed increment turns the iterator into the end one, so the loop stops normally and the
  // error shows only here.
  if (ec) return fail("readdir " + dir.string() + ": " + ec.message());
  // Names this program makes share the id and differ from the stamp on, so descending order puts
  // the highest stamp first.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.name > b.name; });
  return out;
}

Status deleteLocalBackup(std::string_view appID, std::string_view fileName) {
  const std::string name = safeFileName(fileName);
  // Limits deletion to names ending in ".zip", in upper or lower case, as the listing does.
  if (name.empty() || !endsWithZip(name)) return fail("backup inválido");
  const fs::path path = backupDirPath(appID) / name;
  if (::unlink(path.c_str()) != 0) return fail("remove " + path.string() + ": " + std::strerror(errno));
  return ok();
}

}  // namespace quorvel
