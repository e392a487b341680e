/*
 * Creates an app from a picked file, or replaces an existing app's content with it. Both imports
 * inspect the path first and then meet in applyImportedFileToApp, which branches on the inspected
 * kind: a page's text goes to the catalogue, a backup is copied and restored, an archive is
 * unpacked into the app folder. The string that comes back is the restore address, empty for pages
 * and archives, and the operation list reads that emptiness to decide whether to reload the app's
 * windows. A new app must exist before its content is applied, so a failure in that step deletes
 * it again.
 */
#include "workspace/import_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/ascii.h"
#include "base/descriptor.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "workspace/backup_archive.h"
#include "workspace/folder_copy.h"
#include "workspace/metadata_header.h"
#include "workspace/versions.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The path elements an archive entry may write below the app folder, "." and
// ".." resolved; none when it would leave the folder, name the folder itself
// or fall into a reserved folder (in any letter case: on a file system that
// ignores case "Backup" is "backup", and a stored version or backup must never change).
std::optional<std::vector<std::string>> extractableElements(std::string_view rest) {
  // listImportEntries has already turned backslashes into "/" in the names that reach here, so
  // only "/" separates elements.
  const auto path = zipEntryPath(rest, ZipPathRules{.backslashSeparates = false, .resolveDotDot = true});
  if (!path) return std::nullopt;
  std::vector<std::string> out;
  // Splits on "/": "css/a.css" gives "css" and "a.css". The find past the last slash yields npos,
  // which min turns into the length, and start then passes the end and stops the loop.
  for (std::size_t start = 0; start <= path->size();) {
    const std::size_t end = std::min(path->find('/', start), path->size());
    out.push_back(path->substr(start, end - start));
    start = end + 1;
  }
  // Only the first element is compared, because the reserved folders sit directly below the app
  // folder: "Backup/x.zip" is refused while "docs/backup/x.zip" is allowed.
  const std::string first = lowerASCII(out.front());
  if (std::find(kReservedAppFolders.begin(), kReservedAppFolders.end(), first) != kReservedAppFolders.end())
    return std::nullopt;
  return out;
}

// The default argument is evaluated at each call, so errno is the one left by the system call just
// before. A call in between could overwrite it.
std::string sysError(std::string_view op, const std::string& path, int code = errno) {
  return std::string(op) + " " + path + ": " + std::strerror(code);
}

// The file's bytes to the sink in chunks.
Status streamFileTo(const std::string& path, const ChunkSink& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path));
  char buf[1 << 16];
  Status result = ok();
  for (;;) {
    const ssize_t n = readSome(fd, buf, sizeof buf);
    // The message is built before the close below, which may itself change errno.
    if (n < 0) result = fail(sysError("read", path));
    // Zero is the end of the file and leaves the result as success; a negative count has just
    // stored its error.
    if (n <= 0) break;
    // A sink that refuses a chunk ends the loop instead of returning, so the descriptor is still
    // closed and the sink's own error is passed on.
    if (result = sink(std::string_view(buf, static_cast<size_t>(n))); !result) break;
  }
  ::close(fd);
  return result;
}

}  // namespace

OrderedJson toJson(const ImportResult& r) {
  return OrderedJson{
      {"app_id", r.app_id}, {"app_name", r.app_name}, {"source_kind", r.source_kind}, {"restore_url", r.restore_url}};
}

Result<std::string> SelectImportFile(WindowShell& shell) {
  // The first filter joins the page and ZIP patterns of the next two. The last one lets a file of
  // another type be chosen, which inspectImportFile then refuses by its extension.
  FileDialogOptions options{.title = "Selecionar arquivo para importar",
                            .defaultDirectory = {},
                            .defaultFilename = {},
                            .filters = {{"Aplicativo, código-fonte ou backup", "*.html;*.htm;*.php;*.zip"},
                                        {"Arquivo HTML/PHP", "*.html;*.htm;*.php"},
                                        {"Backup ZIP", "*.zip"},
                                        {"Todos os arquivos", "*.*"}}};
  return shell.openFile(options);
}

Result<std::string> copyImportedBackupToApp(std::string_view appID, std::string_view sourcePath) {
  const std::string id = normalizeIdentifier(appID);
  const fs::path folder = appDir(id);
  if (auto s = makeDirs(folder / "backup"); !s) return std::unexpected(s.error());
  const std::string base = id + "_" + fileStamp() + "_import";
  // Attempts count from zero and the first has no number, hence the plus one: attempt 1 tries the
  // ending "_import2.zip".
  auto name = claimFreshFileName(folder / "backup", [&](int attempt) {
    return base + (attempt == 0 ? std::string() : std::to_string(attempt + 1)) + ".zip";
  });
  if (!name) return std::unexpected(name.error());
  const std::string source(trimSpace(sourcePath));
  // The bytes are streamed chunk by chunk, so the size of a backup does not decide how much memory
  // the copy takes.
  auto copied = writeFileBelow(folder, {"backup", *name},
                               [&](const ChunkSink& sink) { return streamFileTo(source, sink); });
  if (!copied) {
    // A half copy would be listed and restored as a backup.
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing, so the caller still gets the
    // reason the copy failed.
    fs::remove(folder / "backup" / *name, ec);
    return std::unexpected(copied.error());
  }
  return name;
}

Status extractArchiveIntoApp(std::string_view appID, const ImportInspection& inspection) {
  const std::string id = normalizeIdentifier(appID);
  auto dir = ensureAppDir(id);
  if (!dir) return std::unexpected(dir.error());
  // The version has to be saved before the content is removed: it is what putBack returns to when
  // an entry cannot be written.
  auto saved = createVersionSnapshotWithObservation(id, "");
  if (!saved) return std::unexpected(saved.error());
  if (auto s = removeAppContent(*dir); !s) return s;
  auto reader = ZipReader::openChosen(inspection.sourcePath);
  if (!reader) return std::unexpected(reader.error());
  // One budget is passed by address to each entry's extraction, so it is used up by the archive as
  // a whole and does not start afresh with each file.
  auto budget = ExtractionBudget::forArchive(inspection.sourcePath, *dir);
  // An extraction stopped half way gives the app back as it was.
  auto putBack = [&](Status failed) -> Status {
    (void)putBackVersion(id, *saved);
    return failed;
  };
  auto entries = listImportEntries(reader->get());
  if (!entries) return std::unexpected(entries.error());
  const std::string& root = inspection.archiveRoot;
  bool wroteIndex = false;
  for (const auto& e : *entries) {
    if (!zipEntryIsRelevantArchiveFile(e)) continue;
    // Entries outside the root that the inspection chose do not belong to the app. With root
    // "app/", a "readme.txt" beside that folder is left out.
    if (!root.empty() && !e.name.starts_with(root)) continue;
    // With root "site/", "site/css/a.css" becomes "css/a.css". The root already ends in its slash,
    // so a leading one is left only by names such as "/index.html" under an empty root.
    std::string_view rest = std::string_view(e.name).substr(root.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    auto elements = extractableElements(rest);
    if (!elements) continue;
    // The elements are handed over as a list below the app folder and the entry is streamed into
    // the file, never held whole here.
    auto written = writeFileBelow(*dir, *elements, [&](const ChunkSink& sink) {
      return streamZipEntry(reader->get(), e.zip, &budget, sink);
    });
    if (!written) return putBack(written);
    // Only a page directly in the app folder counts as the entry page; "docs/index.html" has two
    // elements and does not.
    if (elements->size() == 1 && elements->front() == "index.html") wroteIndex = true;
  }
  if (!wroteIndex) return fail(std::string(kNoIndexWrittenText));
  return ok();
}

// The one place where a kind of file becomes app content, shared by both imports. The name,
// description and id given here go into the entry page's header in each branch, whatever the file
// said; only the date is taken from the file's metadata.
Result<std::string> applyImportedFileToApp(const CatalogueContext& catalogue, BackupOperations& backups,
                                           std::string_view appID, std::string_view name,
                                           std::string_view description, const ImportInspection& inspection) {
  const std::string title(trimSpace(name));
  const std::string about(trimSpace(description));
  const std::string headerID = normalizeIdentifier(appID);
  const std::string date = resolveImportDate(inspection.metadata.date);
  if (inspection.kind == kImportKindHTML) {
    CatalogueOperations operations(catalogue);
    // The header is rewritten in memory, so the page is saved once with its final header. The
    // other two kinds have their index rewritten on disk afterwards.
    const std::string source = rewriteImportHTMLMetadata(inspection.content, title, about, headerID, date);
    if (auto s = operations.GenerateOrUpdateApp(appID, source); !s) return std::unexpected(s.error());
    return std::string();
  }
  if (inspection.kind == kImportKindBackup) {
    auto copy = copyImportedBackupToApp(appID, inspection.sourcePath);
    if (!copy) return std::unexpected(copy.error());
    auto address = backups.RestoreBackup(appID, *copy);
    if (!address) return std::unexpected(address.error());
    // This comes after the restore, so that it works on the index the restore left in the folder
    // and not on the earlier one.
    if (auto s = rewriteImportedAppIndex(appID, title, about, headerID, date); !s) return std::unexpected(s.error());
    return address;
  }
  if (inspection.kind == kImportKindArchive) {
    if (auto s = extractArchiveIntoApp(appID, inspection); !s) return std::unexpected(s.error());
    if (auto s = rewriteImportedAppIndex(appID, title, about, headerID, date); !s) return std::unexpected(s.error());
    return std::string();
  }
  return fail("tipo de importação não suportado");
}

// What the caller typed wins over the file's metadata, field by field, and the file's own name is
// the last resort for the title. The app is created first and filled afterwards, using the id,
// name and description that CreateApp returned.
Result<ImportResult> ImportNewAppFile(const CatalogueContext& catalogue, BackupOperations& backups,
                                      std::string_view path, std::string_view name, std::string_view appID,
                                      std::string_view description) {
  auto inspection = inspectImportFile(path);
  if (!inspection) return std::unexpected(inspection.error());
  std::string title(trimSpace(name));
  if (title.empty()) title = trimSpace(inspection->metadata.name);
  // humanizeImportName never gives an empty text, so from here on there is a title, and the id
  // loop below has at least one candidate to use.
  if (title.empty()) title = humanizeImportName(path);
  std::string about(trimSpace(description));
  if (about.empty()) about = trimSpace(inspection->metadata.description);
  std::string id;
  // The first candidate that is not blank wins. With no id typed, metadata id "agenda" and title
  // "Minha Agenda", the id comes from "agenda".
  for (std::string_view candidate : {appID, std::string_view(inspection->metadata.appID), std::string_view(title)})
    if (!trimSpace(candidate).empty()) {
      id = normalizeIdentifier(candidate);
      break;
    }
  CatalogueOperations operations(catalogue);
  auto created = operations.CreateApp(title, id, about);
  if (!created) return std::unexpected(created.error());
  auto address = applyImportedFileToApp(catalogue, backups, created->id, created->name, created->description,
                                        *inspection);
  if (!address) {
    // An import is all or nothing: the app it began goes with it.
    if (auto removed = operations.DeleteApp(created->id); !removed)
      return fail(Error::withCause(address.error().text() + " (o app " + created->id +
                                       " criado pela importação não pôde ser removido: " + removed.error().text() + ")",
                                   address.error()));
    return std::unexpected(address.error());
  }
  return ImportResult{.app_id = created->id,
                      .app_name = created->name,
                      .source_kind = inspection->kind,
                      .restore_url = std::move(*address)};
}

Result<ImportResult> ImportFileIntoApp(const CatalogueContext& catalogue, BackupOperations& backups,
                                       std::string_view appID, std::string_view path) {
  if (!catalogue.db) return fail(databaseClosedError());
  // The lookup comes before the inspection, so an id that cannot be looked up ends the import
  // without opening the file.
  auto app = catalogue.db->getApp(normalizeIdentifier(appID));
  if (!app) return std::unexpected(app.error());
  auto inspection = inspectImportFile(path);
  if (!inspection) return std::unexpected(inspection.error());
  // The app keeps its stored id, name and description; those in the file are not taken over.
  auto address = applyImportedFileToApp(catalogue, backups, app->id, app->name, app->description, *inspection);
  if (!address) return std::unexpected(address.error());
  return ImportResult{
      .app_id = app->id, .app_name = app->name, .source_kind = inspection->kind, .restore_url = std::move(*address)};
}

// Builds the callable operations. The window and the catalogue are fetched through functions at
// each call, so an operation sees their state at that moment; the captured shared pointer keeps
// the backup operations alive as long as the list.
std::vector<Operation> importOperationList(std::function<WindowShell*()> shell,
                                           std::function<CatalogueContext()> catalogue,
                                           std::shared_ptr<BackupOperations> backups) {
  constexpr auto locked = Management::Locked;
  return {
      fn("SelectImportFile",
         [shell]() -> Result<std::string> {
           auto* window = shell();
           if (!window) return fail("janela indisponível");
           return SelectImportFile(*window);
         },
         locked),
      fn("InspectImportFile",
         [catalogue](std::string path) -> Result<ImportPreview> {
           auto c = catalogue();
           if (!c.db) return fail(databaseClosedError());
           return InspectImportFile(*c.db, path);
         }),
      fn("ImportNewAppFile",
         [catalogue, backups](std::string path, std::string name, std::string appID, std::string description) {
           return ImportNewAppFile(catalogue(), *backups, path, name, appID, description);
         },
         locked),
      fn("ImportFileIntoApp",
         [catalogue, backups](std::string appID, std::string path) {
           auto imported = ImportFileIntoApp(catalogue(), *backups, appID, path);
           // A backup's data is still to come through its restore page, which reloads them when done.
           if (imported && imported->restore_url.empty()) backups->ReloadAppWindows(imported->app_id);
           return imported;
         },
         locked),
  };
}

}  // namespace quorvel
