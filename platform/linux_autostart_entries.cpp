/*
 * Keeps autostart entries as plain files in the user's folder. Each operation first checks the
 * bare name, then works out the folder again from the environment, so the object holds no state
 * and a changed variable takes effect at the next call.
 */
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file_io.h"
#include "platform/autostart_entries.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

fs::path autostartFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  // With HOME unset or empty this gives /.config/autostart.
  return fs::path(home && *home ? home : "/") / ".config" / "autostart";
}

// The name comes from a manifest: it must stay a file of the folder.
Status checkBareName(std::string_view file) {
  // A "/" could lead out of the folder, and an absolute name would replace it when joined; a zero
  // byte would cut the name short in the system call.
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string_view::npos ||
      file.find('\0') != std::string_view::npos)
    return fail("nome de entrada de início automático inválido", ErrorKind::Invalid);
  return ok();
}

class LinuxAutostartEntries final : public AutostartEntries {
 public:
  fs::path folder() const override { return autostartFolder(); }

  Result<std::optional<std::string>> read(std::string_view file) override {
    if (auto s = checkBareName(file); !s) return fail(s.error());
    const fs::path path = autostartFolder() / file;
    std::error_code ec;
    // Looks at the link itself: a dangling link counts as present and goes on to readFile.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
    auto text = readFile(path);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  Status write(std::string_view file, std::string_view text) override {
    if (auto s = checkBareName(file); !s) return s;
    const fs::path dir = autostartFolder();
    std::error_code ec;
    // A folder that already exists sets no error.
    fs::create_directories(dir, ec);
    if (ec) return fail(systemError(ec.value()).wrap("não foi possível criar " + dir.string()));
    return writeFileAtomic(dir / file, text, 0644);
  }

  Status remove(std::string_view file) override {
    if (auto s = checkBareName(file); !s) return s;
    const fs::path path = autostartFolder() / file;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec.value() != ENOENT) return fail(systemError(ec.value()).wrap("não foi possível remover " + path.string()));
    return ok();
  }
};

}  // namespace

AutostartEntries& systemAutostartEntries() {
  static LinuxAutostartEntries entries;
  return entries;
}

}  // namespace quorvel
