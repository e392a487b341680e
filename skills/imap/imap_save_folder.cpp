/*
 * Turns the folder text of a request into an absolute path and accepts it only in the home or
 * downloads folder, off hidden folders and off the system folder. resolveSaveFolder judges the
 * path before it need exist; checkOpenSaveFolder passes the path behind an open descriptor through
 * the same allowed(), so both give one verdict for one place.
 */
#include "skills/imap/imap_save_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "base/identifier.h"
#include "base/paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside =
    "target_dir fora das pastas permitidas: use uma pasta dentro da pasta pessoal (~) ou de Downloads, fora de pastas "
    "ocultas e da pasta de sistema do Quorvel";

// The path with every link of the part that exists followed; the rest as written.
fs::path realOf(const fs::path& p) {
  std::error_code ec;
  auto real = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

// `p` lies in `base` (or is it), with no hidden folder on the way from it.
bool insideVisible(const fs::path& base, const fs::path& p) {
  if (base.empty()) return false;
  // Compares whole path components, so /home/u2 is not inside /home/u. For /home/u/Docs/.x the
  // iterator q stops at Docs, and the dot test sees only Docs and .x, not the parts of the base.
  auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  if (b != base.end()) return false;
  return std::none_of(q, p.end(), [](const fs::path& part) { return part.string().starts_with('.'); });
}

bool inside(const fs::path& base, const fs::path& p) {
  if (base.empty()) return false;
  auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

Status allowed(const fs::path& real, const SaveFolderPlaces& places) {
  // The system folder is tested first because it may itself lie in the home folder, where the next
  // test would accept it.
  const fs::path system = realOf(places.systemFolder);
  if (!places.systemFolder.empty() && inside(system, real)) return fail(std::string(kOutside), ErrorKind::Denied);
  if (insideVisible(realOf(places.home), real) || insideVisible(realOf(places.downloads), real)) return ok();
  return fail(std::string(kOutside), ErrorKind::Denied);
}

bool windowsPath(std::string_view text) {
  const bool drive = text.size() >= 2 && text[1] == ':' &&
                     ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  return drive || text.find('\\') != std::string_view::npos;
}

}  // namespace

SaveFolderPlaces systemSaveFolderPlaces() {
  // Without a home folder there is no download folder either: nowhere to save.
  fs::path home = userHomeDir();
  return {home, home.empty() ? fs::path() : userDownloadsDir(), productSysDir()};
}

Result<fs::path> resolveSaveFolder(std::string_view targetDir, const SaveFolderPlaces& places) {
  const std::string text = trimmed(targetDir);
  fs::path folder;
  if (text.empty()) {
    folder = places.downloads;
  } else if (windowsPath(text)) {
    return fail(fmt::format("target_dir com caminho do Windows não é aceito neste computador: {}", text),
                ErrorKind::Invalid);
  } else if (text == "~" || text.starts_with("~/")) {
    if (places.home.empty()) return fail("pasta pessoal desconhecida para target_dir", ErrorKind::NotFound);
    // "~" gives an empty rest and "~/a" gives "a"; the min keeps substr within a text of one
    // character.
    folder = places.home / text.substr(std::min<std::size_t>(text.size(), 2));
  } else if (text.front() == '/') {
    folder = text;
  } else {
    return fail(fmt::format("target_dir deve ser uma pasta completa, começando por / ou ~: {}", text),
                ErrorKind::Invalid);
  }
  folder = folder.lexically_normal();
  // A trailing slash leaves an empty last component, which parent_path drops: /home/u/x/ becomes
  // /home/u/x. The root stays as it is.
  if (folder.has_filename() == false && folder != folder.root_path()) folder = folder.parent_path();
  // The verdict is on the path with its links followed, while the caller gets the folder as
  // written.
  if (auto s = allowed(realOf(folder), places); !s) return fail(s.error());
  return folder;
}

Status checkOpenSaveFolder(int folderFd, const SaveFolderPlaces& places) {
  std::string link(4096, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(folderFd);
  ssize_t n = ::readlink(self.c_str(), link.data(), link.size());
  if (n <= 0) return fail(systemError(errno));
  // readlink writes no terminating NUL, so its count sets the length.
  link.resize(static_cast<std::size_t>(n));
  return allowed(fs::path(link), places);
}

}  // namespace quorvel
