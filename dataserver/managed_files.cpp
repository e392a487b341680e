/*
 * Puts the PHP files and access rules of a data-server app in place and renews them later. The
 * password becomes a stored form, that form is filled into the API text, and the write first looks
 * at what is on disk. The API and the router are replaced only when the existing text is
 * recognized as the program's; the stub and the .htaccess files are written once and then left
 * alone. The API file is also where the password hash is kept, so it is read back before it may be
 * replaced.
 */
#include "dataserver/managed_files.h"

#include <array>
#include <span>
#include <system_error>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/resources.h"
#include "dataserver/access_password.h"

namespace quorvel {

namespace {

constexpr std::string_view kPasswordPlaceholder = "__QUORVEL_ACCESS_PASSWORD__";
// Must match the declaration in the API text down to the last space, because the reader expects
// the opening quote right behind it. If the two drift apart, the stored hash is not found and each
// preparation makes a new one.
constexpr std::string_view kPasswordConstant = "const QUORVEL_ACCESS_PASSWORD = ";

constexpr std::string_view kIndexStub = "<?php\nrequire __DIR__ . DIRECTORY_SEPARATOR . 'api.php';\n";
constexpr std::string_view kAPIAccessRules =
    "Options -Indexes\n"
    "<FilesMatch \"(?i)\\.(sqlite|db|sqlite3)(-wal|-shm|-journal)?$\">\n"
    "  Require all denied\n"
    "</FilesMatch>\n"
    "<FilesMatch \"^(api|index)\\.php$\">\n"
    "  Require all granted\n"
    "</FilesMatch>\n";
constexpr std::string_view kBackupAccessRules = "Options -Indexes\nRequire all denied\n";

// A new API version must carry one of these, or the next upgrade takes the file for the user's own
// and leaves it. The entry without a version also matches the longer names that begin with it.
constexpr std::array<std::string_view, 6> kAPIMarkers = {
    "QUORVEL_DATA_SERVER_API_CORE_V6", "QUORVEL_DATA_SERVER_API_CORE_V5", "QUORVEL_DATA_SERVER_API_CORE_V4", "QUORVEL_DATA_SERVER_API_CORE_V3",
    "QUORVEL_DATA_SERVER_API_CORE", "QUORVEL_DATA_SERVER_API_V2"};
// What every API file written before the markers holds.
constexpr std::array<std::string_view, 7> kLegacyAPIFingerprint = {
    "date_default_timezone_set('America/Sao_Paulo');",
    "const QUORVEL_DB_FILE = __DIR__ . DIRECTORY_SEPARATOR . 'data.sqlite';",
    "const QUORVEL_BACKUP_DIR = __DIR__ . DIRECTORY_SEPARATOR . 'backup';",
    "if ($action === 'backup') {",
    "if ($action === 'restore') {",
    "if ($action === 'delete_backups') {",
    "Ação inválida.",
};
constexpr std::array<std::string_view, 3> kRouterMarkers = {
    "QUORVEL_DATA_SERVER_ROUTER_V1", "QUORVEL_DATA_SERVER_ROUTER_V2", "QUORVEL_DATA_SERVER_ROUTER_V3"};

bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool isManagedAPI(std::string_view text) {
  if (containsAny(text, kAPIMarkers)) return true;
  // Without a marker all the pieces must be present, since a single one could also occur in a
  // script of the user's.
  for (auto piece : kLegacyAPIFingerprint)
    if (text.find(piece) == std::string_view::npos) return false;
  return true;
}

bool isManagedRouter(std::string_view text) { return containsAny(text, kRouterMarkers); }

std::string_view embedded(std::string_view name) {
  auto text = embeddedResource(name);
  return text ? *text : std::string_view();
}

// The check in managed is applied to the text on disk, not to the new bytes. Success therefore
// does not mean that the new bytes were written: a file that is not recognized is left as it is
// and also returns ok.
Status upgradeManagedFile(const fs::path& path, std::string_view bytes, bool (*managed)(std::string_view)) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto existing = readFile(path);
    if (!existing) return fail(existing.error());
    if (*existing == bytes) return ok();
    if (!managed(*existing)) return ok();
  } else if (ec) {
    // Here it is unknown whether a file exists, so the error is returned instead of writing over
    // something unseen.
    return fail(Error(ec.message()).wrap(path.string()));
  }
  if (auto made = makeDirs(path.parent_path()); !made) return made;
  // A running PHP server may read the file at any moment: it must see the
  // old text or the new one, never a half-written one.
  return writeFileAtomic(path, bytes, 0644);
}

// The hash already stored for this password, so an unchanged password leaves
// the file's bytes unchanged; a fresh one otherwise.
Result<std::string> storedFormFor(const fs::path& apiPath, std::string_view password) {
  // No password is stored as an empty string, not as the hash of one.
  if (password.empty()) return std::string();
  std::error_code ec;
  if (fs::is_regular_file(apiPath, ec)) {
    // A file that cannot be read or is not the program's gives no hash to reuse; neither is an
    // error here, and a fresh hash follows.
    if (auto existing = readFile(apiPath); existing && isManagedAPI(*existing)) {
      auto stored = storedAccessPasswordOf(*existing);
      // Bcrypt salts each hash, so hashing the same password again gives different text; the
      // password has to be checked against the stored hash instead.
      if (accessPasswordMatches(password, stored)) return stored;
    }
  }
  return hashAccessPassword(password);
}

}  // namespace

fs::path dataServerAPIDir(std::string_view appID) { return appDir(normalizeIdentifier(appID)) / "api"; }
fs::path dataServerBackupDir(std::string_view appID) { return dataServerAPIDir(appID) / "backup"; }
fs::path dataServerAPIPath(std::string_view appID) { return dataServerAPIDir(appID) / "api.php"; }
fs::path dataServerIndexPath(std::string_view appID) { return dataServerAPIDir(appID) / "index.php"; }
// The router lies beside the "api" folder, not in it.
fs::path dataServerRouterPath(std::string_view appID) {
  return appDir(normalizeIdentifier(appID)) / "quorvel_data_server_router.php";
}

bool dataServerAPIFilesPrepared(std::string_view appID) {
  for (const auto& path : {dataServerAPIPath(appID), dataServerIndexPath(appID), dataServerRouterPath(appID)}) {
    std::error_code ec;
    // Links are followed: a link to a file counts as present, a dangling one does not.
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  }
  return true;
}

Status ensureDataServerAPIFiles(Database& db, std::string_view appID) {
  auto password = dataServerAccessPassword(db, appID);
  if (!password) return fail(password.error());
  return ensureDataServerAPIFilesWithPassword(appID, *password);
}

Status ensureDataServerAPIFilesWithPassword(std::string_view appID, std::string_view password) {
  if (auto made = makeDirs(dataServerBackupDir(appID)); !made) return made;
  const fs::path api = dataServerAPIPath(appID);
  // This must come before the API file is written, as that file holds the hash to be kept.
  auto stored = storedFormFor(api, password);
  if (!stored) return fail(stored.error());
  if (auto s = writeDataServerAPIFile(api, renderDataServerAPI(*stored)); !s) return s;
  if (auto s = writeFileIfMissing(dataServerIndexPath(appID), kIndexStub); !s) return s;
  if (auto s = writeDataServerManagedFile(dataServerRouterPath(appID), dataServerRouterScript()); !s) return s;
  if (auto s = writeFileIfMissing(dataServerAPIDir(appID) / ".htaccess", kAPIAccessRules); !s) return s;
  return writeFileIfMissing(dataServerBackupDir(appID) / ".htaccess", kBackupAccessRules);
}

Status writeDataServerAPIFile(const fs::path& path, std::string_view bytes) {
  return upgradeManagedFile(path, bytes, isManagedAPI);
}

Status writeDataServerManagedFile(const fs::path& path, std::string_view bytes) {
  return upgradeManagedFile(path, bytes, isManagedRouter);
}

Status writeFileIfMissing(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The link itself is looked at, not its target, so even a dangling link counts as something
  // there and is not written through.
  if (fs::exists(fs::symlink_status(path, ec))) return ok();
  if (auto made = makeDirs(path.parent_path()); !made) return made;
  return writeFile(path, bytes, 0644);
}

std::string phpSingleQuotedLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // In a PHP single-quoted string only the backslash and the quote need escaping: it's becomes
    // 'it\'s'.
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out + "'";
}

std::string renderDataServerAPI(std::string_view storedPassword) {
  std::string text(embedded("dataserver/php/api.php"));
  const std::string literal = phpSingleQuotedLiteral(storedPassword);
  // The search goes on behind the inserted literal, so a placeholder inside the inserted text is
  // not replaced again and the loop ends.
  for (auto at = text.find(kPasswordPlaceholder); at != std::string::npos;
       at = text.find(kPasswordPlaceholder, at + literal.size()))
    text.replace(at, kPasswordPlaceholder.size(), literal);
  return text;
}

std::string dataServerRouterScript() { return std::string(embedded("dataserver/php/router.php")); }

// Undoes phpSingleQuotedLiteral for the first such constant in the text: 'it\'s' reads as it's. As
// in PHP, a backslash before any other character stays in the value.
std::string storedAccessPasswordOf(std::string_view apiText) {
  auto at = apiText.find(kPasswordConstant);
  if (at == std::string_view::npos) return {};
  auto rest = apiText.substr(at + kPasswordConstant.size());
  if (rest.empty() || rest.front() != '\'') return {};
  std::string value;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == '\'')) {
      value += rest[++i];
    } else if (rest[i] == '\'') {
      return value;
    } else {
      value += rest[i];
    }
  }
  // The closing quote was never found, so the partial value is dropped and the text counts as
  // having no stored password.
  return {};
}

}  // namespace quorvel
