/*
 * Finds the user's desktop folder and installs launcher files. The folder comes from
 * user-dirs.dirs when its desktop line is usable, else it is Desktop under the home folder, and it
 * is created if missing. Installing writes the text, makes the file executable and then asks gio
 * to mark it, in that order, since the later steps need the file in place.
 */
#include "platform/linux_desktop_shortcuts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"

namespace quorvel {

namespace {

std::filesystem::path homeDir() {
  // An unset or empty HOME gives "/", so callers never join onto an empty path.
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::filesystem::path configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules require an absolute path here, so a relative value is ignored.
  if (xdg && *xdg == '/') return xdg;
  return homeDir() / ".config";
}

}  // namespace

std::optional<std::filesystem::path> desktopDirFromUserDirs(std::string_view text,
                                                            const std::filesystem::path& home) {
  while (!text.empty()) {
    auto line = text.substr(0, text.find('\n'));
    // The last line may have no newline; min keeps the extra one from passing the end.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("XDG_DESKTOP_DIR=")) continue;
    auto value = line.substr(std::string_view("XDG_DESKTOP_DIR=").size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string path;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash yields the character after it, so a\"b becomes a"b.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      path += value[i];
    }
    if (path == "$HOME") return home;
    // With home /home/u, "$HOME/Mesa" gives /home/u/Mesa; 6 is the length of "$HOME/".
    if (path.starts_with("$HOME/")) return home / path.substr(6);
    if (path.starts_with('/')) return std::filesystem::path(path);
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::filesystem::path> LinuxDesktopShortcuts::desktopDir() {
  auto home = homeDir();
  std::filesystem::path dir = home / "Desktop";
  // An unreadable file or unusable line is no error: the default stays.
  if (auto dirs = readFile(configHome() / "user-dirs.dirs")) {
    if (auto chosen = desktopDirFromUserDirs(*dirs, home)) dir = *chosen;
  }
  if (auto made = makeDirs(dir); !made) return fail(made.error());
  return dir;
}

Status LinuxDesktopShortcuts::installLauncher(const std::filesystem::path& file, std::string_view text) {
  if (auto written = writeFileAtomic(file, text, 0755); !written) return written;
  // The atomic write honours the umask; the launcher must be executable whatever it is.
  if (::chmod(file.c_str(), 0755) != 0) return fail("chmod " + file.string() + ": " + std::strerror(errno));
  // GNOME's desktop icons run a launcher only once it is marked trusted;
  // desktops without GIO metadata need nothing more, so a failure here is no error.
  ProcessRun run{.exe = "gio",
                 .args = {"set", "-t", "string", file.string(), "metadata::trusted", "true"},
                 .deadline = std::chrono::seconds(5),
                 .mergeOutput = true};
  (void)launcher_.runWithDeadline(run);
  return ok();
}

DesktopShortcuts& systemDesktopShortcuts() {
  // The launcher is built first and, being referenced here, is destroyed after this object.
  static LinuxDesktopShortcuts shortcuts(systemProcessLauncher());
  return shortcuts;
}

}  // namespace quorvel
