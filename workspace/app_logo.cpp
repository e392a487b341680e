/*
 * Turns an image file into an app's logo: the file is measured, read, decoded and resized, then
 * written as a PNG and an icon in the app folder. ConfigureAppLogo puts a file dialog in front of
 * saveAppLogo, which also works alone with a known path.
 */
#include "workspace/app_logo.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/logo_image.h"

namespace quorvel {
namespace {

constexpr int kLogoBound = 512;
constexpr int kIconBound = 256;
// Far past any real photo; a larger file is not read into memory at all.
constexpr std::uintmax_t kMaxImageFileBytes = 256u << 20;

}  // namespace

Result<std::string> saveAppLogo(std::string_view appID, std::string_view imagePath) {
  auto dir = ensureAppDir(appID);
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path source(std::string(trimSpace(imagePath)));
  std::error_code ec;
  // A failed size query is let through, and the read below then decides. A file of exactly the
  // limit is still accepted.
  if (auto size = std::filesystem::file_size(source, ec); !ec && size > kMaxImageFileBytes)
    return fail(std::string(kUnreadableImageText));
  auto bytes = readFile(source);
  if (!bytes) return std::unexpected(bytes.error());
  // Decoding comes before both writes, so an unreadable image never replaces a file.
  auto image = decodeImage(*bytes);
  if (!image) return std::unexpected(image.error());
  const RgbaImage logo = resizeImageToFit(*image, kLogoBound);
  const auto logoPath = *dir / "logo.png";
  if (auto s = writePNGFile(logoPath, logo); !s) return std::unexpected(s.error());
  // The icon comes from the 512 image, not the source, as the two files must agree.
  if (auto s = writeICOFile(*dir / "logo.ico", resizeImageToFit(logo, kIconBound)); !s)
    return std::unexpected(s.error());
  return logoPath.string();
}

Result<std::string> ConfigureAppLogo(Database& db, WindowShell& window, std::string_view appID) {
  const std::string id = normalizeIdentifier(appID);
  // An unknown app is refused before the user is asked to pick anything.
  if (auto app = db.getApp(id); !app) return std::unexpected(app.error());
  FileDialogOptions options{
      .title = "Selecionar imagem de logo",
      .defaultDirectory = "",
      .defaultFilename = "",
      .filters = {{"Imagens", "*.png;*.jpg;*.jpeg;*.gif"},
                  {"PNG", "*.png"},
                  {"JPEG", "*.jpg;*.jpeg"},
                  {"GIF", "*.gif"},
                  {"Todos os arquivos", "*.*"}},
  };
  auto chosen = window.openFile(options);
  if (!chosen) return chosen;
  const auto path = trimSpace(*chosen);
  // Returned as a success, so callers must tell an empty path from a saved logo.
  if (path.empty()) return std::string();
  return saveAppLogo(id, path);
}

}  // namespace quorvel
