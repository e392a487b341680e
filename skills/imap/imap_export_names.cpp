/*
 * Turns what a message says about its parts into names for listing, selecting and saving them.
 * imapPartFileName chooses a part's own name or builds one, with an extension looked up in the
 * MIME table; that name is still raw message text. sanitizeExportFileName reduces such text to a
 * single path element, and uniqueExportPath applies it before probing the folder for a free path.
 * Selection runs beside this: exportLookupKey folds names and Content-IDs so that both sides of a
 * comparison have the same form. The one shared state is the system table, loaded once and then
 * read-only.
 */
#include "skills/imap/imap_export_names.h"

#include <glib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {
namespace {

constexpr std::string_view kDefaultName = "arquivo";
// Counts the dot. A longer tail after the last dot is treated as part of the name, not as an
// extension worth keeping.
constexpr size_t kMaxKeptExtensionBytes = 32;
// The highest suffix tried. "-100000" takes seven bytes, so a name at the 240-byte bound grows to
// 247.
constexpr int kMaxCandidates = 100000;

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The media type alone, lower-cased: "Image/PNG; name=x" is "image/png".
std::string bareType(std::string_view contentType) {
  if (auto semi = contentType.find(';'); semi != std::string_view::npos) contentType = contentType.substr(0, semi);
  return lowerASCII(trimSpace(contentType));
}

// "." and ".." name directories, so joining them to a folder would not give a file inside it.
bool usableName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// The last element of a name taken as a path in either convention.
std::string lastPathElement(std::string_view name) {
  name = trimSpace(name);
  // Covers a drive with no separator after it: "C:report.pdf" becomes "report.pdf". Only a letter
  // counts as a drive, so "1:2" stays whole here.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name.remove_prefix(2);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return trimmed(name);
}

// At most `limit` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: with a two-byte character at 239 and 240 and a limit of 240, the
  // cut ends at 239.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string boundedName(const std::string& name) {
  if (name.size() <= kMaxExportNameBytes) return name;
  auto dot = name.rfind('.');
  // A dot at index 0 starts a hidden file's name rather than an extension. A 300-byte name ending
  // in ".pdf" keeps 236 bytes of its stem and the 4 of the extension.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    std::string_view ext = std::string_view(name).substr(dot);
    std::string out(cutAtCharacter(std::string_view(name).substr(0, dot), kMaxExportNameBytes - ext.size()));
    return out + std::string(ext);
  }
  return std::string(cutAtCharacter(name, kMaxExportNameBytes));
}

}  // namespace

MimeExtensionTable MimeExtensionTable::parse(std::string_view text) {
  MimeExtensionTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Cuts the comment before splitting, so that words after '#' are not taken for extensions.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    // Keys are stored in lower case because extensionFor looks them up through bareType. A type
    // repeated on another line adds to the same set, and one without extensions gets no entry.
    type = lowerASCII(type);
    std::string ext;
    while (fields >> ext) table.extensions_[type].insert("." + ext);
  }
  return table;
}

MimeExtensionTable MimeExtensionTable::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

std::string MimeExtensionTable::extensionFor(std::string_view contentType) const {
  auto found = extensions_.find(bareType(contentType));
  if (found == extensions_.end() || found->second.empty()) return {};
  // The set is ordered, so the answer does not depend on the file's order: "jpeg jpg jpe" gives
  // ".jpe".
  return *found->second.begin();
}

const MimeExtensionTable& systemMimeExtensions() {
  // A function-local static is initialised once even with concurrent callers; later edits of the
  // file are not seen by a running process.
  static const MimeExtensionTable table = MimeExtensionTable::load("/etc/mime.types");
  return table;
}

std::string fileExtensionForType(std::string_view contentType, const MimeExtensionTable& table) {
  return table.extensionFor(contentType);
}

std::string trimContentID(std::string_view contentId) {
  contentId = trimSpace(contentId);
  if (contentId.starts_with('<')) contentId.remove_prefix(1);
  if (contentId.ends_with('>')) contentId.remove_suffix(1);
  return trimmed(contentId);
}

std::string imapPartFileName(const ImapMessagePart& part, size_t position, bool cidImage,
                             const MimeExtensionTable& table) {
  // Returned as the sender wrote it, separators included, so it must pass through
  // sanitizeExportFileName before it becomes a path. The same holds for a Content-ID used below.
  if (auto own = trimmed(part.fileName); !own.empty()) return own;
  std::string ext = fileExtensionForType(part.contentType, table);
  if (cidImage) {
    if (auto id = trimContentID(part.contentId); !id.empty()) return id + ext;
  }
  return std::string(cidImage ? "cid-image" : "attachment") + "-" + std::to_string(position) + ext;
}

std::vector<ImapMessagePart> filterIMAPCIDImageParts(const ImapParsedMessage& message) {
  std::vector<ImapMessagePart> images;
  for (const auto& part : message.inlineParts) {
    // With empty IDs dropped here, imapPartFileName can name each of these parts by its Content-ID
    // and does not reach the numbered form.
    if (trimContentID(part.contentId).empty()) continue;
    if (!lowerASCII(trimSpace(part.contentType)).starts_with("image/")) continue;
    images.push_back(part);
  }
  return images;
}

std::string exportLookupKey(std::string_view text) {
  std::string key = trimmed(text);
  // g_utf8_strdown needs valid UTF-8; other bytes get ASCII folding only, so they can still match
  // themselves.
  if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr)) return lowerASCII(key);
  gchar* lower = g_utf8_strdown(key.data(), static_cast<gssize>(key.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

std::optional<std::set<std::string>> makeLookupSet(const std::vector<std::string>& names) {
  // No set means "take everything", which differs from a set that matches nothing. A list holding
  // only blanks gives the set with one empty key, and the selection refuses empty keys.
  if (names.empty()) return std::nullopt;
  std::set<std::string> keys;
  for (const auto& name : names) keys.insert(exportLookupKey(name));
  return keys;
}

std::string sanitizeExportFileName(std::string_view name, std::string_view fallback) {
  std::string element = lastPathElement(name);
  if (!usableName(element)) element = lastPathElement(fallback);
  if (!usableName(element)) element = kDefaultName;

  std::string safe;
  safe.reserve(element.size());
  // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole. "a:b*c?.txt" becomes
  // "a-b-c.txt".
  for (char c : element) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    switch (c) {
      case '\\': case '/': case ':': case '*': safe += '-'; break;
      case '?': case '"': case '<': case '>': case '|': break;
      default: safe += c;
    }
  }
  // Removals can leave blanks at an end, or make "." out of ". ?".
  safe = boundedName(trimmed(safe));
  while (!safe.empty() && isBlankByte(safe.back())) safe.pop_back();
  if (!usableName(safe)) return std::string(kDefaultName);
  return safe;
}

bool anythingAtPath(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The answer holds only for the moment of the test. A caller that creates the file must do so
// exclusively and ask again if the name was taken meanwhile, as savePart does.
Result<std::filesystem::path> uniqueExportPath(const std::filesystem::path& folder, std::string_view name,
                                               const PathExists& exists) {
  std::string file = sanitizeExportFileName(trimmed(name), kDefaultName);
  auto candidate = folder / file;
  if (!exists(candidate)) return candidate;

  std::string base = file, ext;
  // Splits at the last dot, so the second "a.tar.gz" is "a.tar-2.gz".
  if (auto dot = file.rfind('.'); dot != std::string::npos) {
    base = file.substr(0, dot);
    ext = file.substr(dot);
  }
  // A name like ".env" is all extension; its numbered form is "arquivo-2.env".
  if (base.empty()) base = kDefaultName;
  for (int n = 2; n <= kMaxCandidates; ++n) {
    candidate = folder / (base + "-" + std::to_string(n) + ext);
    if (!exists(candidate)) return candidate;
  }
  return fail("não há nome livre para " + file + " em " + folder.string(), ErrorKind::InUse);
}

}  // namespace quorvel
