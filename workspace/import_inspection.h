#pragma once
// Looking at a file before it becomes an app or an app's new content: a page,
// a per-app backup archive or any other ZIP holding a web app. Reads only.
#include <zip.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/zip_reader.h"
#include "core/catalogue/database.h"
#include "workspace/metadata_header.h"

namespace quorvel {

inline constexpr std::string_view kImportKindHTML = "html";
inline constexpr std::string_view kImportKindBackup = "backup";
inline constexpr std::string_view kImportKindArchive = "archive";

struct ImportInspection {
  std::string sourcePath;  // trimmed
  std::string kind;
  std::string content;  // the page that becomes the entry file
  AppImportMetadata metadata;  // found: the header (or, in archives, the manifest) gave a value
  std::string archiveRoot;  // archive kind: empty or ending in "/"
};

struct ImportPreview {
  std::string source_path;
  std::string source_kind;
  std::string name;
  std::string description;
  std::string app_id;
  std::string date;
  bool has_metadata = false;
  bool needs_confirmation = false;
  std::string message;
};
OrderedJson toJson(const ImportPreview& preview);

// One entry of an archive as the inspection and the extraction see it.
struct ImportEntry {
  ZipEntry zip;
  zip_uint64_t index = 0;
  std::string stored;  // the name as the archive holds it
  std::string name;    // trimmed, "\" turned into "/"
  bool folder = false;
};
std::string zipEntryName(std::string_view stored);
Result<std::vector<ImportEntry>> listImportEntries(zip_t* archive);
bool zipHasBackupMetadata(const std::vector<ImportEntry>& entries);
// A file entry that is not one of the backup's own top-level records.
bool zipEntryIsRelevantArchiveFile(const ImportEntry& entry);
std::string archiveCommonRoot(const std::vector<ImportEntry>& entries);

struct ArchiveRootAndIndex {
  std::string root;
  ImportEntry index;
};
Result<ArchiveRootAndIndex> findArchiveRootAndIndex(const std::vector<ImportEntry>& entries);

// An entry read whole as text, capped (kZipTextLimit) so a ZIP bomb cannot
// exhaust memory.
Result<std::string> readZipTextFile(zip_t* archive, const ImportEntry& entry);

Result<ImportInspection> inspectImportFile(std::string_view path);

// The name made from a file name: "controle_de-estoque.html" -> "controle de estoque".
std::string humanizeImportName(std::string_view path);
// The id, or id-2 ... id-999, that no catalogue app has.
Result<std::string> suggestAvailableImportID(Database& db, std::string_view id);
Result<ImportPreview> buildImportPreview(Database& db, const ImportInspection& inspection);

// The inspection and its preview, as the front end asks for them.
Result<ImportPreview> InspectImportFile(Database& db, std::string_view path);

}  // namespace quorvel
