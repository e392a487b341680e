/*
 * Turns an app's logo into icon resources and writes them into an executable. A PNG is first
 * wrapped as a one-image icon file, so both logo formats pass through the same parser, which
 * splits the file into one resource per image plus a group that refers to them by id. The
 * resources then go through one begin, update and commit sequence. For a distribution this happens
 * on a temporary copy, and a failure yields the base bytes together with the error.
 */
#include "distribution/executable_icon.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "base/file_io.h"
#include "base/icon_file.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kIcoHeaderSize = 6;
constexpr std::size_t kIcoEntrySize = 16;
// Beyond this many images the ids 100 + i no longer fit in 16 bits.
constexpr std::uint32_t kMaxIconImages = 0xffffu - kFirstIconResourceID + 1;

std::unexpected<Error> invalidIcon() { return fail(std::string(kInvalidIconFileText), ErrorKind::Invalid); }

// A folder of the user's own (0700, random name) under the system's temporary folder.
Result<fs::path> makePrivateTempFolder() {
  std::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec);
  if (ec) return fail(systemError(ec.value()).wrap("pasta temporária"));
  return makeOwnedTempDir(parent, "quorvel-dist-icon-");
}

// The resource update takes a path and not bytes, hence the write, update and read back. `out` is
// assigned only once all three have succeeded.
Status applyThroughCopy(const fs::path& file, std::string_view base, const fs::path& appFolder,
                        ExecutableResources& resources, std::string& out) {
  if (auto written = writeFile(file, base, 0644); !written) return written;
  if (auto applied = applyAppIconToExecutable(file, appFolder, resources); !applied) return applied;
  auto back = readFile(file);
  if (!back) return std::unexpected(back.error());
  out = std::move(*back);
  return {};
}

}  // namespace

Result<std::string> icoFromPNG(std::string_view png) {
  auto size = pngHeaderSize(png);
  if (!size) return std::unexpected(size.error());
  // The directory entry holds the length in 32 bits.
  if (png.size() > 0xffffffffu) return invalidIcon();
  return icoFileBytes(png, size->width, size->height);
}

Result<std::vector<ExecutableResource>> iconResources(std::string_view ico) {
  // The header is three little-endian 16-bit fields: a reserved 0, the type, where 1 means icon,
  // and the image count. The size test comes first so that the reads stay within the data.
  if (ico.size() < kIcoHeaderSize || readLE(ico, 0, 2) != 0 || readLE(ico, 2, 2) != 1) return invalidIcon();
  const std::uint32_t count = readLE(ico, 4, 2);
  // With the largest count allowed, 65436, the last image gets id 100 + 65435 = 65535, which still
  // fits the 16-bit id.
  if (count == 0 || count > kMaxIconImages) return invalidIcon();
  // Three images, for example, need 6 + 16 × 3 = 54 bytes before any image data.
  const std::uint64_t directoryEnd = kIcoHeaderSize + std::uint64_t{kIcoEntrySize} * count;
  if (ico.size() < directoryEnd) return invalidIcon();

  std::vector<ExecutableResource> out;
  out.reserve(count + 1);
  // The group starts with the icon file's own 6-byte header, as both formats share it, count
  // included.
  ExecutableResource group{kIconGroupResourceType, kIconGroupResourceID, kIconResourceLanguage,
                           std::string(ico.substr(0, kIcoHeaderSize))};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = kIcoHeaderSize + kIcoEntrySize * i;
    const std::uint64_t length = readLE(ico, entry + 8, 4);
    const std::uint64_t offset = readLE(ico, entry + 12, 4);
    // Both values come from 32-bit fields but are held in 64 bits, so their sum cannot wrap round
    // and slip under the file size.
    if (length == 0 || offset + length > ico.size()) return invalidIcon();
    const auto id = static_cast<std::uint16_t>(kFirstIconResourceID + i);
    out.push_back({kIconResourceType, id, kIconResourceLanguage,
                   std::string(ico.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)))});
    // A group entry is the file's entry with the last field changed: the first 12 bytes stay, and
    // the 4-byte file offset gives way to the 2-byte id of the image's resource. Each entry thus
    // shrinks from 16 to 14 bytes.
    group.data.append(ico.substr(entry, 12));
    putLE(group.data, id, 2);
  }
  out.push_back(std::move(group));
  return out;
}

Status applyExecutableIconData(const fs::path& executable, std::string_view ico, ExecutableResources& resources) {
  auto layout = iconResources(ico);
  if (!layout) return std::unexpected(layout.error());
  if (auto begun = resources.begin(executable); !begun) return begun;
  for (const auto& r : *layout) {
    // One refused resource drops the whole update, so a group is never committed without its
    // images.
    if (auto updated = resources.update(r.type, r.id, r.language, r.data); !updated) {
      resources.discard();
      return updated;
    }
  }
  if (auto committed = resources.commit(); !committed) {
    resources.discard();
    return committed;
  }
  return {};
}

Status applyExecutableIcon(const fs::path& executable, const fs::path& ico, ExecutableResources& resources) {
  auto bytes = readFile(ico);
  if (!bytes) return std::unexpected(bytes.error());
  return applyExecutableIconData(executable, *bytes, resources);
}

Status applyAppIconToExecutable(const fs::path& executable, const fs::path& appFolder,
                                ExecutableResources& resources) {
  // An existing logo.ico settles the choice: when it turns out damaged, its error is returned and
  // logo.png is not tried.
  if (distributionFileExists(appFolder / "logo.ico"))
    return applyExecutableIcon(executable, appFolder / "logo.ico", resources);
  if (!distributionFileExists(appFolder / "logo.png")) return fail(std::string(kLogoNotFoundText), ErrorKind::NotFound);
  auto png = readFile(appFolder / "logo.png");
  if (!png) return std::unexpected(png.error());
  auto ico = icoFromPNG(*png);
  if (!ico) return std::unexpected(ico.error());
  return applyExecutableIconData(executable, *ico, resources);
}

bool distributionHasAppIcon(const fs::path& appFolder) {
  return distributionFileExists(appFolder / "logo.ico") || distributionFileExists(appFolder / "logo.png");
}

PreparedExecutable prepareDistributionBaseExecutable(std::string_view base, const fs::path& appFolder,
                                                     ExecutableResources& resources) {
  // The result for each path without an icon. Its error stays empty when the app simply has no
  // logo, which tells that case apart from a failed attempt.
  PreparedExecutable plain{std::string(base), false, std::nullopt};
  if (!distributionHasAppIcon(appFolder)) return plain;
  auto folder = makePrivateTempFolder();
  if (!folder) {
    plain.error = folder.error();
    return plain;
  }
  std::string bytes;
  auto done = applyThroughCopy(*folder / "base.exe", base, appFolder, resources, bytes);
  // Removed before the outcome is looked at, so success and failure both clean up. The bytes are
  // already in memory by then, and a failed removal is ignored.
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (!done) {
    plain.error = done.error();
    return plain;
  }
  return {std::move(bytes), true, std::nullopt};
}

}  // namespace quorvel
