#pragma once
// How the IMAP skill names the parts it lists and saves: generated names,
// extensions from the system's MIME table, Content-ID keys, and file names
// that stay inside the folder they are saved to.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skills/imap/imap_message_parts.h"

namespace quorvel {

// Content type to its registered extensions, as a mime.types file lists them.
class MimeExtensionTable {
 public:
  // A missing or unreadable file gives an empty table: generated names then
  // simply have no extension.
  static MimeExtensionTable load(const std::filesystem::path& path);
  static MimeExtensionTable parse(std::string_view text);
  // The first extension in alphabetical order, with its dot; empty when the
  // type is unknown or has none. Parameters and case are ignored.
  std::string extensionFor(std::string_view contentType) const;

 private:
  std::map<std::string, std::set<std::string>, std::less<>> extensions_;
};

// /etc/mime.types, read on first use.
const MimeExtensionTable& systemMimeExtensions();

std::string fileExtensionForType(std::string_view contentType,
                                 const MimeExtensionTable& table = systemMimeExtensions());

// Blanks, then one "<" and one ">", then blanks again.
std::string trimContentID(std::string_view contentId);

// The part's own name, else for an inline image its Content-ID with the
// type's extension, else "attachment-n" / "cid-image-n" with the extension.
std::string imapPartFileName(const ImapMessagePart& part, size_t position, bool cidImage,
                             const MimeExtensionTable& table = systemMimeExtensions());

// Inline parts with a Content-ID whose type is an image, in their order.
std::vector<ImapMessagePart> filterIMAPCIDImageParts(const ImapParsedMessage& message);

// The key a selection compares by: trimmed and lower-cased.
std::string exportLookupKey(std::string_view text);
// No selection for an empty list, else the members' keys.
std::optional<std::set<std::string>> makeLookupSet(const std::vector<std::string>& names);

inline constexpr size_t kMaxExportNameBytes = 240;  // leaves room for "-n" under NAME_MAX

// A single file name: the last path element (either separator, drive
// dropped), never "." or "..", without control characters or the characters
// other systems refuse, at most kMaxExportNameBytes bytes of whole UTF-8
// characters. Falls back to `fallback`, then to "arquivo".
std::string sanitizeExportFileName(std::string_view name, std::string_view fallback);

using PathExists = std::function<bool(const std::filesystem::path&)>;
// True when anything, a dangling link included, is at the path; a failing
// test counts as free so that the exclusive create reports the fault.
bool anythingAtPath(const std::filesystem::path& path);

// The first of folder/name, folder/base-2.ext, folder/base-3.ext, ... at which
// `exists` sees nothing. The name is made safe first, so the answer is always
// directly inside the folder.
Result<std::filesystem::path> uniqueExportPath(const std::filesystem::path& folder, std::string_view name,
                                               const PathExists& exists = anythingAtPath);

}  // namespace quorvel
