/*
 * Lists what a distribution's archive will hold, without reading any file's content.
 * payloadEntries puts the manifest first and then lets walk go down the app folder, appending to
 * one shared list. Each folder is read completely and sorted before its children are handled, so
 * the order does not depend on how the disk lists them.
 */
#include "distribution/payload_entries.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/paths.h"
#include "base/zip_names.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// A database's side file, whose database lies beside it.
bool isDatabaseSideFile(const fs::path& file) {
  static constexpr std::array<std::string_view, 3> kSuffixes = {"-wal", "-shm", "-journal"};
  const std::string name = file.filename().string();
  for (std::string_view suffix : kSuffixes) {
    // A file named just "-wal" has no base name left and is kept as an ordinary file.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    std::error_code ec;
    const fs::path base = file.parent_path() / name.substr(0, name.size() - suffix.size());
    // "data.db-wal" is a side file only if "data.db" is a regular file beside it; a link of that
    // name does not count, as links are not packed.
    if (fs::is_regular_file(fs::symlink_status(base, ec))) return true;
  }
  return false;
}

Error walkError(const fs::path& where, const std::error_code& ec) { return systemError(ec.value()).wrap(where.string()); }

Status walk(const fs::path& folder, const std::string& prefix, bool top, std::vector<PayloadEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(walkError(folder, ec));
  std::vector<fs::path> children;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(walkError(folder, ec));
    children.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the error shows
  // up here. Without this test a partly read folder would pass as complete.
  if (ec) return fail(walkError(folder, ec));
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& child : children) {
    const std::string leaf = child.filename().native();
    // Only directly below the app folder: the same name deeper down is packed like any other.
    if (top && isReservedAppFolder(leaf)) continue;
    const fs::file_status st = fs::symlink_status(child, ec);
    if (ec) return fail(walkError(child, ec));
    const std::string name = prefix + zipStorableName(leaf);
    if (fs::is_directory(st)) {
      // Added before its content, so a folder precedes what it holds and an empty one is kept too.
      // "img" under "app/" gives "app/img/", which is then the prefix for its children.
      out.push_back({PayloadEntry::Kind::Folder, name + "/", {}});
      if (Status s = walk(child, name + "/", false, out); !s) return s;
    } else if (fs::is_regular_file(st) && !isDatabaseSideFile(child)) {
      out.push_back({PayloadEntry::Kind::File, name, child});
    }
  }
  return ok();
}

}  // namespace

Result<std::vector<PayloadEntry>> payloadEntries(const fs::path& appFolder) {
  std::vector<PayloadEntry> out;
  out.push_back({PayloadEntry::Kind::Manifest, "manifest.json", {}});
  if (Status s = walk(appFolder, "app/", true, out); !s) return fail(s.error());
  return out;
}

}  // namespace quorvel
