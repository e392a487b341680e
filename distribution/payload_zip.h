#pragma once
// The payload archive of a distribution, written from its entry list.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "distribution/payload_entries.h"

namespace quorvel {

// Whether the file starts with the SQLite database header.
bool isSQLiteDatabaseFile(const std::filesystem::path& file);

// A consistent copy of a database that may be open and written elsewhere,
// made through SQLite's online backup (never a byte copy, whose pages could
// come from two different moments, and whose write-ahead log stays behind).
Status snapshotDatabase(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the archive to `zipPath`: the manifest first (Deflate, zero date and
// time), folders stored without data, files deflated with their modification
// time and mode. Files holding a SQLite database are packed from a snapshot
// taken in a private scratch folder. On failure nothing is left at the path.
Status writePayloadZip(const std::filesystem::path& zipPath, const std::vector<PayloadEntry>& entries,
                       std::string_view manifestJson);

}  // namespace quorvel
