/*
 * Decides where a build's output goes and refuses places that overlap the app folder or the data
 * root. Paths are first brought to one clean form, so that the comparisons can work on names.
 * checkDistributionFolder also resolves links before it asks pathIsInsideDir, which itself never
 * touches the disk.
 */
#include "distribution/output_folder.h"

#include <string>
#include <system_error>

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// Lexically normal, without a trailing separator (but "/" stays "/").
fs::path cleaned(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // "/a/b/" has no last name and becomes "/a/b"; without this, distributionFolderFor would compare
  // an empty name with the app id.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// Absolute, with links resolved for the part of the path that exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path real = fs::weakly_canonical(abs, ec);
  return cleaned(ec ? abs : real);
}

}  // namespace

bool pathIsInsideDir(const fs::path& path, const fs::path& folder) {
  const fs::path p = cleaned(path);
  const fs::path f = cleaned(folder);
  if (p.empty() || f.empty() || p.is_absolute() != f.is_absolute()) return false;
  const fs::path rel = p.lexically_relative(f);
  if (rel.empty()) return false;
  const std::string text = rel.generic_string();
  if (text == ".") return true;
  // "/data/out" seen from "/data" is "out", so inside; "/database" is "../database", so outside.
  // The slash in the test keeps a child named "..x" inside.
  return text != ".." && !text.starts_with("../");
}

fs::path distributionFolderFor(const fs::path& chosen, std::string_view appID) {
  const fs::path base = cleaned(chosen);
  // With the app id "vendas", "/u/Vendas" is returned with its own letter case, while "/u/out"
  // gives "/u/out/vendas".
  if (equalsIgnoringCase(base.filename().string(), appID)) return base;
  return base / std::string(appID);
}

Status checkDistributionFolder(const fs::path& folder, const fs::path& appFolder, const fs::path& dataRoot) {
  const fs::path out = resolved(folder);
  struct Guarded {
    fs::path path;
    const char* inside;
    const char* holds;
  };
  const Guarded guarded[] = {
      {resolved(appFolder), "fica dentro da pasta do app", "contém a pasta do app"},
      {resolved(dataRoot), "fica dentro da pasta de dados do programa", "contém a pasta de dados do programa"},
  };
  for (const Guarded& g : guarded) {
    if (g.path.empty()) continue;
    // Asked in both directions. Equal paths already satisfy the first question, so they get the
    // "inside" wording.
    const char* why = pathIsInsideDir(out, g.path) ? g.inside : pathIsInsideDir(g.path, out) ? g.holds : nullptr;
    if (why) return fail(std::string(kInvalidOutputFolderText) + ": " + out.string() + " " + why, ErrorKind::Invalid);
  }
  return ok();
}

}  // namespace quorvel
