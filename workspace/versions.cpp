/*
 * Copies an app folder's content into version folders and brings a copy back, with plain folders
 * and files as the whole record: nothing is cached between calls. A version's name carries its
 * moment, so the list is dated and sorted from names, while the observation sits in a small JSON
 * file beside the copied content. The operations of the screen normalize the app id and clean the
 * version name before they build a path. A restore depends on its order: check the version, save
 * the present content as a new version, empty the app folder, then copy.
 */
#include "workspace/versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "workspace/folder_copy.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A snapshot's target lies inside the folder being copied, so this set has to cover "versoes";
// otherwise a version would take in the earlier ones and itself.
const std::set<std::string> kSnapshotSkip(kReservedAppFolders.begin(), kReservedAppFolders.end());

// An entry that exists but cannot be examined, for example for lack of permission, does not count
// as missing, so readVersionSource can still report the real error. A link to nothing does count.
bool isMissing(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

// A failed lookup reads as false, so callers treat an unreachable path like an absent folder.
bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The seconds of the stored stamp with one leading zero dropped: 07 gives 7, 00 gives 0.
std::string secondsSuffix(Clock::time_point at) {
  // The seconds are taken by position, characters 17 and 18, so this depends on the fixed width of
  // storedStamp. A text shorter than 17 characters would make substr throw.
  auto secs = storedStamp(at).substr(17, 2);
  if (secs.starts_with('0')) secs.erase(0, 1);
  return secs;
}

// Creates the version folder under the first free name: the minute stamp,
// then with the seconds, then with a counter after those.
Result<std::string> createVersionFolder(const fs::path& versionsDir, Clock::time_point at) {
  const std::string stamp = fileStampOf(at);
  const std::string withSeconds = stamp + "-" + secondsSuffix(at);
  // Snapshots taken at 14:07:09 on one day try "2026-03-05-14-07", then "2026-03-05-14-07-9", then
  // "2026-03-05-14-07-9-2", and so on up to "-9-999".
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = attempt == 0   ? stamp
                       : attempt == 1 ? withSeconds
                                      : withSeconds + "-" + std::to_string(attempt);
    auto dir = versionsDir / name;
    // mkdir fails on any existing entry of that name, so an earlier version
    // can never receive a second snapshot's files.
    if (::mkdir(dir.c_str(), 0755) == 0) return name;
    // Only a taken name is worth another attempt; a missing parent or a full disk would fail the
    // same way under the next name.
    if (errno != EEXIST) return fail("mkdir " + dir.string() + ": " + std::strerror(errno));
  }
  return fail("não foi possível escolher um nome livre para a versão em " + versionsDir.string());
}

// Indexes without a bounds check: the caller must have made sure that the text reaches past the
// largest position.
bool digitsAt(std::string_view s, std::initializer_list<size_t> at) {
  return std::all_of(at.begin(), at.end(), [&](size_t k) { return s[k] >= '0' && s[k] <= '9'; });
}

// "2026-03-05-14-07" and its suffixed forms give "05/03/2026 14:07"; other
// names give an empty text.
std::string shownStampOfName(std::string_view name) {
  // The length comes first because the checks below index up to position 15. A longer name needs a
  // dash right after the minute, so "2026-03-05-14-07-9" passes and "2026-03-05-14-075" does not.
  if (name.size() < 16 || (name.size() > 16 && name[16] != '-')) return {};
  for (size_t k : {4, 7, 10, 13})
    if (name[k] != '-') return {};
  if (!digitsAt(name, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15})) return {};
  return std::string(name.substr(8, 2)) + "/" + std::string(name.substr(5, 2)) + "/" +
         std::string(name.substr(0, 4)) + " " + std::string(name.substr(11, 2)) + ":" +
         std::string(name.substr(14, 2));
}

// The moment of the snapshot comes from the name: the folder's modification
// time moves whenever an observation is written into it. Folders not named by
// a snapshot fall back on that time.
std::string createdAtOf(const fs::path& dir, std::string_view name) {
  if (auto shown = shownStampOfName(name); !shown.empty()) return shown;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  return formatBrazilianDateTime(Clock::from_time_t(st.st_mtim.tv_sec));
}

// An empty result must be refused here: joined to "versoes" it would name that folder itself, and
// DeleteVersion would then remove all the versions at once.
Result<std::string> safeVersionName(std::string_view versionName) {
  auto name = safeFileName(versionName);
  if (name.empty()) return fail("versão inválida");
  return name;
}

}  // namespace

// The JSON library finds both overloads by argument-dependent lookup, so they must stay in
// VersionInfo's namespace. A field added to one belongs in the other too, or the two forms of the
// entry drift apart.
void to_json(OrderedJson& j, const VersionInfo& v) {
  j = OrderedJson{{"name", v.name},
                  {"created_at", v.created_at},
                  {"path", v.path},
                  {"observation", v.observation},
                  {"has_source", v.has_source}};
}

void to_json(Json& j, const VersionInfo& v) {
  j = Json{{"name", v.name},
           {"created_at", v.created_at},
           {"path", v.path},
           {"observation", v.observation},
           {"has_source", v.has_source}};
}

fs::path versionsDirPath(std::string_view appID) { return appDir(appID) / "versoes"; }

// A name that cleans to nothing yields the "versoes" folder, so callers that change or remove
// files go through safeVersionName first.
fs::path versionDirPath(std::string_view appID, std::string_view versionName) {
  return versionsDirPath(appID) / safeFileName(versionName);
}

fs::path versionIndexPath(std::string_view appID, std::string_view versionName) {
  return versionDirPath(appID, versionName) / "index.html";
}

std::string readVersionMeta(const fs::path& versionDir) {
  auto text = readFile(versionDir / kVersionMetaFile);
  if (!text) return {};
  auto json = parseJson(*text);
  if (!json || !json->is_object()) return {};
  VersionMeta meta;
  auto it = json->find("observation");
  // The type is checked before get, which throws on a mismatch; a file holding {"observation": 5}
  // thus reads as having no observation.
  if (it == json->end() || !it->is_string()) return {};
  meta.observation = it->get<std::string>();
  return std::string(trimSpace(meta.observation));
}

Status writeVersionMeta(const fs::path& versionDir, std::string_view observation) {
  auto path = versionDir / kVersionMetaFile;
  VersionMeta meta{std::string(trimSpace(observation))};
  if (meta.observation.empty()) {
    std::error_code ec;
    // Removing a file that is not there is no error, so clearing an observation that was never set
    // succeeds.
    fs::remove(path, ec);
    if (ec) return fail("remove " + path.string() + ": " + ec.message());
    return ok();
  }
  return writeFile(path, dumpJsonIndented(OrderedJson{{"observation", meta.observation}}), 0644);
}

Result<std::string> readVersionSource(std::string_view appID, std::string_view versionName) {
  auto id = normalizeIdentifier(appID);
  auto name = safeFileName(versionName);
  fs::path path = name.empty() ? appIndexPath(id) : versionIndexPath(id, name);
  auto text = readFile(path);
  if (!text) {
    // Only a missing file gets the friendly texts below; other read failures keep their own error.
    if (!isMissing(path)) return std::unexpected(text.error());
    return fail(name.empty() ? "a versão atual ainda não possui index.html"
                             : "a versão selecionada não possui index.html");
  }
  return text;
}

Result<std::string> createVersionSnapshotWithObservation(std::string_view appID, std::string_view observation,
                                                         Clock::time_point at) {
  auto dir = ensureAppDir(appID);
  if (!dir) return std::unexpected(dir.error());
  // An empty name is a success without a version, not a failure. RestoreVersion relies on this to
  // restore into an app folder that has nothing to save.
  if (!appHasContentForSnapshot(*dir)) return std::string();
  auto versionsDir = *dir / "versoes";
  if (auto s = makeDirs(versionsDir); !s) return std::unexpected(s.error());
  auto name = createVersionFolder(versionsDir, at);
  if (!name) return name;
  auto target = versionsDir / *name;
  // Links stay out of the version; the server never served them, and no one
  // is told here (a snapshot reports nothing).
  if (auto copied = copyDir(*dir, target, kSnapshotSkip); !copied) return std::unexpected(copied.error());
  // Written after the copy, so a file of the same name that came along from the app folder is
  // replaced, or removed when the observation is empty.
  if (auto s = writeVersionMeta(target, observation); !s) return std::unexpected(s.error());
  return name;
}

Result<std::vector<VersionInfo>> ListVersions(std::string_view appID) {
  auto versionsDir = versionsDirPath(normalizeIdentifier(appID));
  std::vector<VersionInfo> out;
  std::error_code ec;
  fs::directory_iterator it(versionsDir, ec);
  if (ec) {
    // An app without a "versoes" folder simply has no versions yet.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail("open " + versionsDir.string() + ": " + ec.message());
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops by itself and
  // the error is looked at after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    // is_directory follows links, hence the second test: a link to a folder is not listed as a
    // version.
    if (!it->is_directory(typeErr) || it->is_symlink(typeErr)) continue;
    auto dir = it->path();
    auto name = dir.filename().string();
    std::error_code existsErr;
    out.push_back(VersionInfo{.name = name,
                              .created_at = createdAtOf(dir, name),
                              .path = dir.string(),
                              .observation = readVersionMeta(dir),
                              .has_source = fs::exists(fs::symlink_status(dir / "index.html", existsErr))});
  }
  if (ec) return fail("readdir " + versionsDir.string() + ": " + ec.message());
  // Names begin with year, month, day, hour and minute at fixed widths, so descending text order
  // puts a later minute first: "2026-03-05-14-08" comes before "2026-03-05-14-07".
  std::sort(out.begin(), out.end(), [](const VersionInfo& a, const VersionInfo& b) { return a.name > b.name; });
  return out;
}

Status RestoreVersion(std::string_view appID, std::string_view versionName) {
  auto id = normalizeIdentifier(appID);
  auto name = safeVersionName(versionName);
  if (!name) return std::unexpected(name.error());
  auto dir = ensureAppDir(id);
  if (!dir) return std::unexpected(dir.error());
  auto versionDir = *dir / "versoes" / *name;
  // Checked before anything is saved or removed, so an unknown version leaves the app as it was.
  if (!isDirectory(versionDir)) return fail("versão não encontrada");
  auto saved = createVersionSnapshotWithObservation(id, "Antes de restaurar a versão " + *name);
  if (!saved) return std::unexpected(saved.error());
  // From here the app folder is incomplete until the copy ends, which is why the save above must
  // have succeeded. The removal has to spare "versoes", since the copy reads from it.
  if (auto s = removeAppContent(*dir); !s) return s;
  // The observation describes the version, not the app, so its file stays behind.
  auto copied = copyDir(versionDir, *dir, {std::string(kVersionMetaFile)});
  if (!copied) return std::unexpected(copied.error());
  return ok();
}

Status DeleteVersion(std::string_view appID, std::string_view versionName) {
  auto id = normalizeIdentifier(appID);
  auto name = safeVersionName(versionName);
  if (!name) return std::unexpected(name.error());
  auto versionDir = versionDirPath(id, *name);
  std::error_code ec;
  // remove_all reports no error for a path that does not exist, so deleting a version twice
  // succeeds both times.
  fs::remove_all(versionDir, ec);
  if (ec) return fail("remove " + versionDir.string() + ": " + ec.message());
  return ok();
}

Status SetVersionObservation(std::string_view appID,
                             std::string_view versionName, std::string_view observation) {
  auto id = normalizeIdentifier(appID);
  auto name = safeVersionName(versionName);
  if (!name) return std::unexpected(name.error());
  auto versionDir = versionDirPath(id, *name);
  // Without this check, clearing the observation of an unknown version would pass as a success.
  if (!isDirectory(versionDir)) return fail("versão não encontrada");
  return writeVersionMeta(versionDir, observation);
}

Result<std::string> GetVersionSource(std::string_view appID,
                                     std::string_view versionName) {
  return readVersionSource(appID, versionName);
}

Result<std::string> SaveVersionSourceAs(WindowShell& window,
                                        std::string_view appID, std::string_view versionName) {
  // Read before the dialog opens, so the user is not asked for a file name when there is nothing
  // to save.
  auto source = readVersionSource(appID, versionName);
  if (!source) return source;
  auto name = safeFileName(versionName);
  FileDialogOptions options{
      .title = versionName.empty() ? "Salvar código-fonte da versão atual" : "Salvar código-fonte da versão",
      .defaultDirectory = "",
      .defaultFilename = (name.empty() ? std::string("versao-atual") : name) + "-index.html",
      .filters = {{"Arquivo HTML", "*.html;*.htm"}, {"Todos os arquivos", "*.*"}},
  };
  auto chosen = window.saveFile(options);
  if (!chosen) return chosen;
  std::string path(trimSpace(*chosen));
  if (path.empty()) return std::string();
  // A dot counts as an extension only in the last path component: "/tmp/v1.2/copia" has its last
  // dot at 7 and its last separator at 9, so it becomes "/tmp/v1.2/copia.html", while
  // "/tmp/copia.txt" stays.
  auto lastSeparator = path.find_last_of("/\\");
  auto lastDot = path.rfind('.');
  if (lastDot == std::string::npos || (lastSeparator != std::string::npos && lastDot < lastSeparator))
    path += ".html";
  if (auto s = writeFile(path, *source, 0644); !s) return std::unexpected(s.error());
  return path;
}

Status OpenVersionsFolder(DesktopOpener& opener, std::string_view appID) {
  auto dir = versionsDirPath(normalizeIdentifier(appID));
  if (auto s = makeDirs(dir); !s) return s;
  return opener.openPath(dir);
}

}  // namespace quorvel
