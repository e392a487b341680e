/*
 * Reads, writes and repairs the comment header that carries an app's name, id, description and
 * date at the head of an HTML or PHP file. htmlComment and phpComment find a first comment,
 * headerIn accepts it only when it holds one of the header keys, and the parser and both rewriters
 * build on them. A rewrite cuts the old header off, cleans the values and puts a new header in;
 * the HTML rewriter hands over to the PHP one when the remaining text starts with the PHP tag.
 * Repair is a parse followed by a rewrite with the parsed values.
 */
#include "workspace/metadata_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/time_stamp.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A first comment: the text up to `end` (white space before it included, its
// closing mark too) is the comment; the body sits between the marks.
struct CommentSpan {
  size_t end = 0;
  std::string_view body;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

size_t skipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  return pos;
}

// The writers strip only these four, as the header's own layout uses them.
std::string_view stripLeadingBreaks(std::string_view text) {
  size_t p = 0;
  while (p < text.size() && (text[p] == '\r' || text[p] == '\n' || text[p] == '\t' || text[p] == ' ')) ++p;
  return text.substr(p);
}

bool startsWithPHPTag(std::string_view text, size_t pos = 0) {
  constexpr std::string_view tag = "<?php";
  if (text.size() < pos + tag.size()) return false;
  for (size_t k = 0; k < tag.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(text[pos + k])) != tag[k]) return false;
  return true;
}

// With nothing before the comment and a body of one character, the closing mark is found at 5 and
// end is 8. An unclosed comment counts as none.
std::optional<CommentSpan> htmlComment(std::string_view text) {
  size_t p = skipBlanks(text, 0);
  if (text.substr(p, 4) != "<!--") return std::nullopt;
  size_t close = text.find("-->", p + 4);
  if (close == std::string_view::npos) return std::nullopt;
  return CommentSpan{close + 3, text.substr(p + 4, close - p - 4)};
}

// The block comment must be the first thing after the tag, white space aside; code or a line
// comment before it means no header.
std::optional<CommentSpan> phpComment(std::string_view text) {
  size_t p = skipBlanks(text, 0);
  if (!startsWithPHPTag(text, p)) return std::nullopt;
  p = skipBlanks(text, p + 5);
  if (text.substr(p, 2) != "/*") return std::nullopt;
  size_t close = text.find("*/", p + 2);
  if (close == std::string_view::npos) return std::nullopt;
  return CommentSpan{close + 2, text.substr(p + 2, close - p - 2)};
}

// An ordinary first comment, such as a licence note, is refused here and so stays in the page when
// the rewriters run.
std::optional<CommentSpan> headerIn(std::optional<CommentSpan> span) {
  if (span && isImportMetadataComment(span->body)) return span;
  return std::nullopt;
}

// The replacement must not contain the text it replaces, or the loop would not end.
void replaceAllRepeatedly(std::string& s, std::string_view from, std::string_view to) {
  // Repeated until none is left: one pass over "--->" would leave "-->".
  for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
}

// In the PHP form "*/" would end the comment and run the rest of the line as PHP.
std::string phpCommentSafe(std::string value) {
  for (size_t at = 0; (at = value.find("*/", at)) != std::string::npos; at += 3) value.replace(at, 2, "* /");
  return value;
}

struct HeaderValues {
  std::string name, appID, description, date;
};

HeaderValues headerValues(std::string_view name, std::string_view description, std::string_view appID,
                          std::string_view date) {
  // The struct has appID before description, the parameters the other way round. The braces fill
  // by position and the types are the same, so a swap would compile unnoticed.
  return {sanitizeImportMetadataValue(name), sanitizeImportMetadataValue(appID),
          sanitizeImportMetadataValue(description), resolveImportDate(date)};
}

// Checks the shape only, so a month of 99 passes.
bool isDateShape(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

// One body line "#key: value"; false for lines of any other shape.
bool headerLine(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t p = 0;
  while (p < line.size() && isBlank(line[p])) ++p;
  if (p >= line.size() || line[p] != '#') return false;
  // Keys are lower-case letters and underscores, so #Name: is refused although
  // isImportMetadataComment, which ignores case, accepts it. The value starts after the first
  // colon and may hold more of them.
  size_t keyStart = ++p;
  while (p < line.size() && ((line[p] >= 'a' && line[p] <= 'z') || line[p] == '_')) ++p;
  if (p == keyStart) return false;
  key = line.substr(keyStart, p - keyStart);
  while (p < line.size() && isBlank(line[p])) ++p;
  if (p >= line.size() || line[p] != ':') return false;
  value = line.substr(p + 1);
  auto trimmable = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!value.empty() && trimmable(value.front())) value.remove_prefix(1);
  while (!value.empty() && trimmable(value.back())) value.remove_suffix(1);
  return true;
}

bool isMissingFile(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return st.type() == fs::file_type::not_found;
}

}  // namespace

// The key must be followed directly by its colon here, while headerLine also takes blanks between
// them. One key anywhere in the body is enough.
bool isImportMetadataComment(std::string_view body) {
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view key : {"#name:", "#id_app:", "#description:", "#date:"})
    if (lower.find(key) != std::string::npos) return true;
  return false;
}

bool extractImportMetadataCommentBody(std::string_view text, std::string_view& body) {
  auto span = headerIn(htmlComment(text));
  if (!span) span = headerIn(phpComment(text));
  if (!span) return false;
  body = span->body;
  return true;
}

AppImportMetadata parseImportHTMLMetadata(std::string_view text) {
  AppImportMetadata meta;
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  std::string_view body;
  if (!extractImportMetadataCommentBody(text, body)) return meta;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    std::string_view key, value;
    if (!headerLine(line, key, value)) continue;
    // A repeated key keeps its last value. A blank id stays empty instead of going through
    // normalizeIdentifier.
    if (key == "name") meta.name = value;
    else if (key == "description") meta.description = value;
    else if (key == "date") meta.date = value;
    else if (key == "id_app") meta.appID = trimSpace(value).empty() ? std::string() : normalizeIdentifier(value);
  }
  // A header whose values are all blank does not count as found.
  for (const auto* v : {&meta.name, &meta.description, &meta.appID, &meta.date})
    if (!trimSpace(*v).empty()) meta.found = true;
  return meta;
}

std::string sanitizeImportMetadataValue(std::string_view text) {
  std::string s(text);
  // A value has one line in the header; a line break in it would start a new line that could be
  // read as another key.
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  s = std::string(trimSpace(s));
  // Browsers also end a comment at "--!>"; neither may survive in a value.
  for (bool changed = true; changed;) {
    auto before = s.size();
    replaceAllRepeatedly(s, "-->", "->");
    replaceAllRepeatedly(s, "--!>", "-!>");
    changed = s.size() != before;
  }
  return s;
}

// Any other text, blank included, gets the first ten characters of fileStamp() and no error.
std::string resolveImportDate(std::string_view text) {
  text = trimSpace(text);
  if (isDateShape(text)) return std::string(text);
  return fileStamp().substr(0, 10);
}

std::string rewriteImportPHPMetadata(std::string_view text, std::string_view name, std::string_view description,
                                     std::string_view appID, std::string_view date) {
  std::string s(text);
  // The span covers the opening tag as well, so the tag is put back for the check below. rest
  // points into s, which must not change after that.
  if (auto span = headerIn(phpComment(s))) s = "<?php" + s.substr(span->end);
  std::string_view rest = stripLeadingBreaks(s);
  if (!startsWithPHPTag(rest)) return std::string(rest);
  rest = stripLeadingBreaks(rest.substr(5));
  auto v = headerValues(name, description, appID, date);
  return fmt::format("<?php\n/*\n#name: {}\n#id_app: {}\n#description: {}\n#date: {}\n*/\n\n", phpCommentSafe(v.name),
                     phpCommentSafe(v.appID), phpCommentSafe(v.description), v.date) +
         std::string(rest);
}

std::string rewriteImportHTMLMetadata(std::string_view text, std::string_view name, std::string_view description,
                                      std::string_view appID, std::string_view date) {
  std::string bom;
  if (text.starts_with(kBOM)) {
    bom = kBOM;
    text.remove_prefix(kBOM.size());
  }
  // The HTML header is cut first so that a PHP tag behind it becomes visible: a PHP page with an
  // HTML header in front ends up with its header in the PHP form. The byte order mark was set
  // aside because it would hide either start.
  if (auto span = headerIn(htmlComment(text))) text.remove_prefix(span->end);
  text = stripLeadingBreaks(text);
  if (startsWithPHPTag(text)) return bom + rewriteImportPHPMetadata(text, name, description, appID, date);
  auto v = headerValues(name, description, appID, date);
  return bom +
         fmt::format("<!--\n#name: {}\n#id_app: {}\n#description: {}\n#date: {}\n-->\n\n", v.name, v.appID,
                     v.description, v.date) +
         std::string(text);
}

// appID picks the file, headerAppID is the id written into it, and the two may differ.
Status rewriteImportedAppIndex(std::string_view appID, std::string_view name, std::string_view description,
                               std::string_view headerAppID, std::string_view date) {
  auto path = appIndexPath(appID);
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  return writeFile(path, rewriteImportHTMLMetadata(*text, name, description, headerAppID, date), 0644);
}

Status repairImportedAppIndexMetadataPath(const fs::path& path) {
  fs::path file(std::string(trimSpace(path.string())));
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".php") return ok();
  auto text = readFile(file);
  if (!text) {
    // Asked only after the read has failed: a missing file has nothing to repair, while other read
    // errors are passed on.
    if (isMissingFile(file)) return ok();
    return std::unexpected(text.error());
  }
  auto meta = parseImportHTMLMetadata(*text);
  if (!meta.found) return ok();
  // A blank or malformed date is replaced here through resolveImportDate, so the header may change
  // even when its layout was right.
  auto repaired = rewriteImportHTMLMetadata(*text, meta.name, meta.description, meta.appID, meta.date);
  // When the rewrite gives the same bytes, the file is left untouched.
  if (repaired == *text) return ok();
  // The PHP server may be reading the file right now: it must see the old
  // bytes or the new ones, never half of them.
  return writeFileAtomic(file, repaired, 0644);
}

}  // namespace quorvel
