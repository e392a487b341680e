#pragma once
// The files the program keeps in a data-server app's folder: the data API, its
// stub, the router every request of the PHP server passes through, and the
// access rules for web servers that read them. A file of the user's (one
// without the program's marker) is never touched.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/catalogue/database.h"

namespace quorvel {

namespace fs = std::filesystem;

fs::path dataServerAPIDir(std::string_view appID);
fs::path dataServerBackupDir(std::string_view appID);
fs::path dataServerAPIPath(std::string_view appID);
fs::path dataServerIndexPath(std::string_view appID);
fs::path dataServerRouterPath(std::string_view appID);

// The API, its stub and the router each exist as files.
bool dataServerAPIFilesPrepared(std::string_view appID);

// Reads the password from the app's notes, then writes every managed file.
Status ensureDataServerAPIFiles(Database& db, std::string_view appID);
// The managed files in order, stopping at the first error. An unchanged
// password keeps the hash already in the API file, so the file is not
// rewritten under a running server at every preparation.
Status ensureDataServerAPIFilesWithPassword(std::string_view appID, std::string_view password);

// The upgrade rule: missing or an older managed version (a marker of the
// family) is written whole, through a temporary file and a rename; the same
// bytes or a file without any marker stay.
Status writeDataServerAPIFile(const fs::path& path, std::string_view bytes);
Status writeDataServerManagedFile(const fs::path& path, std::string_view bytes);
// Writes only when nothing (file or folder) is at the path.
Status writeFileIfMissing(const fs::path& path, std::string_view bytes);

// The API text with the password's stored form (a bcrypt hash, or '').
std::string renderDataServerAPI(std::string_view storedPassword);
// The router script, the same for every PHP app the program serves.
std::string dataServerRouterScript();
// Text as a PHP single-quoted literal, quotes included.
std::string phpSingleQuotedLiteral(std::string_view text);
// The stored form in an API text that this program wrote, or empty.
std::string storedAccessPasswordOf(std::string_view apiText);

}  // namespace quorvel
