#include "platform/linux_desktop_opener.h"

#include <chrono>

#include "base/hex.h"
#include "base/identifier.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

constexpr auto kDBusDeadline = std::chrono::seconds(5);

fs::path cleanAbsolute(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string fileURI(const fs::path& absolutePath) {
  std::string out = "file://";
  for (unsigned char c : absolutePath.string()) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendUpperHex(out, c);
    }
  }
  return out;
}

Status LinuxDesktopOpener::openUrl(std::string_view url) {
  url = trimSpace(url);
  if (url.empty()) return fail("xdg-open: empty address");
  // xdg-open has no "--", so such a text would be read as one of its options.
  if (url.front() == '-') return fail("xdg-open: address starts with \"-\"");
  return launcher_.startDetached("xdg-open", {std::string(url)}, {});
}

Status LinuxDesktopOpener::openPath(const fs::path& path) {
  if (path.empty()) return fail("xdg-open: empty path");
  // Absolute, so it can never start with "-" either.
  return launcher_.startDetached("xdg-open", {cleanAbsolute(path).string()}, {});
}

Status LinuxDesktopOpener::revealFile(const fs::path& file) {
  if (file.empty()) return fail("reveal: empty path");
  auto target = cleanAbsolute(file);
  // Percent-encoding leaves no quote or comma, so the URI is safe inside the
  // GVariant text of gdbus and the comma-separated array of dbus-send.
  auto uri = fileURI(target);
  const ProcessRun calls[] = {
      {.exe = "gdbus",
       .args = {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                "['" + uri + "']", "''"},
       .deadline = kDBusDeadline,
       .mergeOutput = true},
      {.exe = "dbus-send",
       .args = {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"},
       .deadline = kDBusDeadline,
       .mergeOutput = true},
  };
  for (const auto& call : calls) {
    auto outcome = launcher_.runWithDeadline(call);
    if (!outcome) continue;  // that tool is not installed; try the next
    if (outcome->status()) return ok();
    break;  // the bus or the file manager said no: a second tool would hear the same
  }
  return openPath(target.parent_path());
}

DesktopOpener& systemDesktopOpener() {
  static LinuxDesktopOpener opener(systemProcessLauncher());
  return opener;
}

}  // namespace quorvel
