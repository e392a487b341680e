#pragma once
// The data root, its folders, app folders and the rules for what lives in them.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

namespace fs = std::filesystem;

// $HOME, else the account's home folder; empty when neither is known.
fs::path userHomeDir();
// $APPDATA when set, else $XDG_DATA_HOME, else ~/.local/share (not created).
fs::path roamingAppDataDir();
// The user's download folder: XDG_DOWNLOAD_DIR (user-dirs.dirs, then the
// environment), else ~/Downloads; created when missing. Without a home folder, the data root.
fs::path downloadsDir();
// Where that download folder is, not created; empty without a home folder.
fs::path userDownloadsDir();
// Set once, before any folder is used, when the executable carries a distribution.
void setDataRootOverride(fs::path root);
// The data root and its two top folders, created when missing (failures show up
// later). The data root is made 0700: below it live the catalogue, every app
// and the web storage, none of which other users of the machine may read.
fs::path productRootDir();
fs::path productSysDir();
fs::path productAppsDir();
// The web view's storage (cookies, IndexedDB, local storage) in "sys", 0700.
fs::path productWebStorageDir();
// At start: the data root and the web storage folder lose the group's and
// others' rights. One line per path that had any, for the log.
std::vector<std::string> tightenDataRoot();
// The app folder of the normalised id; not created.
fs::path appDir(std::string_view appID);
// Normalises and validates the id and creates its folder (0755).
Result<fs::path> ensureAppDir(std::string_view appID);

// "index.html", else "index.php", each only when a regular file; else empty.
fs::path renderableAppEntryPath(const fs::path& folder);
bool dirHasPHPAppEntry(const fs::path& folder);
// renderableAppEntryPath of the app folder, else its (missing) "index.html".
fs::path appIndexPath(std::string_view appID);

// The last element of a path taken from outside, or empty when none is usable.
std::string safeFileName(std::string_view text);

// The program's own folders inside an app folder: never served, never copied
// into a version, never written by an import or a restore.
inline constexpr std::array<std::string_view, 3> kReservedAppFolders = {"backup", "versoes", ".quorvel"};
bool isReservedAppFolder(std::string_view name);
// A reserved folder, or "api", which a version restore leaves as it is.
bool isReservedAppEntry(std::string_view name);
// Deletes every entry but the reserved ones; a missing folder is fine.
Status removeAppContent(const fs::path& folder);
// Whether the folder holds anything but "backup", "versoes" and ".quorvel".
bool appHasContentForSnapshot(const fs::path& folder);

// mkdir -p with mode 0755 for every folder it creates.
Status makeDirs(const fs::path& dir);
// As makeDirs, the last folder made 0700.
Status makePrivateDirs(const fs::path& dir);
// Takes the group's and others' rights away; true when there were any. A
// missing path changes nothing.
Result<bool> makePrivate(const fs::path& path);
// Creates the file empty with mode 0600 when missing, else makePrivate.
Status ensurePrivateFile(const fs::path& file);

}  // namespace quorvel
