/*
 * Builds a new catalogue app from an existing one: checks that change nothing come first, then the
 * creation, then notes, skills, files and the entry file's header. The order matters because a
 * failure after the creation is undone by removing the new folder and row whole. The file copy can
 * also be called by itself, and then it undoes nothing on failure.
 */
#include "workspace/app_duplication.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "core/catalogue/catalogue_texts.h"
#include "core/catalogue/skill_catalogue.h"
#include "workspace/folder_copy.h"
#include "workspace/metadata_header.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kNotDuplicated(kReservedAppFolders.begin(), kReservedAppFolders.end());

// Missing, or an empty folder: what the duplication then finds in it is its own.
Result<bool> holdsNothing(const fs::path& dir) {
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link counts as something held, even
  // one to an empty folder.
  const auto status = fs::symlink_status(dir, ec);
  // Tested before the error code, which a missing path may set as well.
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) return fail("stat " + dir.string() + ": " + ec.message());
  if (status.type() != fs::file_type::directory) return false;
  const bool empty = fs::is_empty(dir, ec);
  if (ec) return fail("open " + dir.string() + ": " + ec.message());
  return empty;
}

// Stops at the first failure with the earlier notes already added; the caller removes the new app
// in that case.
Status copyNotesAndSkills(Database& db, const std::string& sourceID, const std::string& newID) {
  auto notes = db.listRequirements(sourceID);
  if (!notes) return std::unexpected(notes.error());
  for (const auto& note : *notes)
    if (auto added = db.addRequirement(newID, trimSpace(note.content)); !added) return std::unexpected(added.error());
  auto skills = db.listAppSkills(sourceID);
  if (!skills) return std::unexpected(skills.error());
  return db.replaceAppSkills(newID, normalizeSkillKeys(*skills));
}

}  // namespace

Status duplicateCurrentAppFiles(std::string_view sourceID, std::string_view newID) {
  const fs::path source = appDir(sourceID);
  std::error_code ec;
  // Unlike the check on the new folder, this follows links, so a source folder reached through one
  // is accepted.
  const auto status = fs::status(source, ec);
  if (status.type() == fs::file_type::not_found) return ok();
  if (ec) return fail("stat " + source.string() + ": " + ec.message());
  if (status.type() != fs::file_type::directory) return fail("a pasta do app de origem é inválida");
  if (!appHasContentForSnapshot(source)) return ok();
  // Made only now, so a source with nothing to copy creates no folder here.
  auto target = ensureAppDir(newID);
  if (!target) return std::unexpected(target.error());
  if (auto copied = copyDir(source, *target, kNotDuplicated); !copied) return std::unexpected(copied.error());
  return ok();
}

Result<ManagedApp> DuplicateApp(const CatalogueContext& catalogue, std::string_view sourceID, std::string_view name,
                                std::string_view newID) {
  if (!catalogue.db) return fail(databaseClosedError());
  Database& db = *catalogue.db;
  const std::string from = normalizeIdentifier(sourceID);
  const std::string to = normalizeIdentifier(newID);
  const std::string newName(trimSpace(name));
  if (newName.empty()) return fail("nome obrigatório");
  // Compared after normalizing, so two spellings of one id count as the same app.
  if (from == to) return fail("o id_app duplicado deve ser diferente do app de origem");
  auto source = db.getApp(from);
  if (!source) return std::unexpected(source.error());
  // A note of an older catalogue past the bound would fail the copy half-way.
  auto notes = db.listRequirements(from);
  if (!notes) return std::unexpected(notes.error());
  // Trimmed as the copy trims it, so the text checked is the text that will be stored.
  for (const auto& note : *notes)
    if (auto fits = checkRequirementContent(trimSpace(note.content)); !fits) return std::unexpected(fits.error());

  // The new app's folder is removed whole on a failure, so it must not hold
  // anything the user had before. A taken id is left to the creation's own text.
  auto taken = db.appExists(to);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) {
    auto fresh = holdsNothing(appDir(to));
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) return fail("a pasta do novo app já existe e contém arquivos: " + appDir(to).string());
  }

  CatalogueOperations operations(catalogue);
  auto created = operations.CreateApp(newName, to, source->description);
  // Outside the undo below: this function has added nothing of its own yet.
  if (!created) return created;

  // Run on the spot, so that each failing step returns to the single undo below.
  auto filled = [&]() -> Status {
    if (auto s = copyNotesAndSkills(db, from, created->id); !s) return s;
    if (auto s = duplicateCurrentAppFiles(from, created->id); !s) return s;
    // Without an entry page there is no header to rewrite, and the copy is complete.
    if (renderableAppEntryPath(appDir(created->id)).empty()) return ok();
    return rewriteImportedAppIndex(created->id, newName, source->description, created->id,
                                   fileStamp().substr(0, 10));
  }();
  if (!filled) {
    std::error_code ec;
    fs::remove_all(appDir(created->id), ec);
    (void)db.deleteApp(created->id);
    // The caller gets the error that caused the undo; the results of the two removals are not
    // reported.
    return std::unexpected(filled.error());
  }
  return created;
}

}  // namespace quorvel
