/*
 * Lists, makes, restores and deletes an app's database backups, choosing on each call between the
 * local backup folder and the app's data API. The stored settings steer that choice: list, delete
 * and open take them as an argument, as appUsesDataServerBackups returns them, while making and
 * restoring load them first. Names given by callers, and the name of a new backup, pass
 * validDataServerBackupName before they enter a path or a request.
 */
#include "dataserver/database_backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "core/catalogue/skill_catalogue.h"
#include "dataserver/data_api_client.h"
#include "dataserver/managed_files.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClientModeFolderText = "em modo cliente, os backups ficam no servidor remoto informado";
constexpr std::string_view kBadBackupAnswerText = "resposta inválida do servidor de dados";

// The ending is compared without regard to case, so "A.SQLITE" counts. The bare name ".sqlite",
// seven characters long, passes as well.
bool isDatabaseBackupName(std::string_view name) {
  const std::string lower = lowerASCII(name);
  return lower.size() >= 7 && lower.ends_with(".sqlite");
}

void sortNewestNameFirst(std::vector<DatabaseBackup>& list) {
  // Names are compared as text and the times are not looked at: "db-20240201.sqlite" comes before
  // "db-20240131.sqlite".
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
}

// Size and time of a file in the folder; false when they cannot be read.
bool describe(const fs::path& file, DatabaseBackup& out) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  out.size_bytes = static_cast<std::int64_t>(st.st_size);
  // The file's last modification stands in for its creation time.
  out.created_at = formatBrazilianDateTime(Clock::from_time_t(st.st_mtim.tv_sec));
  return true;
}

// An absent or null "backups" means an empty list, and absent or null members of an item keep
// their defaults; a member of another type fails the whole answer. Items read before the failure
// stay in the output, so the caller must discard it on an error.
Status readBackupList(const Json& answer, std::vector<DatabaseBackup>& out) {
  if (!answer.is_object()) return fail("a resposta não é um objeto");
  auto it = answer.find("backups");
  if (it == answer.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail("backups não é uma lista");
  for (const auto& item : *it) {
    if (!item.is_object()) return fail("item de backups não é um objeto");
    DatabaseBackup b;
    if (auto n = item.find("name"); n != item.end() && !n->is_null()) {
      if (!n->is_string()) return fail("name não é um texto");
      b.name = n->get<std::string>();
    }
    if (auto c = item.find("created_at"); c != item.end() && !c->is_null()) {
      if (!c->is_string()) return fail("created_at não é um texto");
      b.created_at = c->get<std::string>();
    }
    if (auto s = item.find("size_bytes"); s != item.end() && !s->is_null()) {
      // A number written with a fraction, such as 12.0, is not an integer to the JSON library and
      // is refused.
      if (!s->is_number_integer()) return fail("size_bytes não é um número inteiro");
      b.size_bytes = s->get<std::int64_t>();
    }
    out.push_back(std::move(b));
  }
  return ok();
}

// A member read as a text when present; another type is a malformed answer.
Status readText(const Json& answer, const char* key, std::string& out) {
  if (!answer.is_object()) return fail("a resposta não é um objeto");
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(std::string(key) + " não é um texto");
  out = it->get<std::string>();
  return ok();
}

}  // namespace

OrderedJson toJson(const DatabaseBackup& b) {
  OrderedJson j;
  j["name"] = b.name;
  j["created_at"] = b.created_at;
  j["size_bytes"] = b.size_bytes;
  return j;
}

std::string validDataServerBackupName(std::string_view name) {
  // Cleaning comes first, so the ending is tested on the very name that is later used.
  std::string clean = safeFileName(name);
  return isDatabaseBackupName(clean) ? clean : std::string();
}

Result<std::vector<DatabaseBackup>> listLocalDataServerBackups(std::string_view appID) {
  std::vector<DatabaseBackup> list;
  const fs::path dir = dataServerBackupDir(appID);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // An app that has made no backup may have no folder yet, which is an empty list; other
    // failures to open it are reported.
    if (ec == std::errc::no_such_file_or_directory) return list;
    return fail("open " + dir.string() + ": " + ec.message());
  }
  for (const auto& entry : it) {
    std::error_code typeError;
    // An entry whose type cannot be read does not count as a directory and goes on to the name
    // test.
    if (entry.is_directory(typeError)) continue;
    const std::string name = entry.path().filename().string();
    if (!isDatabaseBackupName(name)) continue;
    DatabaseBackup b{.name = name, .created_at = {}, .size_bytes = 0};
    // The result is ignored on purpose of the listing: a file that cannot be read any more still
    // appears, with an empty time and size 0.
    describe(entry.path(), b);
    list.push_back(std::move(b));
  }
  sortNewestNameFirst(list);
  return list;
}

DatabaseBackupOperations::DatabaseBackupOperations(std::shared_ptr<PHPServerSlot> slot, DesktopOpener* opener)
    : slot_(std::move(slot)), opener_(opener) {}

Result<DataServerBackupUse> DatabaseBackupOperations::appUsesDataServerBackups(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto db = slot_->catalogue();
  if (!db) return fail(db.error());
  // Looked up first so that an unknown app is an error, not an app without backups.
  if (auto app = (*db)->getApp(id); !app) return fail(app.error());
  auto has = AppHasSkill(**db, slot_->deps().distribution, id, kDataServerSkill.key);
  if (!has) return fail(has.error());
  DataServerBackupUse use;
  // Without the skill the settings are not loaded; the caller gets uses = false and default
  // settings, which is not an error.
  if (!*has) return use;
  auto stored = loadStoredDataServerConfig(**db, id);
  if (!stored) return fail(stored.error());
  use.uses = true;
  use.stored = std::move(*stored);
  return use;
}

Result<std::vector<DatabaseBackup>> DatabaseBackupOperations::listDataServerBackups(std::string_view appID,
                                                                                   const DataServerConfig& stored) {
  if (stored.mode != kDataServerModeClient) return listLocalDataServerBackups(appID);
  std::vector<DatabaseBackup> list;
  // The reader fills the local list by reference, which holds because it runs before
  // callDataServerAPI returns. On an error the partly filled list is dropped.
  auto called = callDataServerAPI(
      *slot_, appID, "list_backups", Json::object(), [&list](const Json& a) { return readBackupList(a, list); },
      stored);
  if (!called) return fail(called.error());
  sortNewestNameFirst(list);
  return list;
}

Status DatabaseBackupOperations::deleteDataServerBackup(std::string_view appID, std::string_view name,
                                                       const DataServerConfig& stored) {
  // The cleaned name, not the given one, goes to the API or is joined to the folder.
  const std::string clean = validDataServerBackupName(name);
  if (clean.empty()) return fail(std::string(kInvalidDatabaseBackupText));
  if (stored.mode == kDataServerModeClient)
    // A name the server did not delete is no error: it is gone either way.
    return callDataServerAPI(*slot_, appID, "delete_backups", Json{{"files", Json::array({clean})}}, nullptr, stored);
  const fs::path file = dataServerBackupDir(appID) / clean;
  std::error_code ec;
  // The standard library reports a missing file as false without an error code, so one is supplied
  // here. Deleting a local backup twice therefore fails the second time.
  if (!fs::remove(file, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail("remove " + file.string() + ": " + ec.message());
  }
  return ok();
}

Status DatabaseBackupOperations::openDataServerBackupFolder(std::string_view appID, const DataServerConfig& stored) {
  if (stored.mode == kDataServerModeClient) return fail(std::string(kClientModeFolderText));
  const fs::path dir = dataServerBackupDir(appID);
  // The folder is created when missing, so that opening it also works before the first backup.
  if (auto made = makeDirs(dir); !made) return made;
  DesktopOpener& opener = opener_ ? *opener_ : systemDesktopOpener();
  return opener.openPath(dir);
}

Result<DatabaseBackup> DatabaseBackupOperations::CreateDataServerBackup(std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto use = appUsesDataServerBackups(id);
  if (!use) return fail(use.error());
  if (!use->uses) return fail(std::string(kNotDataServerAppText));
  std::string made;
  auto called = callDataServerAPI(
      *slot_, id, "backup", Json::object(), [&made](const Json& a) { return readText(a, "backup", made); },
      use->stored);
  if (!called) return fail(called.error());
  // The name comes from the API's answer, possibly a remote one, so it is cleaned and checked
  // before it is joined to a local path. A missing "backup" member leaves it empty and ends here
  // too.
  const std::string name = validDataServerBackupName(made);
  if (name.empty()) return fail(std::string(kBadBackupAnswerText));
  DatabaseBackup backup{.name = name, .created_at = formatBrazilianDateTime(Clock::now()), .size_bytes = 0};
  // For a local backup the file's own time and size replace the present time and the 0 set above.
  // They stay when the file cannot be read, and in client mode, where the file is on the other
  // machine.
  if (use->stored.mode != kDataServerModeClient) describe(dataServerBackupDir(id) / name, backup);
  return backup;
}

Status DatabaseBackupOperations::RestoreDataServerBackup(std::string_view appID, std::string_view name) {
  const std::string id = normalizeIdentifier(appID);
  auto use = appUsesDataServerBackups(id);
  if (!use) return fail(use.error());
  if (!use->uses) return fail(std::string(kNotDataServerAppText));
  // The name is checked before the API call, so an invalid one does not start the server.
  const std::string clean = validDataServerBackupName(name);
  if (clean.empty()) return fail(std::string(kInvalidDatabaseBackupText));
  // The data API keeps a copy of the current database before it replaces it.
  return callDataServerAPI(*slot_, id, "restore", Json{{"file", clean}}, nullptr, use->stored);
}

}  // namespace quorvel
