/*
 * Resolves the folders the program works in and applies the access and naming rules for what goes
 * into them. The product folder getters build on productRootDir, so one override moves the whole
 * tree; each of them creates its folder on the way and drops the error, while ensureAppDir and the
 * functions returning a Status report it. New folders come from one recursive helper, which leaves
 * existing ones as they are, and tightenDataRoot narrows folders that were already there with
 * wider rights. The override is the one piece of shared state and sits behind a mutex.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "base/identifier.h"

namespace quorvel {
namespace {

std::mutex overrideMu;
fs::path dataRootOverride;

// An unset variable and an empty one both give an empty string, so callers only need to test
// empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

fs::path userHomeDir() {
  if (auto v = env("HOME"); !v.empty()) return v;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fallback size. The strings of `pw`
  // live in this buffer, so it must outlast the read of pw_dir.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // The call also returns 0 when the account has no entry; only a non-null `found` tells the two
  // cases apart.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

namespace {

// The value of XDG_<NAME>_DIR as user-dirs.dirs writes it: "$HOME/x" or "/x",
// double-quoted, with shell escapes. Anything else is not a usable folder.
fs::path expandUserDir(std::string_view raw, const fs::path& home) {
  std::string value;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value += raw[i];
  }
  if (value == "$HOME") return home;
  // Six characters go, the slash included: with a leading slash the right side would be absolute
  // and operator/ would throw the home folder away.
  if (value.starts_with("$HOME/")) return home.empty() ? fs::path() : home / value.substr(6);
  if (value.starts_with("/")) return value;
  return {};
}

fs::path xdgUserDir(std::string_view name, const fs::path& home) {
  fs::path config = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an unset one, as it would depend on the working
  // folder.
  if (config.empty() || !config.is_absolute()) config = home.empty() ? fs::path() : home / ".config";
  std::string key = "XDG_" + std::string(name) + "_DIR=";
  fs::path found;
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      auto text = trimSpace(line);
      // There is no break, so the last matching line wins, as it would if a shell ran the file. A
      // last line with an unusable value empties `found` again and lets the environment decide.
      if (text.starts_with(key)) found = expandUserDir(trimSpace(text.substr(key.size())), home);
    }
  }
  if (found.empty()) {
    // The file wins over the environment, as with xdg-user-dir.
    auto fromEnv = env(("XDG_" + std::string(name) + "_DIR").c_str());
    // The environment's value gets no unquoting and no $HOME expansion, so only an absolute path
    // counts here.
    if (!fromEnv.empty() && fromEnv.front() == '/') found = fromEnv;
  }
  return found;
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  // With the error code overload, a missing or unreadable path gives false instead of throwing.
  return fs::is_regular_file(p, ec);
}

// mkdir -p: the parents 0755, the folder itself with `mode`.
Status makeDirsEndingWith(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return ok();
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. One that exists keeps its mode:
  // `mode` applies to a folder made here, and the umask can still narrow it.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir " + dir.string() + ": not a directory");
  }
  // Stops at the first existing ancestor, or at a root, which is its own parent. For "/a/b/c" with
  // "/a" present, "/a/b" is made 0755 and then "c" gets `mode`.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto s = makeDirsEndingWith(dir.parent_path(), 0755); !s) return s;
  // Another process may create the folder between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail("mkdir " + dir.string() + ": " + std::strerror(errno));
  return ok();
}

}  // namespace

fs::path roamingAppDataDir() {
  if (auto v = env("APPDATA"); !v.empty()) return v;
  // The XDG rules call a relative value invalid; it would follow the working folder.
  if (auto v = env("XDG_DATA_HOME"); !v.empty() && v.front() == '/') return v;
  return userHomeDir() / ".local" / "share";
}

fs::path userDownloadsDir() {
  auto home = userHomeDir();
  auto dir = xdgUserDir("DOWNLOAD", home);
  if (dir.empty() && !home.empty() && !trimSpace(home.string()).empty()) dir = home / "Downloads";
  return dir;
}

fs::path downloadsDir() {
  auto dir = userDownloadsDir();
  if (dir.empty()) return productRootDir();
  (void)makeDirs(dir);
  return dir;
}

void setDataRootOverride(fs::path root) {
  std::lock_guard lock(overrideMu);
  dataRootOverride = std::move(root);
}

fs::path productRootDir() {
  fs::path root;
  {
    // The lock covers just the copy, so no other thread waits for the folder creation below.
    std::lock_guard lock(overrideMu);
    root = dataRootOverride;
  }
  // An override is the root itself; "quorvel" is appended only to the default location.
  if (root.empty()) root = roamingAppDataDir() / "quorvel";
  (void)makePrivateDirs(root);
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

// An existing folder keeps its mode here, even a wider one; narrowing it is left to
// tightenDataRoot.
fs::path productWebStorageDir() {
  auto dir = productSysDir() / "webview";
  (void)makePrivateDirs(dir);
  return dir;
}

std::vector<std::string> tightenDataRoot() {
  std::vector<std::string> lines;
  for (const auto& dir : {productRootDir(), productWebStorageDir()}) {
    struct stat st {};
    // The old mode must be read before makePrivate changes it, or the log line could not show it:
    // 0755 is reported as now 0700.
    const bool known = ::lstat(dir.c_str(), &st) == 0;
    auto tightened = makePrivate(dir);
    if (!tightened) lines.push_back(tightened.error().text());
    else if (*tightened && known)
      lines.push_back(fmt::format("{} was open to other users (mode {:04o}); now {:04o}", dir.string(), st.st_mode & 07777,
                                  st.st_mode & 07700));
  }
  return lines;
}

fs::path appDir(std::string_view appID) { return productAppsDir() / normalizeIdentifier(appID); }

Result<fs::path> ensureAppDir(std::string_view appID) {
  auto id = normalizeIdentifier(appID);
  // The check runs on the normalised id and before any path is built from it, so a rejected id
  // creates nothing.
  if (auto v = validateAppID(id); !v) return std::unexpected(v.error());
  auto dir = productAppsDir() / id;
  if (auto s = makeDirs(dir); !s) return std::unexpected(s.error());
  return dir;
}

fs::path renderableAppEntryPath(const fs::path& folder) {
  for (const char* name : {"index.html", "index.php"})
    if (isRegularFile(folder / name)) return folder / name;
  return {};
}

bool dirHasPHPAppEntry(const fs::path& folder) { return isRegularFile(folder / "index.php"); }

fs::path appIndexPath(std::string_view appID) {
  auto dir = appDir(appID);
  auto entry = renderableAppEntryPath(dir);
  return entry.empty() ? dir / "index.html" : entry;
}

// Trailing separators go first, since cutting after the last one would leave nothing of
// "docs/site/", which now gives "site". The drive prefix is removed on its own because "C:x.txt"
// has no separator to cut at. "/", "." and ".." all end up empty.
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

bool isReservedAppFolder(std::string_view name) {
  return std::find(kReservedAppFolders.begin(), kReservedAppFolders.end(), name) != kReservedAppFolders.end();
}

bool isReservedAppEntry(std::string_view name) { return isReservedAppFolder(name) || name == "api"; }

namespace {

// The entries of a folder, listed in full before anyone deletes among them.
std::vector<fs::path> listFolder(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::path> entries;
  fs::directory_iterator it(folder, ec), end;
  // A failed step ends the loop with `ec` set and a partial list, so callers must look at `ec`
  // before using the entries.
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  return entries;
}

}  // namespace

Status removeAppContent(const fs::path& folder) {
  std::error_code ec;
  auto entries = listFolder(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return ok();
  if (ec) return fail("open " + folder.string() + ": " + ec.message());
  for (const auto& entry : entries) {
    // Only names directly in the folder are compared; a "backup" deeper down goes with its parent.
    if (isReservedAppEntry(entry.filename().string())) continue;
    fs::remove_all(entry, ec);
    // The first failure stops the loop, and entries deleted before it stay deleted.
    if (ec) return fail("remove " + entry.string() + ": " + ec.message());
  }
  return ok();
}

// "api" counts as content here although removeAppContent keeps it. A folder that is missing or
// cannot be listed counts as having none.
bool appHasContentForSnapshot(const fs::path& folder) {
  std::error_code ec;
  auto entries = listFolder(folder, ec);
  if (ec) return false;
  for (const auto& entry : entries) {
    auto name = entry.filename().string();
    if (!isReservedAppFolder(name)) return true;
  }
  return false;
}

Status makePrivateDirs(const fs::path& dir) { return makeDirsEndingWith(dir, 0700); }

Result<bool> makePrivate(const fs::path& path) {
  struct stat st {};
  // A link is never followed: its target is not ours to change.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail("stat " + path.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return false;
  // The mask 07700 keeps the owner's rights and the special bits, so 0640 becomes 0600 and 02750
  // becomes 02700.
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
    return fail("chmod " + path.string() + ": " + std::strerror(errno));
  return true;
}

Status ensurePrivateFile(const fs::path& file) {
  // O_EXCL makes the existence check and the creation one step, so a new file has no moment with
  // wider rights. An existing link also fails with EEXIST and is then left alone by makePrivate.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return ok();
  }
  if (errno != EEXIST) return fail("open " + file.string() + ": " + std::strerror(errno));
  auto tightened = makePrivate(file);
  if (!tightened) return fail(tightened.error());
  return ok();
}

Status makeDirs(const fs::path& dir) { return makeDirsEndingWith(dir, 0755); }

}  // namespace quorvel
