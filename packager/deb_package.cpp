/*
 * Turns a distribution executable into a .deb. The payload inside the executable tells the
 * vendor's address, the PHP needs and the logo; these join the installer configuration and the
 * package base to fill a staged tree, which dpkg-deb then packs. Most helpers above the staging
 * step clean free text so that it fits the line-based control, desktop and changelog formats.
 * Staging has a fixed order: installed files first, then the size and checksums taken from them,
 * then the DEBIAN folder.
 */
#include "packager/deb_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/logo_image.h"
#include "base/paths.h"
#include "distribution/distribution_payload.h"
#include "distribution/private_temp.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// Sizes the hicolor theme has folders for.
constexpr std::array<std::uint32_t, 13> kThemeSizes = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512};
// 16 MiB, the limit for reading a logo out of the payload.
constexpr std::uint64_t kMaxLogoBytes = 16u << 20;

// One line of plain text: control characters become blanks, runs of blanks one.
std::string oneLine(std::string_view text) {
  // Leading blanks are dropped because nothing has been written yet, trailing ones by the final
  // trim: "a\t\n b " gives "a b". Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
  std::string out;
  for (unsigned char c : text) {
    const bool blank = c < 0x20 || c == 0x7f;
    if (blank || c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return trimmed(out);
}

// A desktop entry's string value: one line, backslashes escaped.
std::string desktopValue(std::string_view text) {
  std::string out;
  for (char c : oneLine(text)) {
    // Backslash starts an escape in desktop entries, so a\b is written a\\b.
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// What a menu's search finds the app by: the words of its name and its id,
// each once, as the desktop entry's list of strings.
std::string desktopKeywords(std::string_view name, std::string_view appID) {
  // Kept in order of first appearance and compared with case: the name "Note Pad" with the id
  // "pad" gives "Note;Pad;pad;".
  std::vector<std::string> words;
  std::string word;
  auto keep = [&](std::string w) {
    if (!w.empty() && std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
  };
  for (char c : oneLine(name) + " " + std::string(appID)) {
    // The semicolon separates the list's items, so it ends a word here and can never appear inside
    // one. The exchange hands the word over and leaves an empty one for the next letters.
    if (c == ' ' || c == ';') keep(std::exchange(word, {}));
    else word += c;
  }
  keep(std::move(word));
  std::string out;
  for (const auto& w : words) out += desktopValue(w) + ";";
  return out;
}

bool looksLikeEmail(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
  for (char c : text)
    if (c == ' ' || c == '<' || c == '>' || c == ',' || static_cast<unsigned char>(c) < 0x21) return false;
  return text.find('.', at) != std::string_view::npos;
}

// The scheme must be in lower case. Refusing blanks and control characters also keeps a line break
// out of the fields this address is written to.
bool isWebAddress(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  return true;
}

std::string maintainerOf(const InstallerConfig& config, const EmbeddedApp& app) {
  std::string name;
  for (char c : oneLine(config.vendor_name.empty() ? config.app_name : config.vendor_name))
    name += (c == '<' || c == '>' || c == ',') ? ' ' : c;
  // Cleaned a second time because the replaced characters can leave double blanks: "Acme, Inc."
  // became "Acme  Inc." and ends as "Acme Inc.".
  name = oneLine(name);
  if (name.empty()) name = config.app_id;
  const std::string email = looksLikeEmail(app.vendorEmail) ? app.vendorEmail : settings::productContactEmail();
  return name + " <" + email + ">";
}

// The first `limit` bytes of a text, never ending inside a UTF-8 sequence.
std::string cutWhole(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back while the first byte to be cut off is a continuation byte (10xxxxxx). With a limit
  // of 80 and a two-byte letter at offsets 79 and 80, the end moves to 79 and the whole letter
  // goes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return trimmed(text.substr(0, end));
}

// A paragraph folded into lines of at most 79 bytes, each with the one blank
// of indent the control file wants; a word longer than a line stays whole.
void foldInto(std::string& out, std::string_view paragraph) {
  std::string line;
  std::size_t start = 0;
  while (start < paragraph.size()) {
    std::size_t end = paragraph.find(' ', start);
    if (end == std::string_view::npos) end = paragraph.size();
    const std::string_view word = paragraph.substr(start, end - start);
    // The 1 is the blank between words: with 70 bytes held, a word of 8 makes 79 and fits, while
    // one of 9 starts a new line. The indent is not counted.
    if (!line.empty() && line.size() + 1 + word.size() > 79) {
      out += " " + line + "\n";
      line.clear();
    }
    if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
    start = end + 1;
  }
  if (!line.empty()) out += " " + line + "\n";
}

// RFC 2822 in UTC, with English names whatever the locale.
std::string changelogDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm u{};
  gmtime_r(&t, &u);
  // Time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[u.tm_wday], u.tm_mday, kMonths[u.tm_mon],
                     u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
}

// gzip at the highest level with no name and no time in the header, as
// Debian's documentation files are.
Result<std::string> gzipped(std::string_view data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return fail("gzip: init");
  // Sized to zlib's upper bound, so a single deflate call with Z_FINISH can end the stream. Any
  // result but Z_STREAM_END is therefore an error, not a request for more room.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("gzip: deflate");
  return out;
}

// Creates the parent folders, writes the file and then sets its exact mode, so that the umask has
// no say in what the package installs.
Status put(const fs::path& file, std::string_view data, fs::perms mode) {
  if (Status s = makeDirs(file.parent_path()); !s) return s;
  if (Status s = writeFile(file, data, 0644); !s) return s;
  std::error_code ec;
  fs::permissions(file, mode, ec);
  if (ec) return fail(systemError(ec.value()).wrap("chmod " + file.string()));
  return ok();
}

// 0644, also given to the finished package.
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;
// 0755, for the program and for folders.
constexpr fs::perms kProgramMode = kFileMode | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// Every folder 0755 whatever the umask, and the installed size in KiB.
Result<std::uintmax_t> settleTree(const fs::path& root) {
  // Each folder below the root counts as 4096 bytes, a regular file as its length and a link as
  // nothing. The sum is rounded up: one folder and a file of 1 byte make 4097 bytes, which is 5
  // KiB.
  std::error_code ec;
  std::uintmax_t bytes = 0;
  fs::permissions(root, kProgramMode, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      fs::permissions(it->path(), kProgramMode, ec);
      bytes += 4096;
    } else if (fs::is_regular_file(st)) {
      bytes += it->file_size(ec);
    }
    if (ec) break;
  }
  if (ec) return fail(systemError(ec.value()).wrap(root.string()));
  return (bytes + 1023) / 1024;
}

// DEBIAN/md5sums: every regular file below the root but DEBIAN, in name order.
Result<std::string> md5sumsOf(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Only a DEBIAN at the top is left out; a folder of that name deeper down is installed content
    // and gets its sums.
    if (it->path().filename() == "DEBIAN" && it.depth() == 0) {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so the second test is what keeps the link in usr/bin out of
    // the list.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  if (ec) return fail(systemError(ec.value()).wrap(root.string()));
  // Directory iteration has no set order; sorting makes the same tree give the same list.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const fs::path& file : files) {
    auto bytes = readFile(file);
    if (!bytes) return fail(bytes.error());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes->data(), bytes->size(), digest, &size, EVP_md5(), nullptr) != 1) return fail("md5: falhou");
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    // The md5sum format: digest, two blanks, then the path from the root without a leading slash.
    out += "  " + file.lexically_relative(root).generic_string() + "\n";
  }
  return out;
}

// The holder is the full maintainer text, address included. The year is taken in local time,
// unlike the changelog's date, which is UTC.
std::string copyrightText(const InstallerConfig& config, const std::string& holder) {
  std::string out = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n";
  out += "Upstream-Name: " + oneLine(config.app_name) + "\n";
  out += "Upstream-Contact: " + holder + "\n";
  if (isWebAddress(config.vendor_site_url)) out += "Source: " + config.vendor_site_url + "\n";
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  out += "\nFiles: *\n";
  out += fmt::format("Copyright: {} {}\n", local.tm_year + 1900, holder);
  out += "License: proprietary\n";
  out += "\nLicense: proprietary\n";
  out += " Todos os direitos reservados. Este aplicativo é distribuído pelo seu\n";
  out += " fornecedor; consulte-o para os termos de uso.\n";
  return out;
}

}  // namespace

// Splits each line at its first colon, so a value may hold others, as in "Depends: python3:any".
// Unknown keys and lines without a colon are passed over, and a repeated key takes the last value.
// Each value must stand on one line.
Result<PackageBase> parsePackageBase(std::string_view text) {
  PackageBase base;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string key = trimmed(line.substr(0, colon));
      const std::string value = trimmed(line.substr(colon + 1));
      if (key == "Architecture") base.architecture = value;
      if (key == "Depends") base.depends = value;
    }
    start = end + 1;
  }
  if (base.architecture.empty() || base.depends.empty())
    return fail("dados de pacote do Quorvel incompletos (Architecture e Depends)", ErrorKind::Invalid);
  return base;
}

// Finds the payload's place in the executable, opens it as an archive and reads the manifest. A
// search that fails and a search that finds nothing are separate results, hence the two tests and
// the double dereference.
Result<EmbeddedApp> embeddedAppOf(const fs::path& executable) {
  auto window = findExecutablePayload(executable);
  if (!window) return fail(window.error());
  if (!*window) return fail("o executável não carrega uma distribuição: " + executable.string(), ErrorKind::Invalid);
  auto archive = PayloadArchive::openFile(executable, **window);
  if (!archive) return fail(archive.error());
  auto manifest = readDistributionManifest(*archive);
  if (!manifest) return fail(manifest.error());
  EmbeddedApp app;
  app.vendorEmail = trimmed(manifest->vendor_email);
  // Without flags the lookup wants the full path in the same case; a negative index means no such
  // entry.
  app.usesPHP = zip_name_locate(archive->zip(), "app/index.php", 0) >= 0;
  for (const std::string& skill : manifest->skills)
    if (trimmed(skill) == "data_server") app.usesDataServer = true;
  // The PNG is tried first. The loop stops at the first entry that exists, so an unreadable
  // logo.png does not lead on to logo.ico.
  for (const char* name : {"app/logo.png", "app/logo.ico"}) {
    const zip_int64_t index = zip_name_locate(archive->zip(), name, 0);
    if (index < 0) continue;
    // One that cannot be read leaves the package without an icon.
    if (auto bytes = readPayloadEntry(*archive, static_cast<std::uint64_t>(index), kMaxLogoBytes)) app.logo = *bytes;
    break;
  }
  return app;
}

std::optional<PackageIcon> packageIconOf(std::string_view logo) {
  if (logo.empty()) return std::nullopt;
  auto image = looksLikeIconFile(logo) ? decodeIconFile(logo) : decodeImage(logo);
  if (!image) return std::nullopt;
  // Relies on kThemeSizes rising, as the last size that fits wins. A logo of 300x200 gets 256, one
  // of 100x40 gets 96, and one of 10x10 keeps the starting 16.
  const int longest = std::max(image->width, image->height);
  int side = 16;
  for (const std::uint32_t size : kThemeSizes)
    if (static_cast<int>(size) <= std::min(longest, 256)) side = static_cast<int>(size);
  auto png = encodePNG(squareImage(*image, side));
  if (!png) return std::nullopt;
  return PackageIcon{side, std::move(*png)};
}

std::string packageSynopsis(std::string_view appName) {
  std::string name = oneLine(appName);
  // A one-word synopsis says nothing of what the package is.
  if (name.find(' ') == std::string::npos) name += " - aplicativo para desktop";
  // The limit is in bytes, so accented letters use up more of it.
  return cutWhole(name, 80);
}

std::string packageExtendedDescription(std::string_view appName, std::string_view description) {
  std::string text = trimmed(description);
  const std::string name = oneLine(appName);
  // A description that only repeats the name would repeat the synopsis.
  if (oneLine(text).empty() || lowerASCII(oneLine(text)) == lowerASCII(name))
    text = name + " é um aplicativo para desktop entregue em um único executável: abre direto na própria janela, "
                  "sem instalar mais nada, e guarda os dados na pasta do usuário.";
  std::string out;
  std::size_t start = 0;
  // A blank line is written as " ." because an empty one would end the control file's paragraph:
  // "A\n\nB" becomes " A", " ." and " B", each on its own line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = oneLine(text.substr(start, end - start));
    if (line.empty()) out += " .\n";
    else foldInto(out, line);
    start = end + 1;
  }
  return out;
}

std::string debianPackageName(std::string_view appID) { return std::string(kPackagePrefix) + std::string(appID); }

// Appends with a leading comma, so the base list must not be empty; parsePackageBase sees to that.
// The data server needs PHP even when the app has no index.php, so it adds both packages.
std::string packageDepends(const PackageBase& base, const EmbeddedApp& app) {
  std::string out = base.depends;
  if (app.usesPHP || app.usesDataServer) out += ", php-cli";
  if (app.usesDataServer) out += ", php-sqlite3";
  return out;
}

Status stageDebianPackage(const fs::path& root, const InstallerConfig& config, const PackageBase& base,
                          const EmbeddedApp& app) {
  // Checked before anything is written, since the id becomes part of file names, the package name
  // and the desktop entry.
  if (Status s = validateAppID(config.app_id); !s) return s;
  const std::string pkg = debianPackageName(config.app_id);
  const fs::path lib = root / "usr" / "lib" / pkg;
  const fs::path doc = root / "usr" / "share" / "doc" / pkg;
  const std::string maintainer = maintainerOf(config, app);
  const std::string name = oneLine(config.app_name).empty() ? config.app_id : oneLine(config.app_name);

  if (Status s = makeDirs(lib); !s) return s;
  std::error_code ec;
  // The copy is named after the app id, inside a folder named after the package.
  fs::copy_file(config.app_exe_path, lib / config.app_id, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(systemError(ec.value()).wrap("copy " + config.app_exe_path));
  fs::permissions(lib / config.app_id, kProgramMode, ec);
  if (Status s = makeDirs(root / "usr" / "bin"); !s) return s;
  // Named after the package, so no app id can shadow a system command.
  fs::create_symlink(fs::path("..") / "lib" / pkg / config.app_id, root / "usr" / "bin" / pkg, ec);
  if (ec) return fail(systemError(ec.value()).wrap("symlink /usr/bin/" + pkg));

  // A logo named in the configuration replaces the embedded one. If that file cannot be read,
  // staging fails; if it is read but is no usable image, the package just goes without an icon.
  std::string logo = app.logo;
  if (!config.logo_path.empty()) {
    auto named = readFile(config.logo_path);
    if (!named) return fail(named.error());
    logo = std::move(*named);
  }
  // Stays empty without an icon, and the desktop entry then has no Icon line. Otherwise it is the
  // icon's file name without folder or extension, which is how a theme is searched.
  std::string iconName;
  if (auto icon = packageIconOf(logo)) {
    const fs::path file = root / "usr" / "share" / "icons" / "hicolor" / fmt::format("{0}x{0}", icon->side) / "apps" /
                          (pkg + ".png");
    if (Status s = put(file, icon->png, kFileMode); !s) return s;
    iconName = pkg;
  }

  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  entry += "Name=" + desktopValue(name) + "\n";
  if (!oneLine(config.description).empty()) entry += "Comment=" + desktopValue(config.description) + "\n";
  // Starts the app through the link in usr/bin, not by its path in usr/lib.
  entry += "Exec=/usr/bin/" + pkg + "\n";
  if (!iconName.empty()) entry += "Icon=" + iconName + "\n";
  entry += "Terminal=false\nCategories=Utility;\n";
  entry += "Keywords=" + desktopKeywords(name, config.app_id) + "\n";
  if (Status s = put(root / "usr" / "share" / "applications" / (pkg + ".desktop"), entry, kFileMode); !s) return s;

  if (Status s = put(doc / "copyright", copyrightText(config, maintainer), kFileMode); !s) return s;
  // The layout is fixed by Debian's changelog format: the change is indented by two blanks, and
  // the closing line starts with " -- " and has two blanks before the date.
  const std::string changelog = fmt::format(
      "{} ({}) unstable; urgency=medium\n\n  * Distribuição de {} gerada.\n\n -- {}  {}\n", pkg, config.product_version,
      name, maintainer, changelogDate(std::time(nullptr)));
  auto gz = gzipped(changelog);
  if (!gz) return fail(gz.error());
  if (Status s = put(doc / "changelog.gz", *gz, kFileMode); !s) return s;
  // The readme is optional, but once named it must be readable or staging fails.
  if (!config.readme_path.empty()) {
    auto readme = readFile(config.readme_path);
    if (!readme) return fail(readme.error());
    if (Status s = put(doc / "leia-me.txt", *readme, kFileMode); !s) return s;
  }
  const std::string overrides =
      "# A desktop program opened from its menu entry: it takes no options and\n"
      "# has nothing a manual page would say.\n" +
      pkg + ": no-manual-page [usr/bin/" + pkg + "]\n";
  if (Status s = put(root / "usr" / "share" / "lintian" / "overrides" / pkg, overrides, kFileMode); !s) return s;

  // Runs after the last installed file and before DEBIAN exists, so every installed folder gets
  // its mode and the control data stays out of the installed size.
  auto kib = settleTree(root);
  if (!kib) return fail(kib.error());
  auto sums = md5sumsOf(root);
  if (!sums) return fail(sums.error());
  if (Status s = put(root / "DEBIAN" / "md5sums", *sums, kFileMode); !s) return s;
  std::string control = "Package: " + pkg + "\n";
  control += "Version: " + oneLine(config.product_version) + "\n";
  control += "Architecture: " + base.architecture + "\n";
  control += "Maintainer: " + maintainer + "\n";
  control += fmt::format("Installed-Size: {}\n", *kib);
  control += "Depends: " + packageDepends(base, app) + "\n";
  control += "Section: misc\nPriority: optional\n";
  if (isWebAddress(config.vendor_site_url)) control += "Homepage: " + config.vendor_site_url + "\n";
  // Comes last because the extended description continues this field on indented lines and brings
  // its own final line break.
  control += "Description: " + packageSynopsis(name) + "\n" + packageExtendedDescription(name, config.description);
  if (Status s = put(root / "DEBIAN" / "control", control, kFileMode); !s) return s;
  // DEBIAN was created after settleTree had gone over the tree, so its mode is set here.
  fs::permissions(root / "DEBIAN", kProgramMode, ec);
  return ok();
}

// Reads the payload first, so an executable without a distribution is turned down before any
// folder is made.
Status buildDebianPackage(const InstallerConfig& config, const PackageBase& base, ProcessLauncher& launcher) {
  auto app = embeddedAppOf(config.app_exe_path);
  if (!app) return fail(app.error());
  // The prefix is one that buildLeftoverSweep looks for, so a folder left by a killed build can be
  // removed later.
  auto scratch = makePrivateScratchDir("quorvel-deb-");
  if (!scratch) return fail(scratch.error());
  // Removes the scratch folder on every return, early errors included. Its own errors are dropped,
  // as a destructor has nobody to give them to.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*scratch};

  const fs::path root = *scratch / "root";
  if (Status s = stageDebianPackage(root, config, base, *app); !s) return s;
  auto dpkgDeb = findExecutable("dpkg-deb");
  if (!dpkgDeb) return fail("dpkg-deb não encontrado: instale o pacote dpkg", ErrorKind::NotInstalled);
  const fs::path output = config.output_path;
  if (output.has_parent_path())
    if (Status s = makeDirs(output.parent_path()); !s) return s;
  // Built beside its final name and renamed once whole: a full disk or a kill
  // leaves the old package (or none) under the name, never a part of one.
  const fs::path built = output.parent_path() / atomicTempName(output.filename().string());
  // Deletes the partial package on any return before the rename; an empty path means there is
  // nothing left to delete.
  struct Unfinished {
    fs::path file;
    ~Unfinished() {
      if (!file.empty()) ::unlink(file.c_str());
    }
  } unfinished{built};
  // --root-owner-group records root as the owner of all files, so the build itself needs no root
  // rights. Error output is merged into the captured text, at most 1 MiB, because the check for a
  // full disk below searches it.
  auto run = launcher.runWithDeadline(ProcessRun{.exe = *dpkgDeb,
                                                 .args = {"--root-owner-group", "--build", root.string(), built.string()},
                                                 .workdir = *scratch,
                                                 .deadline = std::chrono::minutes(8),
                                                 .mergeOutput = true,
                                                 .outputLimit = std::size_t{1} << 20,
                                                 .termGrace = std::chrono::seconds(2),
                                                 // Its texts untranslated, so that a full disk is told apart.
                                                 .env = {{"LC_ALL", "C"}}});
  if (!run) return fail(run.error());
  if (Status s = run->status(); !s) {
    if (run->out.find(std::strerror(ENOSPC)) != std::string::npos) return fail(fileWriteError("write", output, ENOSPC));
    return fail("dpkg-deb: " + s.error().text() + "\n" + run->out);
  }
  // dpkg-deb has already closed the file; it is opened again only to sync it. Syncing before the
  // rename keeps a crash from leaving the final name on data that never reached the disk.
  int fd = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fileWriteError("open", built, errno));
  // errno is saved at once, since close may change it.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced != 0) return fail(fileWriteError("fsync", output, synced));
  std::error_code ec;
  fs::permissions(built, kFileMode, ec);
  if (::rename(built.c_str(), output.c_str()) != 0) return fail(fileWriteError("rename", output, errno));
  // The temporary name is gone after the rename, so the guard is disarmed.
  unfinished.file.clear();
  return ok();
}

}  // namespace quorvel
