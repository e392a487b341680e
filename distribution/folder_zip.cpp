/*
 * Packs a folder tree into a zip, with entries in name order at each level. The old archive is
 * removed first, then the tree is walked recursively into a writer that is closed on success and
 * discarded when the walk fails. When the zip is to lie inside the packed folder, it is built
 * beside that folder and moved in at the end, so the walk never meets its own output.
 */
#include "distribution/folder_zip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "base/identifier.h"
#include "base/paths.h"
#include "base/zip_names.h"
#include "base/zip_writer.h"
#include "distribution/output_folder.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

Error pathError(const fs::path& where, const std::error_code& ec) { return systemError(ec.value()).wrap(where.string()); }

Status addTree(ParallelZipWriter& zip, const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  std::vector<fs::path> children;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(pathError(folder, ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(pathError(folder, ec));
    children.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one, so the loop stops as if the listing
  // were complete. This check keeps a partly read folder from being packed as a whole one.
  if (ec) return fail(pathError(folder, ec));
  // Directory listings come in no set order; sorting by the raw name bytes makes the entry order
  // repeatable.
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  const ZipEntryAttributes folderAttributes{.mtime = std::nullopt, .zeroTime = true, .unixMode = std::nullopt};
  for (const fs::path& child : children) {
    struct stat st {};
    // lstat does not follow links, so links, like sockets and devices, match neither branch below
    // and are left out.
    if (::lstat(child.c_str(), &st) != 0) return fail(systemError(errno).wrap("stat " + child.string()));
    const std::string name = prefix + zipStorableName(child.filename().native());
    if (S_ISDIR(st.st_mode)) {
      // The folder gets an entry of its own, so an empty one is kept too.
      if (Status s = zip.addFolder(name + "/", folderAttributes); !s) return s;
      if (Status s = addTree(zip, child, name + "/"); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      const ZipEntryAttributes attributes{.mtime = st.st_mtime, .zeroTime = false, .unixMode = st.st_mode};
      if (Status s = zip.addFile(name, child, attributes); !s) return s;
    }
  }
  return ok();
}

std::string randomPart() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Lexically normal and without a trailing separator.
fs::path cleaned(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // "out/app/" becomes "out/app", so that parent_path later gives "out" and not the folder itself.
  // A bare "/" has no relative part and stays.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

}  // namespace

Status writeDistributionFolderZip(const fs::path& folderIn, const fs::path& zipIn, std::string_view appID) {
  const fs::path folder = cleaned(folderIn);
  const fs::path zipPath = cleaned(zipIn);
  std::error_code ec;
  // Done before the walk, as an earlier zip inside the folder would otherwise be packed into the
  // new one. A missing file is no error.
  if (!fs::remove(zipPath, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return fail(pathError(zipPath, ec));
  if (zipPath.has_parent_path())
    if (Status s = makeDirs(zipPath.parent_path()); !s) return s;

  const bool inside = pathIsInsideDir(zipPath, folder);
  const fs::path target =
      inside ? folder.parent_path() / (normalizeIdentifier(appID) + "-" + randomPart() + ".zip") : zipPath;

  auto zip = ParallelZipWriter::create(target);
  if (!zip) return fail(zip.error());
  if (Status s = addTree(**zip, folder, ""); !s) {
    (*zip)->discard();
    return s;
  }
  if (Status s = (*zip)->close(); !s) return s;
  if (!inside) return ok();

  fs::rename(target, zipPath, ec);
  if (!ec) return ok();
  // Another file system under the folder: copy, then drop the temporary.
  fs::copy_file(target, zipPath, fs::copy_options::overwrite_existing, ec);
  // A separate code, so that removing the temporary does not overwrite the copy's result in ec,
  // which is checked next.
  std::error_code ignored;
  fs::remove(target, ignored);
  if (ec) return fail(pathError(zipPath, ec));
  return ok();
}

}  // namespace quorvel
