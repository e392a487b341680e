#pragma once
// Copying an app folder's tree, leaving out named top-level entries.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

// What a copy left out that the caller may want to tell the user about.
struct FolderCopyReport {
  std::vector<std::string> skippedLinks;  // relative paths, "/"-separated, in copy order
};

// Copies names and bytes only (no attributes, no times), streaming each file.
// Entries whose first path element is in `skipTopLevel` (exact names) are left
// out with everything below them; deeper elements are never compared.
// Symbolic links are never followed, copied or created: a link could bring
// outside content into the copy, where it would be served as the app's own.
// A link met in the target where a file or folder goes is replaced, so the
// copy never writes outside the target. Special files are passed over. The
// first failure ends the copy and what was copied stays.
Result<FolderCopyReport> copyDir(const std::filesystem::path& source, const std::filesystem::path& target,
                                 const std::set<std::string>& skipTopLevel);

// Hands every regular file below the folder to `visit` with its relative
// "/"-separated path and its bytes, in the order of a walk by name. The same
// entries as copyDir: links and special files are passed over.
Status forEachTreeFile(const std::filesystem::path& root, const std::set<std::string>& skipTopLevel,
                       const std::function<Status(const std::string& rel, std::string_view bytes)>& visit);

// The names in the folder (not "." and ".."), in byte order.
Result<std::vector<std::string>> sortedEntryNames(const std::filesystem::path& dir);

// Writes the file at the relative path (its elements, none empty, "." or "..")
// below the folder, making the folders on the way (0755) and replacing a file
// there (0666). A link on the way or in the file's place is replaced, never
// followed, so nothing outside the folder is ever written.
Status writeFileBelow(const std::filesystem::path& root, const std::vector<std::string>& elements,
                      std::string_view bytes);
// The same, the bytes handed to the sink in chunks by `produce` (a stream
// that is never held whole).
using ChunkSink = std::function<Status(std::string_view chunk)>;
Status writeFileBelow(const std::filesystem::path& root, const std::vector<std::string>& elements,
                      const std::function<Status(const ChunkSink&)>& produce);

}  // namespace quorvel
