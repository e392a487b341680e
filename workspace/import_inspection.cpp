/*
 * Reads a chosen file and works out what an import of it would do, without writing anything.
 * inspectImportFile picks an inspector by extension and, for a ZIP, by whether backup metadata is
 * among its entries; each inspector returns the kind, the entry page's text and the metadata
 * found. The ZIP paths work on the list from listImportEntries, where each entry has its stored
 * name and a normalized one. The import uses the inspection directly, including the archive root,
 * while buildImportPreview turns it into what the user confirms, with a free id looked up in the
 * catalogue.
 */
#include "workspace/import_inspection.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/ascii.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/zip_failure.h"
#include "base/zip_names.h"
#include "workspace/backup_archive.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Kept in lower case, because it is compared with a lowercased file name.
constexpr std::string_view kPHPDistManifest = "quorvel-phpdist.json";

// The extension in lower case with its dot, or empty. A dot before the last slash belongs to a
// folder: "my.app/page" has no extension, "my.app/Page.HTML" gives ".html".
std::string extensionOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return lowerASCII(path.substr(dot));
}

std::string_view lastElement(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The relative path of a name below a root it starts with, less one leading "/".
std::string_view relativeTo(std::string_view name, std::string_view root) {
  // substr throws when its start lies past the end, so a name shorter than the root is cut at its
  // own length and gives an empty path.
  std::string_view rest = name.substr(std::min(root.size(), name.size()));
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// Fills what the three inspectors share; metadata and the archive root stay at their defaults for
// the caller to set.
ImportInspection inspection(const std::string& path, std::string_view kind, std::string content) {
  ImportInspection out;
  out.sourcePath = path;
  out.kind = kind;
  out.content = std::move(content);
  return out;
}

Result<ImportInspection> inspectHTMLImportFile(const std::string& path) {
  auto text = readFile(fs::path(path));
  if (!text) return std::unexpected(text.error());
  auto out = inspection(path, kImportKindHTML, std::move(*text));
  // Parsed from the stored content, since the text read above has been moved into it.
  out.metadata = parseImportHTMLMetadata(out.content);
  return out;
}

// Takes the page and the manifest's id in one pass over the entries, in whatever order they come.
// The page is required and the manifest is not; of "index.html" and "app/index.html" the one
// listed first is used.
Result<ImportInspection> inspectBackupImportFile(const std::string& path) {
  auto reader = ZipReader::openChosen(path);
  if (!reader) return std::unexpected(reader.error());
  auto entries = listImportEntries(reader->get());
  if (!entries) return std::unexpected(entries.error());
  std::string manifestID;
  std::optional<std::string> page;
  for (const auto& e : *entries) {
    if (e.stored == kBackupMetaEntry && manifestID.empty()) {
      auto text = readZipTextFile(reader->get(), e);
      if (!text) return std::unexpected(text.error());
      // A manifest that does not parse only loses its id.
      if (auto json = parseJson(*text); json && json->is_object()) {
        auto it = json->find("app_id");
        // The type is tested before the value is taken, since get throws on a number or null.
        if (it != json->end() && it->is_string() && !trimSpace(it->get<std::string>()).empty())
          manifestID = normalizeIdentifier(it->get<std::string>());
      }
    } else if ((e.stored == "index.html" || e.stored == "app/index.html") && !page) {
      auto text = readZipTextFile(reader->get(), e);
      if (!text) return std::unexpected(text.error());
      page = std::move(*text);
    }
  }
  if (!page || trimSpace(*page).empty()) return fail("o ZIP selecionado não contém app/index.html");
  auto out = inspection(path, kImportKindBackup, std::move(*page));
  out.metadata = parseImportHTMLMetadata(out.content);
  // The id in the page's header has precedence; the manifest's only fills a gap.
  if (out.metadata.appID.empty()) out.metadata.appID = manifestID;
  return out;
}

// A missing key and a value that is not a string both give an empty text, so the caller has a
// single case to handle.
std::string jsonText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
}

// An archive without a manifest is normal and gives empty metadata. A manifest that is there but
// cannot be read, parsed or taken as an object fails the inspection, unlike a backup's, where bad
// JSON only loses the id.
Result<AppImportMetadata> readArchiveManifestMetadata(zip_t* archive, const std::vector<ImportEntry>& entries) {
  AppImportMetadata out;
  // The match is on the last path element in any letter case, so the manifest may lie in any
  // folder; the first in archive order is used.
  auto match = std::find_if(entries.begin(), entries.end(), [](const ImportEntry& e) {
    return lowerASCII(lastElement(e.name)) == kPHPDistManifest;
  });
  if (match == entries.end()) return out;
  auto text = readZipTextFile(archive, *match);
  if (!text) return std::unexpected(text.error());
  auto json = parseJson(*text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return fail(match->name + ": o manifesto não é um objeto JSON");
  out.name = jsonText(*json, "name");
  out.description = jsonText(*json, "description");
  const std::string id = jsonText(*json, "app_id");
  if (!id.empty()) out.appID = normalizeIdentifier(id);
  out.date = jsonText(*json, "date");
  // "updated_at" is read only when "date" is missing, blank or not a string.
  if (out.date.empty()) out.date = jsonText(*json, "updated_at");
  out.found = !out.name.empty() || !out.description.empty() || !out.appID.empty() || !out.date.empty();
  return out;
}

// Chooses per field, not per source: a header with a name but no date keeps its name and takes the
// manifest's date. A field that is only spaces counts as missing.
AppImportMetadata mergeImportMetadata(const AppImportMetadata& header, const AppImportMetadata& manifest) {
  auto pick = [](const std::string& a, const std::string& b) {
    return trimSpace(a).empty() ? trimmed(b) : a;
  };
  return AppImportMetadata{.name = pick(header.name, manifest.name),
                           .description = pick(header.description, manifest.description),
                           .appID = pick(header.appID, manifest.appID),
                           .date = pick(header.date, manifest.date),
                           .found = header.found || manifest.found};
}

Result<ImportInspection> inspectArchiveImportFile(const std::string& path) {
  auto reader = ZipReader::openChosen(path);
  if (!reader) return std::unexpected(reader.error());
  auto entries = listImportEntries(reader->get());
  if (!entries) return std::unexpected(entries.error());
  // The root found here travels in the inspection to extractArchiveIntoApp, which cuts it from the
  // entry names, so the page chosen here becomes the app's own index.html.
  auto picked = findArchiveRootAndIndex(*entries);
  if (!picked) return std::unexpected(picked.error());
  auto page = readZipTextFile(reader->get(), picked->index);
  if (!page) return std::unexpected(page.error());
  auto manifest = readArchiveManifestMetadata(reader->get(), *entries);
  if (!manifest) return std::unexpected(manifest.error());
  auto out = inspection(path, kImportKindArchive, std::move(*page));
  out.archiveRoot = picked->root;
  out.metadata = mergeImportMetadata(parseImportHTMLMetadata(out.content), *manifest);
  return out;
}

}  // namespace

OrderedJson toJson(const ImportPreview& p) {
  return OrderedJson{{"source_path", p.source_path}, {"source_kind", p.source_kind},
                     {"name", p.name},               {"description", p.description},
                     {"app_id", p.app_id},           {"date", p.date},
                     {"has_metadata", p.has_metadata}, {"needs_confirmation", p.needs_confirmation},
                     {"message", p.message}};
}

// Archives may store backslashes as separators; "css\a.css" becomes "css/a.css", so the code that
// works on the name can look for "/" alone.
std::string zipEntryName(std::string_view stored) {
  std::string name = trimmed(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

Result<std::vector<ImportEntry>> listImportEntries(zip_t* archive) {
  // Names without the UTF-8 mark come converted from CP437.
  ZipEntryRules rules;
  rules.guessNames = true;
  auto entries = listZipEntries(archive, rules);
  if (!entries) return fail(entries.error().wrap("zip"));
  std::vector<ImportEntry> out;
  out.reserve(entries->size());
  for (auto& z : *entries) {
    ImportEntry e;
    e.index = z.index;
    e.stored = z.name;
    e.name = zipEntryName(z.name);
    // Tested on the normalized name, so a folder stored as "img\" is recognized too.
    e.folder = e.name.ends_with('/');
    // The move comes last because the index and name are read from the same object above.
    e.zip = std::move(z);
    out.push_back(std::move(e));
  }
  return out;
}

// Either of the two metadata entries is enough to treat a ZIP as a backup rather than as an
// archive.
bool zipHasBackupMetadata(const std::vector<ImportEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const ImportEntry& e) { return e.name == kBackupMetaEntry || e.name == kBackupExportEntry; });
}

// The root search, the page search and the extraction all ask this, so they agree on which entries
// count. A folder entry has no content of its own to write.
bool zipEntryIsRelevantArchiveFile(const ImportEntry& e) {
  return !e.folder && !e.name.empty() && e.name != kBackupMetaEntry && e.name != kBackupExportEntry;
}

// The longest common prefix of the names, cut back to its last slash. "site/index.html" and
// "site/img/a.png" share "site/i", which gives "site/"; "blog/a" and "blog2/b" share "blog", which
// has no slash and gives an empty root. A single file gives its own folder.
std::string archiveCommonRoot(const std::vector<ImportEntry>& entries) {
  std::optional<std::string> common;
  for (const auto& e : entries) {
    if (!zipEntryIsRelevantArchiveFile(e)) continue;
    if (!common) {
      common = e.name;
      continue;
    }
    const auto diff = std::mismatch(common->begin(), common->end(), e.name.begin(), e.name.end());
    // The prefix can only shrink, so comparing each name with what is left compares it with the
    // names before it.
    common->erase(diff.first, common->end());
  }
  if (!common) return {};
  const size_t slash = common->rfind('/');
  return slash == std::string::npos ? std::string() : common->substr(0, slash + 1);
}

// Chooses the index.html nearest the common root, then the one with the shorter path, then the
// first listed. For "readme.txt", "app/index.html" and "app/docs/index.html" the common root is
// empty, the depths are 1 and 2, and the result is "app/index.html" with root "app/".
Result<ArchiveRootAndIndex> findArchiveRootAndIndex(const std::vector<ImportEntry>& entries) {
  const std::string common = archiveCommonRoot(entries);
  const ImportEntry* best = nullptr;
  std::string_view bestRel;
  for (const auto& e : entries) {
    if (!zipEntryIsRelevantArchiveFile(e)) continue;
    const std::string_view rel = relativeTo(e.name, common);
    if (lastElement(rel) != "index.html") continue;
    const auto depth = std::count(rel.begin(), rel.end(), '/');
    const auto bestDepth = std::count(bestRel.begin(), bestRel.end(), '/');
    if (!best || depth < bestDepth || (depth == bestDepth && rel.size() < bestRel.size())) {
      best = &e;
      bestRel = rel;
    }
  }
  if (!best) return fail("o ZIP selecionado não contém index.html");
  std::string root = common;
  // A page below the common root moves the root down to its folder; a page directly in it leaves
  // the root as it is.
  if (bestRel != "index.html") root = best->name.substr(0, best->name.rfind('/') + 1);
  return ArchiveRootAndIndex{.root = std::move(root), .index = *best};
}

// Pages and manifests are read whole into memory, so the read is given kZipTextLimit; files being
// extracted are streamed instead.
Result<std::string> readZipTextFile(zip_t* archive, const ImportEntry& entry) {
  return readZipEntry(archive, entry.index, entry.name, kZipTextLimit);
}

Result<ImportInspection> inspectImportFile(std::string_view path) {
  const std::string source = trimmed(path);
  if (source.empty()) return fail("arquivo não informado");
  const std::string ext = extensionOf(source);
  if (ext == ".html" || ext == ".htm" || ext == ".php") return inspectHTMLImportFile(source);
  if (ext != ".zip") return fail("formato não suportado. Selecione um arquivo HTML, PHP ou ZIP");
  bool backup = false;
  {
    // The block ends this reader before the chosen inspector opens the same file again.
    auto reader = ZipReader::openChosen(source);
    if (!reader) return std::unexpected(reader.error());
    auto entries = listImportEntries(reader->get());
    if (!entries) return std::unexpected(entries.error());
    backup = zipHasBackupMetadata(*entries);
  }
  return backup ? inspectBackupImportFile(source) : inspectArchiveImportFile(source);
}

// Makes a title from a file name: "/tmp/meu-app_v2.html" gives "meu app v2". Only the last
// extension goes, and a name with nothing left, such as ".zip", gets the fixed title, so the
// result is never empty.
std::string humanizeImportName(std::string_view path) {
  std::string name = trimmed(lastElement(trimSpace(path)));
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  name = trimmed(name);
  return name.empty() ? "App importado" : name;
}

// Tries the id itself, then "-2" up to "-999": with "agenda" and "agenda-2" taken it gives
// "agenda-3". Nothing is reserved, so the id is free only at the time of the lookup.
Result<std::string> suggestAvailableImportID(Database& db, std::string_view id) {
  const std::string base = normalizeIdentifier(id);
  for (int n = 1; n <= 999; ++n) {
    const std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto taken = db.appExists(candidate);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return candidate;
  }
  return fail("não foi possível sugerir um id_app disponível");
}

// Collects each gap or clash as an issue while still filling every field it can with a fallback,
// so the user can correct a complete form. One issue is enough to ask for confirmation.
Result<ImportPreview> buildImportPreview(Database& db, const ImportInspection& inspection) {
  const AppImportMetadata& m = inspection.metadata;
  ImportPreview p;
  p.source_path = inspection.sourcePath;
  p.source_kind = inspection.kind;
  p.name = trimmed(m.name);
  if (p.name.empty()) p.name = humanizeImportName(inspection.sourcePath);
  p.description = trimmed(m.description);
  p.date = resolveImportDate(m.date);
  p.has_metadata = m.found;

  std::vector<std::string> issues;
  // Tests the metadata and not p.name, which already holds the fallback made from the file name.
  if (trimSpace(m.name).empty()) issues.emplace_back("nome não encontrado nos metadados");
  if (p.description.empty()) issues.emplace_back("descrição não encontrada nos metadados");
  std::string check = m.appID;
  if (check.empty()) {
    issues.emplace_back("id_app não encontrado nos metadados");
    // Without an id the name stands in for it, so the lookup and the suggestion below always have
    // something to work on.
    check = normalizeIdentifier(p.name);
  }
  auto taken = db.appExists(check);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) issues.emplace_back("o id_app informado já existe");
  // Runs whether or not the id is taken: a free one comes back normalized, a taken one with a
  // number added.
  auto id = suggestAvailableImportID(db, check);
  if (!id) return std::unexpected(id.error());
  p.app_id = std::move(*id);

  p.needs_confirmation = !issues.empty();
  if (p.needs_confirmation) {
    p.message = "Revise os dados antes de importar: ";
    // The separator goes before each issue but the first, so two issues read "a; b" before the
    // final full stop.
    for (size_t k = 0; k < issues.size(); ++k) p.message += (k ? "; " : "") + issues[k];
    p.message += ".";
  } else if (p.source_kind == kImportKindBackup) {
    p.message = "Backup identificado. O app será importado e os dados do backup serão restaurados.";
  } else if (p.source_kind == kImportKindArchive) {
    p.message = "Pacote ZIP identificado. O app será importado com os arquivos do pacote.";
  } else {
    p.message = "Metadados identificados no arquivo. O app pode ser importado diretamente.";
  }
  return p;
}

// The inspected content is dropped after the preview; the import later reads the file again from
// its path.
Result<ImportPreview> InspectImportFile(Database& db, std::string_view path) {
  auto inspection = inspectImportFile(path);
  if (!inspection) return std::unexpected(inspection.error());
  return buildImportPreview(db, *inspection);
}

}  // namespace quorvel
