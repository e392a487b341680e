/*
 * Asks xdg-mime which desktop entry handles plain text, looks that id up in the XDG application
 * folders and starts the entry found on the file. The id comes from another program's output, so
 * its spelling is checked before it is joined to a folder path. An empty path from the lookup
 * becomes an error for the caller.
 */
#include "browser/text_viewer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/identifier.h"
#include "platform/process.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string cannot be built from a null pointer, so an unset variable reads as empty.
  return v ? v : "";
}

// A desktop id as the specification spells one; anything else is not looked up.
bool plainDesktopID(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.front() == '.' || !id.ends_with(".desktop")) return false;
  // A slash fails here, so the id stays one file name inside the folder: "a/b.desktop" is refused,
  // "org.x-y.desktop" passes.
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// The user's own folder comes first, so its entry wins over a system one with the same id.
std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> out;
  std::string home = env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset.
  if (home.empty() || home.front() != '/') home = env("HOME").empty() ? "" : env("HOME") + "/.local/share";
  if (!home.empty()) out.push_back(fs::path(home) / "applications");
  std::string dirs = env("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  // Cuts at each colon and keeps absolute pieces: "/a::b" gives "/a", "" and "b", and only "/a" is
  // kept. The last piece has no colon, so the end is clipped to the length and the next start lies
  // past it, which ends the loop.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / "applications");
    start = end + 1;
  }
  return out;
}

}  // namespace

fs::path findDesktopEntry(std::string_view desktopID) {
  if (!plainDesktopID(desktopID)) return {};
  for (const auto& folder : applicationFolders()) {
    std::error_code ec;
    const fs::path entry = folder / desktopID;
    // With the error code a folder that cannot be read counts as a miss instead of throwing.
    if (fs::is_regular_file(entry, ec)) return entry;
  }
  return {};
}

Status openInTextViewer(ProcessLauncher& launcher, const fs::path& file) {
  auto query = launcher.runWithDeadline(
      ProcessRun{.exe = "xdg-mime", .args = {"query", "default", "text/plain"}, .deadline = 5s, .outputLimit = 4096});
  if (!query) return fail(query.error());
  // The launch can succeed and the tool still fail, so its own status is checked apart from the
  // launch error.
  if (auto s = query->status(); !s) return fail(s.error().wrap("xdg-mime"));
  const std::string id(trimSpace(query->out));
  // Empty output gives an empty id, which the lookup refuses, so it ends in the same error as an
  // entry not found.
  const fs::path entry = findDesktopEntry(id);
  if (entry.empty()) return fail("nenhum programa de texto encontrado para abrir " + file.string());
  return launcher.startDetached("gio", {"launch", entry.string(), file.string()}, file.parent_path());
}

}  // namespace quorvel
