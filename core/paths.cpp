/*
 * Resolves where the product keeps its data and its apps, and works on names and contents inside
 * app folders. The sys and apps folders derive from productRootDir, so an override from
 * setDataRootOverride applies to both at their next lookup. These lookups create their folder but
 * ignore a failure; ensureAppDir reports one.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/identifier.h"

namespace quorvel {
namespace {

std::mutex overrideMu;
fs::path dataRootOverride;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path roamingAppDataDir() {
  if (auto v = env("APPDATA"); !v.empty()) return v;
  if (auto v = env("XDG_DATA_HOME"); !v.empty()) return v;
  return fs::path(env("HOME")) / ".local" / "share";
}

void setDataRootOverride(fs::path root) {
  std::lock_guard lock(overrideMu);
  dataRootOverride = std::move(root);
}

fs::path productRootDir() {
  fs::path root;
  {
    // The lock covers only the copy; creating folders happens outside it.
    std::lock_guard lock(overrideMu);
    root = dataRootOverride;
  }
  if (root.empty()) root = roamingAppDataDir() / "quorvel";
  (void)makeDirs(root);
  return root;
}

fs::path productSysDir() {
  auto dir = productRootDir() / "sys";
  (void)makeDirs(dir);
  return dir;
}

fs::path productAppsDir() {
  auto dir = productRootDir() / "apps";
  (void)makeDirs(dir);
  return dir;
}

// Unlike ensureAppDir, this neither validates the id nor creates the app's own folder.
fs::path appDir(std::string_view appID) { return productAppsDir() / normalizeIdentifier(appID); }

Result<fs::path> ensureAppDir(std::string_view appID) {
  auto id = normalizeIdentifier(appID);
  if (auto v = validateAppID(id); !v) return std::unexpected(v.error());
  auto dir = productAppsDir() / id;
  if (auto s = makeDirs(dir); !s) return std::unexpected(s.error());
  return dir;
}

fs::path renderableAppEntryPath(const fs::path& folder) {
  // The order decides: index.html wins when both files exist.
  for (const char* name : {"index.html", "index.php"})
    if (isRegularFile(folder / name)) return folder / name;
  return {};
}

bool dirHasPHPAppEntry(const fs::path& folder) { return isRegularFile(folder / "index.php"); }

// Without either entry file the answer is still index.html, so the path may name nothing on disk.
fs::path appIndexPath(std::string_view appID) {
  auto dir = appDir(appID);
  auto entry = renderableAppEntryPath(dir);
  return entry.empty() ? dir / "index.html" : entry;
}

// Keeps only the last path component, treating both slash kinds as separators on every platform.
// For "C:\docs\a.txt\" the trailing slash goes, then "C:", then everything up to the last
// separator, leaving "a.txt". Blank input, "." and ".." give an empty string, which callers must
// handle.
std::string safeFileName(std::string_view text) {
  std::string s(trimSpace(text));
  if (s.empty()) return {};
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) s.erase(0, 2);
  if (auto cut = s.find_last_of("/\\"); cut != std::string::npos) s.erase(0, cut + 1);
  if (s == "." || s == "..") return {};
  std::erase_if(s, [](char c) { return c == '/' || c == '\\'; });
  return s;
}

bool isReservedAppEntry(std::string_view name) {
  return name == "backup" || name == "versoes" || name == ".quorvel" || name == "api";
}

Status removeAppContent(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A missing folder has nothing to remove, so it counts as success.
    if (ec == std::errc::no_such_file_or_directory) return ok();
    return fail(ec.message());
  }
  for (const auto& entry : it) {
    if (isReservedAppEntry(entry.path().filename().string())) continue;
    fs::remove_all(entry.path(), ec);
    // The first failure stops the loop; entries removed before it stay removed.
    if (ec) return fail("remove " + entry.path().string() + ": " + ec.message());
  }
  return ok();
}

bool appHasContentForSnapshot(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    auto name = entry.path().filename().string();
    // An "api" entry counts as content here, though removeAppContent keeps it.
    if (name != "backup" && name != "versoes" && name != ".quorvel") return true;
  }
  return false;
}

Status makeDirs(const fs::path& dir) {
  if (dir.empty()) return ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + dir.string() + ": not a directory");
  }
  // Parents are made first; the comparison ends the recursion at "/", which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto s = makeDirs(dir.parent_path()); !s) return s;
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return fail("mkdir " + dir.string() + ": " + std::strerror(errno));
  return ok();
}

}  // namespace quorvel
