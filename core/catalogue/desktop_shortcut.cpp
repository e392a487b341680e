/*
 * Builds a Desktop Entry launcher for one catalogue app. CreateDesktopShortcut is the way in: it
 * checks that the app has something to open, gathers name, executable, arguments, folder and icon
 * into a DesktopEntry, and hands the text from desktopEntryText to the platform's
 * DesktopShortcuts. Escaping runs in two layers, first for each Exec argument and then for the
 * whole value. Nothing is remembered between calls, but choosing the icon may write a file under
 * the data root.
 */
#include "core/catalogue/desktop_shortcut.h"

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/catalogue/remote_apps.h"
#include "core/launch/window_size.h"

namespace quorvel {

namespace {

// The error_code overloads keep a failed lookup from throwing. Whatever exists and is not a
// directory counts, a symbolic link being followed first.
bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
}

}  // namespace

// The escapes of string values: backslash, line breaks, tabs, and a leading blank.
std::string desktopEntryValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Only a blank at index 0 needs the escape, because readers of the format drop blanks after
      // "=": " a b" becomes "\sa b".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of Exec: in double quotes with " ` $ \ escaped, and "%" doubled
// so that it is never read as a field code.
std::string desktopExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The argument 5% $x comes out as "5%% \$x", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string sanitizeShortcutName(std::string_view name) {
  auto trimmed = trimSpace(name);
  if (trimmed.empty()) return "Quorvel";
  std::string out;
  for (char c : trimmed) {
    if (c == '\\' || c == '/' || c == ':') out += '-';
    else if (c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') continue;
    else out += c;
  }
  // The name becomes a file name, with ".desktop" and a temporary suffix while it is
  // written: cut it well below 255 bytes, never inside a character.
  if (out.size() > kMaxShortcutNameBytes) {
    // out[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back to that character's lead byte: a two-byte character at
    // 199 and 200 goes entirely, leaving 199 bytes.
    std::size_t cut = kMaxShortcutNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    // The cut can expose a blank that stood inside the longer name.
    out = std::string(trimSpace(out));
  }
  return out;
}

std::filesystem::path programIconFile() {
  auto own = embeddedProgramIcon();
  if (!own) return {};
  const auto file = productSysDir() / "quorvel.png";
  // Compares the contents, so an executable carrying a different icon replaces the file, while an
  // equal one causes no write.
  if (auto kept = readFile(file); kept && *kept == *own) return file;
  if (!writeFileAtomic(file, *own)) return {};
  return file;
}

std::vector<std::string> shortcutLaunchArguments(std::string_view appID, bool distributed) {
  if (distributed) return {};
  return {"--open-app", normalizeIdentifier(appID)};
}

std::filesystem::path appShortcutIconPath(std::string_view appID, const std::filesystem::path& executable) {
  auto folder = appDir(appID);
  for (const char* name : {"logo.png", "logo.ico"}) {
    if (isFile(folder / name)) return folder / name;
  }
  if (auto beside = resolveMainRuntimeIconPathFromDir(executable.parent_path()); !beside.empty()) return beside;
  return programIconFile();
}

std::string desktopEntryText(const DesktopEntry& entry) {
  std::string exec = desktopExecArgument(entry.executable.string());
  for (const auto& arg : entry.args) exec += " " + desktopExecArgument(arg);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + desktopEntryValue(entry.name) + "\n";
  // The second layer doubles the backslashes of the first: the argument a$b is "a\$b" after
  // quoting and "a\\$b" in the file. A reader undoes them in the opposite order.
  text += "Exec=" + desktopEntryValue(exec) + "\n";
  text += "Path=" + desktopEntryValue(entry.workdir.string()) + "\n";
  if (!entry.icon.empty()) text += "Icon=" + desktopEntryValue(entry.icon.string()) + "\n";
  text += "Terminal=false\n";
  return text;
}

Status CreateDesktopShortcut(Database& db, const DistributionRuntime* distribution, DesktopShortcuts& shortcuts,
                             const std::function<Result<std::filesystem::path>()>& executablePath,
                             std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  auto app = db.getApp(id);
  if (!app) return fail(app.error());
  auto remote = remoteAppURL(&db, id);
  if (!remote) return fail(remote.error());
  // A remote app needs no local page; only an app without an address must have an entry file in
  // its folder.
  if (remote->empty() && renderableAppEntryPath(appDir(id)).empty()) {
    return fail("este app ainda não tem index.html ou index.php");
  }
  auto exe = executablePath();
  if (!exe) return fail(exe.error());

  DesktopEntry entry{.name = sanitizeShortcutName(app->name),
                     .executable = *exe,
                     .args = shortcutLaunchArguments(id, distribution != nullptr),
                     .workdir = exe->parent_path(),
                     .icon = appShortcutIconPath(id, *exe)};
  auto desktop = shortcuts.desktopDir();
  if (!desktop) return fail(desktop.error());
  // The cleaned name serves as both the file name and the Name value.
  return shortcuts.installLauncher(*desktop / (entry.name + ".desktop"), desktopEntryText(entry));
}

}  // namespace quorvel
